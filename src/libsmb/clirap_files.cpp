// RAP open files, sessions, connections and services: list, inspect and
// cut the server's activity.
#include "libsmb/clirap_internal.h"

#include <korvi/debug.h>
#include <korvi/libsmb.h>

#include <cstring>

#include "hpool/hpool_internal.h"

using namespace korvi::rap;

namespace {

// One open-file record ("DWWzz"), delivered when both strings were read.
void read_file(rap_cursor &c, HPOOL_CTX *frame, uint16_t converter, rap_file_fn fn)
{
	uint32_t id = c.dword();
	uint16_t perms = c.word(), locks = c.word();
	char *path = c.pointer(frame, converter);
	char *user = c.pointer(frame, converter);
	if (path != nullptr && user != nullptr && fn != nullptr)
		fn(path, user, perms, locks, id);
}

// One session record ("zzWWWDDDz"), delivered when its three strings were
// read.
void read_session(rap_cursor &c, HPOOL_CTX *frame, uint16_t converter, rap_session_fn fn)
{
	char *ws = c.pointer(frame, converter);
	char *user = c.pointer(frame, converter);
	uint16_t conns = c.word(), opens = c.word(), users = c.word();
	uint32_t sess_time = c.dword(), idle_time = c.dword(), flags = c.dword();
	char *client = c.pointer(frame, converter);
	if (ws != nullptr && user != nullptr && client != nullptr && fn != nullptr)
		fn(ws, user, conns, opens, users, sess_time, idle_time, flags, client);
}

// Walks the records of reply r, each read by read with a frame of its own:
// one record at the start of the data (single), else while fewer than the
// count were read and the cursor lies before the data end.
template <typename Read>
void walk_records(const rap_reply &r, bool single, Read read)
{
	uint16_t converter = r.pword(2), count = r.pword(4);
	rap_cursor c(r.data, r.ndata);
	unsigned n = single ? 1 : count;
	for (unsigned i = 0; i < n && c.inside(); i++) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			return;
		read(c, frame, converter);
		hpool_free(frame);
	}
}

constexpr rap_list_texts SESSION_ENUM = {"NetSessionEnum", nullptr, "NetSesssionEnum", "NetSessionEnum"};
constexpr rap_list_texts SESSION_INFO = {"NetSessionGetInfo", nullptr, "NetSessionGetInfo", "NetSessionGetInfo"};
constexpr rap_list_texts CONNECTION_ENUM = {"NetConnectionEnum", nullptr, "NetConnectionEnum", "NetConnectionEnum"};
constexpr rap_list_texts SERVICE_ENUM = {
        "NetServiceEnum", "Not all service names were returned (such as those longer than 15 characters)\n",
        "NetServiceEnum", "NetServiceEnum"};

} // namespace

namespace korvi::rap {

void rap_walk_files(const rap_reply &r, bool single, rap_file_fn fn)
{
	walk_records(r, single,
	             [&](rap_cursor &c, HPOOL_CTX *frame, uint16_t converter) { read_file(c, frame, converter, fn); });
}

void rap_walk_sessions(const rap_reply &r, bool single, rap_session_fn fn)
{
	walk_records(r, single, [&](rap_cursor &c, HPOOL_CTX *frame, uint16_t converter) {
		read_session(c, frame, converter, fn);
	});
}

void rap_walk_connections(const rap_reply &r, rap_connection_fn fn)
{
	walk_records(r, false, [&](rap_cursor &c, HPOOL_CTX *frame, uint16_t converter) {
		uint16_t id = c.word(), type = c.word(), opens = c.word(), users = c.word();
		uint32_t when = c.dword();
		char *user = c.pointer(frame, converter);
		char *net = c.pointer(frame, converter);
		if (user != nullptr && net != nullptr && fn != nullptr)
			fn(id, type, opens, users, when, user, net);
	});
}

void rap_walk_services(const rap_reply &r, void (*fn)(const char *, const char *, void *), void *state)
{
	uint16_t count = r.pword(4);
	rap_cursor c(r.data, r.ndata);
	for (unsigned i = 0; i < count && c.inside(); i++) {
		char name[16], comment[64];
		c.fixed(name, 16, sizeof(name));
		c.skip(8);
		c.fixed(comment, 64, sizeof(comment));
		if (name[0] != '\0' && fn != nullptr)
			fn(name, comment, state);
	}
}

} // namespace korvi::rap

