// The splitting of received SMB PDUs from arbitrary bytes: an SMB2 compound
// (with transform headers for a session that has a decryption key) and an
// SMB1 AndX chain. Every range handed out must lie inside the input, SMB2
// bodies must be even-sized and follow their 64-byte headers, and the SMB1
// ranges must come in header + (words, bytes) pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/smbXcli_base.h>

#include "smb/internal.h"

namespace {

struct fixture {
	HPOOL_CTX *mem;
	smbXcli_conn *conn;
	fixture()
	{
		mem = hpool_new(nullptr);
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			abort();
		conn = smbXcli_conn_create(mem, fds[0], "fuzz", SMB_SIGNING_DEFAULT, 0, nullptr, 0);
		conn->protocol = PROTOCOL_SMB3_11;
		conn->smb2.server.cipher = SMB2_ENCRYPTION_AES128_GCM;
		smbXcli_session *s = smbXcli_session_create(mem, conn);
		smb2cli_session_set_id_and_flags(s, 1, 0);
		static uint8_t key[16] = {1};
		s->smb2->decryption_key = data_blob_const(key, 16);
	}
};

void quiet(void *, int, const char *) {}

void inside(const struct iovec &v, const uint8_t *buf, size_t len)
{
	if (v.iov_len == 0)
		return;
	auto *p = static_cast<const uint8_t *>(v.iov_base);
	if (p < buf || p + v.iov_len > buf + len)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	HPOOL_CTX *tmp = hpool_new(fx.mem);

	uint8_t *buf = static_cast<uint8_t *>(hpool_memdup(tmp, data, size));
	struct iovec *iov = nullptr;
	int n = 0;
	if (buf != nullptr && NT_STATUS_IS_OK(smb2cli_inbuf_parse_compound(fx.conn, buf, size, tmp, &iov, &n))) {
		if (n % 4 != 0)
			abort();
		for (int i = 0; i < n; i += 4) {
			for (int j = 0; j < 4; j++)
				inside(iov[i + j], buf, size);
			if (iov[i + 1].iov_len != 64 || iov[i + 2].iov_len % 2 != 0 ||
			    static_cast<uint8_t *>(iov[i + 1].iov_base) + 64 != iov[i + 2].iov_base)
				abort();
		}
	}

	// The SMB1 chain split reads its length from a frame header.
	uint8_t *framed = static_cast<uint8_t *>(hpool_size(tmp, size + 4));
	if (framed != nullptr) {
		size_t len = size > 0xFFFFFF ? 0xFFFFFF : size;
		framed[0] = 0;
		framed[1] = uint8_t(len >> 16);
		framed[2] = uint8_t(len >> 8);
		framed[3] = uint8_t(len);
		memcpy(framed + 4, data, size);
		if (NT_STATUS_IS_OK(smb1cli_inbuf_parse_chain(framed, tmp, &iov, &n))) {
			if (n < 3 || n % 2 != 1)
				abort();
			for (int i = 0; i < n; i++)
				inside(iov[i], framed + 4, len);
		}
	}
	hpool_free(tmp);
	return 0;
}
