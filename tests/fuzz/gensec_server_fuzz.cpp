// Tokens from a client into the server side of the security layer: the
// first byte picks SPNEGO or raw NTLMSSP, the rest is split into up to
// three tokens (16-bit lengths) fed to successive updates. An
// authentication context that accepts every password lets the fuzzer reach
// the session key, key exchange and MIC checks.
#include <korvi/gensec.h>
#include <korvi/param.h>

#include <cstdint>
#include <cstring>

#include "auth/gensec_internal.h"

namespace {

NTSTATUS challenge(struct auth4_context *, uint8_t chal[8])
{
	memset(chal, 0x42, 8);
	return NT_STATUS_OK;
}

NTSTATUS set_challenge(struct auth4_context *, const uint8_t *, const char *)
{
	return NT_STATUS_OK;
}

NTSTATUS accept_all(struct auth4_context *, HPOOL_CTX *mem, const struct auth_usersupplied_info *, void **info,
                    DATA_BLOB *uk, DATA_BLOB *lk)
{
	*info = nullptr;
	*uk = data_blob_hpool(mem, nullptr, 16);
	*lk = data_blob_hpool(mem, nullptr, 16);
	if (uk->data == nullptr || lk->data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	memset(uk->data, 1, 16);
	memset(lk->data, 2, 16);
	return NT_STATUS_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	static HPOOL_CTX *top = hpool_init("gensec_server_fuzz");
	static struct loadparm_context *lp = loadparm_init(top);
	static struct gensec_settings *settings = lpcfg_gensec_settings(top, lp);
	static bool init = (gensec_init(), true);
	(void)init;
	HPOOL_CTX *mem = hpool_init("one");
	if (mem == nullptr)
		return 0;
	struct auth4_context *actx = hpool_zero(mem, struct auth4_context);
	if (actx == nullptr) {
		hpool_free(mem);
		return 0;
	}
	actx->get_challenge_fn = challenge;
	actx->set_challenge_fn = set_challenge;
	actx->check_password_fn = accept_all;
	struct gensec_security *g = nullptr;
	if (!NT_STATUS_IS_OK(gensec_server_start(mem, settings, actx, &g))) {
		hpool_free(mem);
		return 0;
	}
	gensec_want_feature(g, (data[0] & 2) ? GENSEC_FEATURE_SIGN | GENSEC_FEATURE_SEAL : 0);
	gensec_set_max_update_size(g, (data[0] & 4) ? 64 : 0);
	NTSTATUS st = gensec_start_mech_by_oid(g, (data[0] & 1) ? GENSEC_OID_SPNEGO : GENSEC_OID_NTLMSSP);
	size_t off = 1;
	for (int i = 0; i < 3 && NT_STATUS_IS_OK(st) && off + 2 <= size; i++) {
		size_t len = (size_t)data[off] | ((size_t)data[off + 1] << 8);
		off += 2;
		if (len > size - off) {
			len = size - off;
		}
		DATA_BLOB out;
		NTSTATUS s = gensec_update(g, mem, data_blob_const(data + off, len), &out);
		off += len;
		if (NT_STATUS_IS_OK(s)) {
			uint8_t buf[32] = {};
			DATA_BLOB sig;
			gensec_sign_packet(g, mem, buf, sizeof(buf), buf, sizeof(buf), &sig);
			DATA_BLOB in = data_blob_const(buf, sizeof(buf)), w;
			gensec_wrap(g, mem, &in, &w);
			break;
		}
		if (!NT_STATUS_EQUAL(s, NT_STATUS_MORE_PROCESSING_REQUIRED)) {
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