int cli_NetFileClose(struct cli_state *cli, uint32_t file_id) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 2 + 1 + 4];
	char *p = rap_build_header(param, 125, "D", nullptr);
	put32(p, file_id);
	p += 4;
	rap_reply r;
	bool sent = rap_call(cli, param, p, 1024, nullptr, 0, 200, r);
	static constexpr rap_status_text texts[] = {
	        {2314, "NetFileClose2 - attempt to close non-existent file open instance\n"}};
	return rap_change_result(sent, r, "NetFileClose2", texts, 1);
}

int cli_NetFileGetInfo(struct cli_state *cli, uint32_t file_id, rap_file_fn fn) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 6 + 6 + 4 + 4];
	char *p = rap_build_header(param, 124, "DWrLh", "DWWzz");
	put32(p, file_id);
	put16(p + 4, 3);
	put16(p + 6, 0x1000);
	p += 8;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0x1000, r)) {
		DEBUG(4, ("NetFileGetInfo2 failed\n"));
		return -1;
	}
	int res = r.status();
	if (res == 0 || res == WERR_MORE_DATA_RAP)
		rap_walk_files(r, true, fn);
	else
		DEBUG(4, ("NetFileGetInfo2 res=%d\n", res));
	return res;
}

int cli_NetFileEnum(struct cli_state *cli, const char *user, const char *base_path, rap_file_fn fn) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 12 + 6 + 1024 + 21 + 4 + 8];
	memset(param, 0, sizeof(param));
	char *p = rap_build_header(param, 112, "zzWrLehb8g8", "DWWzz");
	// The base path comes first on the wire.
	p = rap_put_string(p, base_path, 1024);
	p = rap_put_string(p, user, 21);
	put16(p, 3);
	put16(p + 2, 0xFF00);
	p += 4;
	p += 8; // the resume key, always zero
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFF00, r)) {
		DEBUG(4, ("NetFileEnum2 failed\n"));
		return -1;
	}
	int res = r.status();
	if (res != 0 && res != WERR_MORE_DATA_RAP) {
		DEBUG(4, ("NetFileEnum2 res=%d\n", res));
		return -1;
	}
	rap_walk_files(r, false, fn);
	// The count announced, however many records the data held.
	return r.nparam >= 6 ? r.pword(4) : -1;
}

int cli_NetSessionEnum(struct cli_state *cli, rap_session_fn fn) noexcept
{
	if (cli == nullptr)
		return -1;
	return rap_list_call(cli, 6, "WrLeh", "zzWWWDDDz", nullptr, 0, 2, 0x00FF, 8, 0xFFFF, SESSION_ENUM,
	                     [&](const rap_reply &r) { rap_walk_sessions(r, false, fn); });
}

int cli_NetSessionGetInfo(struct cli_state *cli, const char *workstation, rap_session_fn fn) noexcept
{
	if (cli == nullptr)
		return -1;
	return rap_list_call(cli, 7, "zWrLh", "zzWWWDDDz", workstation, 15, 2, 0x00FF, 0, 0xFFFF, SESSION_INFO,
	                     [&](const rap_reply &r) { rap_walk_sessions(r, true, fn); });
}

int cli_NetSessionDel(struct cli_state *cli, const char *workstation) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 3 + 1 + 15 + 2];
	char *p = rap_build_header(param, 8, "zW", nullptr);
	p = rap_put_string(p, workstation, 15);
	put16(p, 0);
	p += 2;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 200, r))
		return -1;
	cli->rap_error = r.status();
	return cli->rap_error;
}

int cli_NetConnectionEnum(struct cli_state *cli, const char *qualifier, rap_connection_fn fn) noexcept
{
	if (cli == nullptr)
		return -1;
	return rap_list_call(cli, 9, "zWrLeh", "WWWWDzz", qualifier, 15, 1, 0xFFE0, 0, 0xFFFF, CONNECTION_ENUM,
	                     [&](const rap_reply &r) { rap_walk_connections(r, fn); });
}

int cli_RNetServiceEnum(struct cli_state *cli, void (*fn)(const char *, const char *, struct cli_state *),
                        void *state) noexcept
{
	(void)state;
	if (cli == nullptr)
		return -1;
	with_cli<decltype(fn)> w{fn, cli};
	return rap_list_call(
	        cli, 39, "WrLeh", "B16WDWB64", nullptr, 0, 2, 0xFFE0, 8, 0xFFE0, SERVICE_ENUM,
	        [&](const rap_reply &r) { rap_walk_services(r, fn != nullptr ? pair_to_cli : nullptr, &w); });
}
