// Byte-range locks over SMB1 LOCKING_ANDX, in the 32-bit form and, with
// large-file support, the 64-bit form.

#include "libsmb/clifile_internal.h"
#include "hpool/hpool_internal.h"
#include "os/narrow.h"

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint8_t LOCKING_ANDX_SHARED_LOCK = 0x01;
constexpr uint8_t LOCKING_ANDX_LARGE_FILES = 0x10;
constexpr uint64_t FOUR_GIB = UINT64_C(0x100000000);

bool has_large_files(cli_state *cli)
{
	return (smb1cli_conn_capabilities(cli->conn) & 0x8) != 0;
}

// A range the 32-bit form can carry as it is.
bool fits_32(uint64_t offset, uint64_t len)
{
	return offset < FOUR_GIB && len < FOUR_GIB && offset + len <= FOUR_GIB;
}

/* LOCKING_ANDX words (bytes): 0 AndX command 0xFF, 4 FID, 6 lock type,
 * 7 oplock level, 8 timeout, 12 unlock ranges, 14 lock ranges. A 32-bit
 * range: pid (2), offset (4), length (4); a 64-bit range: pid (2), 2 zero
 * bytes, offset high and low, length high and low (4 each). */
void lock_words(uint16_t *vwv, uint16_t fnum, uint8_t locktype, uint32_t timeout, bool unlock)
{
	uint8_t *w = vwv_bytes(vwv);
	memset(w, 0, 16);
	w[0] = 0xFF;
	put_le16(w + 4, fnum);
	w[6] = locktype;
	put_le32(w + 8, timeout);
	put_le16(w + 12, unlock ? 1 : 0);
	put_le16(w + 14, unlock ? 0 : 1);
}

size_t lock_range(uint8_t *b, uint16_t pid, uint64_t offset, uint64_t len, bool large)
{
	put_le16(b, pid);
	if (!large) {
		// The small form gets 32-bit values only: cli_locktype's, or
		// an unlock's low 32 bits.
		KORVI_BOUND(offset <= UINT32_MAX);
		KORVI_BOUND(len <= UINT32_MAX);
		put_le32(b + 2, uint32_t(offset));
		put_le32(b + 6, uint32_t(len));
		return 10;
	}
	put_le16(b + 2, 0);
	put_le32(b + 4, uint32_t(offset >> 32));
	put_le32(b + 8, uint32_t(offset & 0xFFFFFFFF));
	put_le32(b + 12, uint32_t(len >> 32));
	put_le32(b + 16, uint32_t(len & 0xFFFFFFFF));
	return 20;
}

// Takes a lock: the reply may take as long as the server waits for a
// conflicting lock to go, so the connection's time-out covers that wait.
NTSTATUS lock_blocking(cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len, int timeout, uint8_t locktype,
                       bool large)
{
	uint16_t vwv[8];
	uint8_t range[20];
	lock_words(vwv, fnum, locktype, korvi::low_bits<uint32_t>(timeout), false);
	size_t n = lock_range(range, cli_getpid(cli), offset, len, large);
	int saved = 0;
	if (timeout != 0)
		saved = cli_set_timeout(cli, timeout == -1 ? 0x7FFFFFFF : timeout + 2000);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		if (timeout != 0)
			cli_set_timeout(cli, saved);
		return NT_STATUS_NO_MEMORY;
	}
	KORVI_BOUND(n <= sizeof(range));
	NTSTATUS status = cli_smb(frame, cli, 0x24, 0, 8, vwv, uint32_t(n), range, nullptr, 0, nullptr, nullptr,
	                          nullptr, nullptr);
	hpool_free(frame);
	if (timeout != 0)
		cli_set_timeout(cli, saved);
	return status;
}

} // namespace

NTSTATUS cli_locktype(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len, int timeout,
                      uint8_t locktype) noexcept
{
	return lock_blocking(cli, fnum, offset, len, timeout, locktype, false);
}

NTSTATUS cli_lock32(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len, int timeout,
                    int lock_type) noexcept
{
	return cli_locktype(cli, fnum, offset, len, timeout, lock_type == 0 ? LOCKING_ANDX_SHARED_LOCK : 0);
}

NTSTATUS cli_lock64(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len, int timeout,
                    int lock_type) noexcept
{
	if (!has_large_files(cli)) {
		// Cutting the range to 32 bits would lock other bytes than asked.
		uint32_t off32 = 0, len32 = 0;
		if (!fits_32(offset, len) || !korvi::narrow_to(offset, &off32) || !korvi::narrow_to(len, &len32))
			return NT_STATUS_NOT_SUPPORTED;
		return cli_lock32(cli, fnum, off32, len32, timeout, lock_type);
	}
	uint8_t locktype = (lock_type == 0 ? LOCKING_ANDX_SHARED_LOCK : 0) | LOCKING_ANDX_LARGE_FILES;
	return lock_blocking(cli, fnum, offset, len, timeout, locktype, true);
}

namespace {

kloop_req *unlock_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *type_name,
                       const char *location, uint16_t fnum, uint64_t offset, uint64_t len, bool large)
{
	smb1_status_state *state;
	kloop_req *req = smb1_status_create(mem_ctx, &state, type_name, location);
	if (req == nullptr)
		return nullptr;
	state->cli = cli;
	if (!large) {
		// The 32-bit form sends the low 32 bits, as the lock it releases
		// was sent: a range whose end passes 4 GiB was locked so and is
		// unlocked so (the 64-bit calls refuse such ranges themselves).
		offset &= UINT32_MAX;
		len &= UINT32_MAX;
	}
	lock_words(state->vwv, fnum, large ? LOCKING_ANDX_LARGE_FILES : 0, 0, true);
	uint8_t range[20];
	size_t n = lock_range(range, cli_getpid(cli), offset, len, large);
	state->bytes = static_cast<uint8_t *>(hpool_memdup(state, range, n));
	return smb1_status_start(req, ev, 0x24, 0, 8, true);
}

} // namespace

struct kloop_req *cli_unlock_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                  uint64_t offset, uint64_t len) noexcept
{
	return unlock_send(mem_ctx, ev, cli, "struct cli_unlock_state", __location__, fnum, offset, len, false);
}

NTSTATUS cli_unlock_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_unlock(struct cli_state *cli, uint16_t fnum, uint32_t offset, uint32_t len) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_unlock_send(frame, ev, cli, fnum, offset, len); },
	        [](kloop_req *req) { return cli_unlock_recv(req); });
}

struct kloop_req *cli_unlock64_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                    uint64_t offset, uint64_t len) noexcept
{
	return unlock_send(mem_ctx, ev, cli, "struct cli_unlock64_state", __location__, fnum, offset, len, true);
}

NTSTATUS cli_unlock64_recv(struct kloop_req *req) noexcept
{
	return smb1_status_recv(req);
}

NTSTATUS cli_unlock64(struct cli_state *cli, uint16_t fnum, uint64_t offset, uint64_t len) noexcept
{
	if (!has_large_files(cli)) {
		uint32_t off32 = 0, len32 = 0;
		if (!fits_32(offset, len) || !korvi::narrow_to(offset, &off32) || !korvi::narrow_to(len, &len32))
			return NT_STATUS_NOT_SUPPORTED;
		return cli_unlock(cli, fnum, off32, len32);
	}
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_unlock64_send(frame, ev, cli, fnum, offset, len);
	        },
	        [](kloop_req *req) { return cli_unlock64_recv(req); });
}
