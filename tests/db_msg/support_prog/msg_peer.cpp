// A second messaging process for the tests: it sets up messaging in the
// directories it is given, says "ready <pid> <unique id>", and then serves
// (the built-in handlers answer) or records messages of one type.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <korvi/debug.h>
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
