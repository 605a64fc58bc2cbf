// A second messaging process for the tests: it sets up messaging in the
// directories it is given, says "ready <pid> <unique id>", and then serves
// (the built-in handlers answer) or records messages of one type.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>

#include <vector>

#include <korvi/db_open.h>
#include <korvi/debug.h>
#include <korvi/g_lock.h>
#include <korvi/imessaging.h>
#include <korvi/kloop.h>
#include <korvi/messaging.h>
#include <korvi/param_kx3.h>

#include "ndr/ndr_irpc_int.h"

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
		// Found by name too.
		if (!NT_STATUS_IS_OK(irpc_add_name(im, "uptime_server"))) {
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
	hpool_free(ev);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: msg_peer lockdir privdir serve|record type count\n");
		return 2;
	}
	setup_logging("msg_peer", DEBUG_STDERR);
	if (!lp_set_cmdline("lock directory", argv[1]) || !lp_set_cmdline("private dir", argv[2]))
		return 2;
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
	if (strcmp(argv[3], "glock") == 0 && argc >= 7) {
		// glock <name> <read|write> <hold ms, 0: forever>
		struct g_lock_ctx *g = g_lock_ctx_init(nullptr, msg);
		enum g_lock_type type = strcmp(argv[5], "read") == 0 ? G_LOCK_READ : G_LOCK_WRITE;
		NTSTATUS st = g != nullptr ? g_lock_lock(g, argv[4], type, {30, 0}) : NT_STATUS_NO_MEMORY;
		struct server_id id = messaging_server_id(msg);
		printf("locked %s %" PRIu64 " %" PRIu64 "\n", NT_STATUS_IS_OK(st) ? "ok" : "failed", id.pid,
		       id.unique_id);
		fflush(stdout);
		unsigned long hold = strtoul(argv[6], nullptr, 0);
		struct timeval end = kloop_timeval_current_ofs((uint32_t)(hold / 1000), (uint32_t)(hold % 1000) * 1000);
		for (;;) {
			struct timeval now = kloop_timeval_current();
			if (hold != 0 && kloop_timeval_compare(&now, &end) >= 0) {
				break;
			}
			usleep(10000);
		}
		st = g_lock_unlock(g, argv[4]);
		printf("unlocked %s\n", NT_STATUS_IS_OK(st) ? "ok" : "failed");
		fflush(stdout);
		return 0;
	}
	if (strcmp(argv[3], "store") == 0 && argc >= 6) {
		// store <database path> <key> [hex value]: a change that wakes the
		// watchers, or a record as another process may have left it
		struct db_context *db = db_open(nullptr, argv[4], 0, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_1, 0);
		if (db == nullptr) {
			return 1;
		}
		dbwrap_watch_db(db, msg);
		std::vector<uint8_t> value = {'v'};
		if (argc >= 7) {
			value.clear();
			for (const char *h = argv[6]; h[0] != '\0' && h[1] != '\0'; h += 2) {
				char byte[3] = {h[0], h[1], '\0'};
				value.push_back((uint8_t)strtoul(byte, nullptr, 16));
			}
		}
		NTSTATUS st = dbwrap_store_bystring(db, argv[5], KVF_DATA{value.data(), value.size()}, 0);
		printf("stored %s\n", NT_STATUS_IS_OK(st) ? "ok" : "failed");
		fflush(stdout);
		return 0;
	}
	struct server_id id = messaging_server_id(msg);
	printf("ready %" PRIu64 " %" PRIu64 "\n", id.pid, id.unique_id);
	fflush(stdout);
	for (;;) {
		kloop_loop_once(ev);
	}
}
