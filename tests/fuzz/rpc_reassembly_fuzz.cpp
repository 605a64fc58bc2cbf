// Reply reassembly of the RPC client pipe from arbitrary fragment
// sequences: the input is cut into fragments by their own frag_length and
// each gets the call id of the pending call, so that the fuzzer reaches the
// checks behind the call-id test. Inputs longer than the first read go on
// through the reads straight into the reply (the seeds are such answers).
// Whatever arrives, the call ends with a status and the pipe's memory goes
// with it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/rpc_client.h>
#include <korvi/status.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 60000) {
		return 0;
	}
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr) {
		close(sv[0]);
		close(sv[1]);
		return 0;
	}
	struct rpc_pipe_client *p = hpool_zero(mem, struct rpc_pipe_client);
	if (p == nullptr) {
		hpool_free(mem);
		close(sv[0]);
		close(sv[1]);
		return 0;
	}
	p->abstract_syntax = ndr_table_rpcecho.syntax_id;
	p->transfer_syntax = ndr_transfer_syntax_ndr;
	p->max_xmit_frag = RPC_MAX_PDU_FRAG_LEN;
	p->max_recv_frag = RPC_MAX_PDU_FRAG_LEN;
	if (!NT_STATUS_IS_OK(rpc_transport_sock_init(p, sv[0], &p->transport))) {
		hpool_free(mem);
		close(sv[1]);
		return 0;
	}
	p->binding_handle = rpccli_bh_create(p, nullptr, &ndr_table_rpcecho);
	if (p->binding_handle == nullptr) {
		hpool_free(mem);
		close(sv[1]);
		return 0;
	}
	rpccli_set_timeout(p, 1000);

	// the call about to be made takes the next id
	uint32_t call_id = rpc_call_id_next() + 1;
	std::vector<uint8_t> reply(data, data + size);
	size_t pos = 0;
	while (pos + 16 <= reply.size()) {
		reply[pos + 12] = (uint8_t)call_id;
		reply[pos + 13] = (uint8_t)(call_id >> 8);
		reply[pos + 14] = (uint8_t)(call_id >> 16);
		reply[pos + 15] = (uint8_t)(call_id >> 24);
		size_t len = reply[pos + 8] | reply[pos + 9] << 8;
		if (!(reply[pos + 4] & 0x10)) {
			len = reply[pos + 8] << 8 | reply[pos + 9];
		}
		pos += len < 16 ? 16 : len;
	}
	size_t off = 0;
	while (off < reply.size()) {
		ssize_t n = write(sv[1], reply.data() + off, reply.size() - off);
		if (n <= 0) {
			break;
		}
		off += (size_t)n;
	}
	shutdown(sv[1], SHUT_WR);

	uint8_t in[4] = {1, 0, 0, 0};
	uint8_t *out = nullptr;
	size_t out_len = 0;
	uint32_t flags = 0;
	(void)dcerpc_binding_handle_raw_call(p->binding_handle, nullptr, 0, 0, in, sizeof in, mem, &out, &out_len,
	                                     &flags);
	hpool_free(mem);
	close(sv[1]);
	return 0;
}
