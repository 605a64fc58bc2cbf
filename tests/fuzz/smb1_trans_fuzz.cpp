// Arbitrary replies to a pending SMB1 transaction: the input is a series of
// PDUs (each behind a 2-byte length) given to the dispatcher under the
// transaction's MID. Whatever they say, the transaction either goes on
// waiting or ends; what it hands out lies within the totals it accepted.
#include <korvi/debug.h>

#include "smb1_fuzz_conn.h"

using namespace smb1fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fixture fx;
	debug_set_callback(nullptr, quiet);
	if (!smbXcli_conn_is_connected(fx.conn))
		fx.connect();
	HPOOL_CTX *tmp = hpool_new(fx.mem);
	uint8_t cmd = size > 0 && (data[0] & 1) ? 0xA0 : 0x32;
	uint16_t setup[1] = {1};
	uint8_t param[3] = {1, 2, 3};
	kloop_req *req = smb1cli_trans_send(tmp, fx.ev, fx.conn, cmd, 0, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, 0, 0,
	                                    0, setup, 1, 0, param, 3, 64, nullptr, 0, 512);
	if (req == nullptr)
		abort();
	uint16_t mid = 0;
	if (fx.conn->num_pending != 0)
		send_out(fx, korvi::smb::pending_first(fx.conn));
	if (fx.conn->num_pending != 0)
		mid = smb1cli_req_mid(korvi::smb::pending_first(fx.conn));
	size_t pos = size > 0 ? 1 : 0;
	while (kloop_req_is_in_progress(req) && smbXcli_conn_is_connected(fx.conn) &&
	       dispatch_next(fx, tmp, data, size, pos, mid)) {
	}
	if (!kloop_req_is_in_progress(req)) {
		uint8_t *p = nullptr, *d = nullptr;
		uint32_t np = 0, nd = 0;
		NTSTATUS status = smb1cli_trans_recv(req, tmp, nullptr, nullptr, 0, nullptr, &p, 0, &np, &d, 0, &nd);
		if (NT_STATUS_IS_OK(status) && (np > 64 || nd > 512 || (np != 0 && p == nullptr)))
			abort();
	}
	hpool_free(tmp);
	if (fx.conn->num_pending != 0)
		abort();
	return 0;
}
