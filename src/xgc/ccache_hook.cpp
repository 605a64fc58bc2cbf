// The NTLMSSP client's credential-cache step, answered by the identity-mapping
// daemon. The security layer is built before this area, so it only knows the
// hook; installing it here keeps it free of any link-time tie to the client.
#include <stdint.h>
#include <string.h>

#include <korvi/xgclient.h>

#include "auth/ntlmssp/ntlmssp_private.h"

namespace {

using korvi::auth::ntlmssp::ccache_blob;

// Wipes the answer's blobs (the session key among them) before freeing it.
void free_wiped(xgcCredentialCacheInfo *info) noexcept
{
	if (info == nullptr)
		return;
	for (size_t i = 0; i < info->num_blobs; i++) {
		if (info->blobs[i].blob.data != nullptr)
			explicit_bzero(info->blobs[i].blob.data, info->blobs[i].blob.length);
	}
	xgcFreeMemory(info);
}

// The records carry 32-bit lengths; a longer message is not cut short.
bool view(const DATA_BLOB *b, xgcBlob *out) noexcept
{
	*out = {nullptr, 0};
	if (b == nullptr)
		return true;
	if (b->length > UINT32_MAX)
		return false;
	*out = {b->data, static_cast<uint32_t>(b->length)};
	return true;
}

NTSTATUS request(HPOOL_CTX *mem_ctx, const char *user, const char *domain, const DATA_BLOB *challenge,
                 const DATA_BLOB *negotiate, struct ccache_blob **blobs, size_t *num) noexcept
{
	*blobs = nullptr;
	*num = 0;
	xgcNamedBlob sent[2] = {{"challenge_blob", 0, {}}, {"negotiate_blob", 0, {}}};
	if (!view(challenge, &sent[0].blob) || !view(negotiate, &sent[1].blob))
		return NT_STATUS_WRONG_CREDENTIAL_HANDLE;
	xgcCredentialCacheParams params = {user, domain, XGC_CREDENTIAL_CACHE_LEVEL_NTLMSSP, 2, sent};
	xgcCredentialCacheInfo *info = nullptr;
	xgcAuthErrorInfo *error = nullptr;
	xgcErr err = xgcCredentialCache(&params, &info, &error);
	xgcFreeMemory(error);
	if (err != XGC_ERR_SUCCESS) {
		free_wiped(info);
		return NT_STATUS_WRONG_CREDENTIAL_HANDLE;
	}
	struct ccache_blob *out = nullptr;
	if (info->num_blobs > 0) {
		out = hpool_zero_array(mem_ctx, struct ccache_blob, info->num_blobs);
		if (out == nullptr) {
			free_wiped(info);
			return NT_STATUS_NO_MEMORY;
		}
	}
	for (size_t i = 0; i < info->num_blobs; i++) {
		const xgcNamedBlob *b = &info->blobs[i];
		out[i].name = hpool_strdup(out, b->name != nullptr ? b->name : "");
		out[i].blob = data_blob_hpool(out, b->blob.data, b->blob.length);
		if (out[i].name == nullptr || out[i].blob.length != b->blob.length) {
			// The copies made so far may hold the key.
			for (size_t j = 0; j <= i; j++)
				data_blob_clear(&out[j].blob);
			hpool_free(out);
			free_wiped(info);
			return NT_STATUS_NO_MEMORY;
		}
	}
	*num = info->num_blobs;
	*blobs = out;
	free_wiped(info);
	return NT_STATUS_OK;
}

const korvi::auth::ntlmssp::ccache_hook kCcacheHook = {request};

[[maybe_unused]] const bool kCcacheHookInstalled = (korvi::auth::ntlmssp::set_ccache_hook(&kCcacheHook), true);

} // namespace

namespace korvi::xgc {

// The installed hook; referencing it also keeps this file in programs linked
// against the static archive.
const korvi::auth::ntlmssp::ccache_hook *ntlmssp_ccache_hook() noexcept
{
	return &kCcacheHook;
}

} // namespace korvi::xgc
