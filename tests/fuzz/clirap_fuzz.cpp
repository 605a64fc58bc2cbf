// The LANMAN remote API reply walks and readers over arbitrary replies: the
// first byte splits the input into reply parameters and reply data, each
// copied to a buffer of exactly its length so that any read past a block is
// caught; strings handed out must be whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <korvi/hpool.h>

#include "libsmb/clirap_internal.h"

using namespace korvi::rap;

namespace {

void touch(const char *name, uint32_t, const char *comment, void *state)
{
	*static_cast<size_t *>(state) += strlen(name) + strlen(comment);
}

size_t sink;

void touch_job(struct rap_print_job *job, void *state)
{
	*static_cast<size_t *>(state) += strlen(job->user) + strlen(job->name);
}

void touch_queue(const char *name, uint16_t, uint16_t, uint16_t, const char *a, const char *b, const char *c,
                 const char *d, const char *e, uint16_t, uint16_t)
{
	sink += strlen(name) + strlen(a) + strlen(b) + strlen(c) + strlen(d) + strlen(e);
}

void touch_qjob(uint16_t, const char *a, const char *b, const char *c, const char *d, uint16_t, uint16_t, const char *e,
                uint32_t, uint32_t, const char *f)
{
	sink += strlen(a) + strlen(b) + strlen(c) + strlen(d) + strlen(e) + strlen(f);
}

void touch_name(const char *name, void *state)
{
	*static_cast<size_t *>(state) += strlen(name);
}

void touch_group(const char *name, const char *comment, void *state)
{
	*static_cast<size_t *>(state) += strlen(name) + strlen(comment);
}

void touch_user(const char *name, const char *comment, const char *home, const char *script, void *state)
{
	*static_cast<size_t *>(state) += strlen(name) + strlen(comment) + strlen(home) + strlen(script);
}

void touch_file(const char *path, const char *user, uint16_t, uint16_t, uint32_t)
{
	sink += strlen(path) + strlen(user);
}

void touch_session(const char *ws, const char *user, uint16_t, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t,
                   const char *client)
{
	sink += strlen(ws) + strlen(user) + strlen(client);
}

void touch_connection(uint16_t, uint16_t, uint16_t, uint16_t, uint32_t, const char *user, const char *net)
{
	sink += strlen(user) + strlen(net);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t np = data[0] % 16;
	if (np > size - 1)
		np = size - 1;
	size_t nd = size - 1 - np;
	char *param = static_cast<char *>(malloc(np ? np : 1));
	char *rdata = static_cast<char *>(malloc(nd ? nd : 1));
	memcpy(param, data + 1, np);
	memcpy(rdata, data + 1 + np, nd);
	size_t total = 0;
	rap_walk_shares(param, unsigned(np), nd ? rdata : nullptr, unsigned(nd), touch, &total);
	const char *seen = nullptr;
	rap_walk_servers(param, unsigned(np), nd ? rdata : nullptr, unsigned(nd), "LAST", &seen, touch, &total);
	rap_reply r(param, unsigned(np), nd ? rdata : nullptr, unsigned(nd));
	rap_walk_print_jobs(r, 3600, touch_job, &total);
	rap_walk_print_queues(r, false, touch_queue, touch_qjob);
	rap_walk_print_queues(r, true, touch_queue, touch_qjob);
	rap_walk_names(r, touch_name, &total);
	rap_walk_groups(r, touch_group, &total);
	rap_walk_users(r, touch_user, &total);
	for (bool single : {false, true}) {
		rap_walk_files(r, single, touch_file);
		rap_walk_sessions(r, single, touch_session);
	}
	rap_walk_connections(r, touch_connection);
	rap_walk_services(r, touch_group, &total);
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	for (size_t at = 0; at < nd; at += 4) {
		char *s = nullptr;
		rap_pull_string_pointer(mem, rdata + at, &s, rdata, uint16_t(np), rdata + nd);
		if (s != nullptr)
			total += strlen(s);
		char fixed[21];
		rap_pull_fixed_string(rdata + at, fixed, 21, sizeof(fixed), rdata + nd);
		total += strlen(fixed);
	}
	hpool_free(mem);
	free(param);
	free(rdata);
	return total == size_t(-1);
}
