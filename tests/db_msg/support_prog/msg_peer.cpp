// A second messaging process for the tests: it sets up messaging in the
// directories it is given, says "ready <pid> <unique id>", and then serves
// (the built-in handlers answer) or records messages of one type.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
#include <korvi/imessaging.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/param_kx3.h>

namespace {

unsigned remaining;

void record(struct messaging_context *, void *, uint32_t, struct server_id src, DATA_BLOB *data)
{
	uint64_t seq = 0;
	memcpy(&seq, data->data, data->length < 8 ? data->length : 8);
	printf("got %zu %" PRIu64 " %" PRIu64 "\n", data->length, seq, src.pid);
	fflush(stdout);
	if (--remaining == 0) {
		exit(0);
	}
}

} // namespace

// Answers call 0 of the irpc interface like any server, or forges a reply
// to someone else's call.
int irpc_mode(int argc, char **argv, struct kloop_context *ev)
{
	if (strcmp(argv[3], "iserve") == 0) {
		struct server_id id = {(uint64_t)getpid(), 0, NONCLUSTER_VNN, 0};
		struct imessaging_context *im = imessaging_init(nullptr, nullptr, id, ev, true);
		if (im == nullptr) {
			return 1;
		}
		id = imessaging_get_server_id(im);
		printf("ready %" PRIu64 " %" PRIu64 "\n", id.pid, id.unique_id);
		fflush(stdout);
		for (;;) {
			kloop_loop_once(ev);
		}
	}
	if (argc < 7) {
		return 2;
	}
	// liar <pid> <task id> <call id>: a well-formed uptime reply.
	struct imessaging_context *im = imessaging_client_init(nullptr, nullptr, ev);
	if (im == nullptr) {
		return 1;
	}
	struct irpc_header h = {};
	h.uuid = ndr_table_irpc.syntax_id.uuid;
	h.if_version = ndr_table_irpc.syntax_id.if_version;
	h.callnum = 0;
	h.callid = (uint32_t)strtoul(argv[6], nullptr, 0);
	h.flags = IRPC_FLAG_REPLY;
	struct ndr_push *push = ndr_push_init_ctx(im);
	NTTIME forged = 42;
	struct irpc_uptime r = {};
	r.out.start_time = &forged;
	if (ndr_push_irpc_header(push, NDR_SCALARS | NDR_BUFFERS, &h) != NDR_ERR_SUCCESS ||
	    ndr_push_irpc_uptime(push, NDR_OUT, &r) != NDR_ERR_SUCCESS) {
		return 1;
	}
	DATA_BLOB b = ndr_push_blob(push);
	struct server_id dst = {strtoull(argv[4], nullptr, 0), (uint32_t)strtoul(argv[5], nullptr, 0), NONCLUSTER_VNN,
	                        0};
	NTSTATUS st = imessaging_send(im, dst, MSG_IRPC, &b);
	printf("sent %s\n", NT_STATUS_IS_OK(st) ? "ok" : "failed");
	fflush(stdout);
	hpool_free(im);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: msg_peer lockdir privdir serve|record type count\n");
		return 2;
	}
	setup_logging("msg_peer", DEBUG_STDERR);
	lp_set_cmdline("lock directory", argv[1]);
	lp_set_cmdline("private dir", argv[2]);
	struct kloop_context *ev = kloop_context_init(nullptr);
	if (strcmp(argv[3], "iserve") == 0 || strcmp(argv[3], "liar") == 0) {
		return irpc_mode(argc, argv, ev);
	}
	struct messaging_context *msg = messaging_init(nullptr, ev);
	if (msg == nullptr) {
		fprintf(stderr, "messaging_init failed\n");
		return 1;
	}
	if (strcmp(argv[3], "record") == 0 && argc >= 6) {
		remaining = (unsigned)strtoul(argv[5], nullptr, 0);
		messaging_register(msg, nullptr, (uint32_t)strtoul(argv[4], nullptr, 0), record);
	}
	struct server_id id = messaging_server_id(msg);
	printf("ready %" PRIu64 " %" PRIu64 "\n", id.pid, id.unique_id);
	fflush(stdout);
	for (;;) {
		kloop_loop_once(ev);
	}
}
