// Arbitrary replies to a pending SMB1 AndX chain of two or three members:
// the first input byte picks the members, the rest is a series of PDUs
// (each behind a 2-byte length) given to the dispatcher under the chain's
// MID. Whatever they say, the chain either goes on waiting or every member
// ends, and what a member is handed (its words and bytes) lies within the
// reply it came in.
#include <korvi/debug.h>

#include "smb1_fuzz_conn.h"

using namespace smb1fuzz;

namespace {

struct member_kind {
	uint8_t cmd;
	uint8_t wct;
};

// AndX commands (any member) and two plain ones (the last member only).
constexpr member_kind andx[] = {{0x2E, 12}, {0x2F, 14}, {0xA2, 24}, {0x24, 8}, {0x75, 4}, {0x73, 13}};
constexpr member_kind plain[] = {{0x2B, 1}, {0x04, 3}};

bool within(const void *p, size_t len, const uint8_t *start, size_t size)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return len == 0 || (b >= start && len <= size && size_t(b - start) <= size - len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.conn))
		fx.connect();
	HPOOL_CTX *tmp = hpool_new(fx.mem);
	uint8_t pick = size > 0 ? data[0] : 0;
	int members = 2 + (pick & 1);
	static uint16_t vwv[3][24];
	memset(vwv, 0, sizeof(vwv));
	kloop_req *reqs[3] = {};
	for (int i = 0; i < members; i++) {
		uint8_t bits = uint8_t(pick >> (1 + 2 * i));
		member_kind k = i == members - 1 && (bits & 2) ? plain[bits & 1] : andx[(bits & 3) % (i == 0 ? 6 : 4)];
		reqs[i] = smb1cli_req_create(tmp, fx.ev, fx.conn, k.cmd, 0, 0, 0, 0, 0, 0, nullptr, nullptr, k.wct, vwv[i], 0,
		                             nullptr);
		if (reqs[i] == nullptr)
			abort();
	}
	if (!NT_STATUS_IS_OK(smb1cli_req_chain_submit(reqs, members)))
		abort();
	send_out(fx, reqs[0]);
	uint16_t mid = smb1cli_req_mid(reqs[0]);
	auto in_progress = [&] {
		for (int i = 0; i < members; i++)
			if (kloop_req_is_in_progress(reqs[i]))
				return true;
		return false;
	};
	size_t pos = size > 0 ? 1 : 0;
	while (in_progress() && smbXcli_conn_is_connected(fx.conn) && dispatch_next(fx, tmp, data, size, pos, mid)) {
	}
	// one member ended: all of them did
	bool any_done = false, all_done = true;
	for (int i = 0; i < members; i++) {
		bool done = !kloop_req_is_in_progress(reqs[i]);
		any_done |= done;
		all_done &= done;
	}
	if (any_done != all_done)
		abort();
	for (int i = 0; all_done && i < members; i++) {
		uint8_t *hdr = nullptr, *bytes = nullptr, *inbuf = nullptr;
		uint8_t wct = 0;
		uint16_t *words = nullptr;
		uint32_t num_bytes = 0;
		NTSTATUS status = smb1cli_req_recv(reqs[i], tmp, nullptr, &hdr, &wct, &words, nullptr, &num_bytes, &bytes,
		                                   nullptr, &inbuf, nullptr, 0);
		if (NT_STATUS_IS_ERR(status) && hdr == nullptr)
			continue;
		if (inbuf == nullptr || hdr != inbuf + 4)
			abort();
		size_t pdu = hpool_get_size(inbuf) - 4;
		if (!within(words, size_t(wct) * 2, hdr, pdu) || !within(bytes, num_bytes, hdr, pdu))
			abort();
	}
	hpool_free(tmp);
	if (fx.conn->num_pending != 0)
		abort();
	return 0;
}
