// RAP user and group administration: creating and deleting groups and
// users, group membership, and the group, user and membership lists.
#include "libsmb/clirap_internal.h"

#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_charcnv.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"

using namespace korvi::rap;

namespace {

constexpr rap_status_text ACCESS_DENIED[] = {{5, "Access Denied\n"}, {65, "Access Denied\n"}};

template <size_t N>
int change_result(bool sent, const rap_reply &r, const char *name, const rap_status_text (&texts)[N])
{
	return rap_change_result(sent, r, name, texts, N);
}

// The calls that name one account: opcode, descriptor "z" or "zz", the
// names within 21 bytes each, and (delete calls) a zero word.
int name_call(struct cli_state *cli, uint16_t opcode, const char *first, const char *second, const char *name,
              const rap_status_text *texts, size_t ntexts)
{
	char param[2 + 3 + 1 + 21 + 21 + 2];
	char *p = rap_build_header(param, opcode, second != nullptr ? "zz" : "z", nullptr);
	p = rap_put_string(p, first, 21);
	if (second != nullptr) {
		p = rap_put_string(p, second, 21);
	} else {
		put16(p, 0);
		p += 2;
	}
	rap_reply r;
	bool sent = rap_call(cli, param, p, 1024, nullptr, 0, 200, r);
	return rap_change_result(sent, r, name, texts, ntexts);
}

constexpr rap_list_texts GROUP_ENUM = {"NetGroupEnum",
                                       "Not all group names were returned (such as those longer than 21 characters)\n",
                                       "NetGroupEnum", "NetGroupEnum"};
constexpr rap_list_texts USER_ENUM = {"NetUserEnum", nullptr, "NetUserEnum", "NetUserEnum"};

void name_to_cli(const char *name, void *s)
{
	auto *w = static_cast<with_cli<void (*)(const char *, struct cli_state *)> *>(s);
	w->fn(name, w->cli);
}

void user_to_cli(const char *name, const char *comment, const char *home, const char *script, void *s)
{
	auto *w = static_cast<
	        with_cli<void (*)(const char *, const char *, const char *, const char *, struct cli_state *)> *>(s);
	w->fn(name, comment, home, script, w->cli);
}

} // namespace

namespace korvi::rap {

void rap_walk_names(const rap_reply &r, void (*fn)(const char *, void *), void *state)
{
	uint16_t count = r.pword(4);
	rap_cursor c(r.data, r.ndata);
	for (unsigned i = 0; i < count && c.inside(); i++) {
		char name[21];
		c.fixed(name, 21, sizeof(name));
		if (name[0] != '\0' && fn != nullptr)
			fn(name, state);
	}
}

void rap_walk_groups(const rap_reply &r, void (*fn)(const char *, const char *, void *), void *state)
{
	uint16_t converter = r.pword(2), count = r.pword(4);
	rap_cursor c(r.data, r.ndata);
	for (unsigned i = 0; i < count && c.inside(); i++) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			return;
		char name[21];
		c.fixed(name, 21, sizeof(name));
		c.skip(1);
		char *comment = c.pointer(frame, converter);
		bool go = comment != nullptr && name[0] != '\0';
		if (go && fn != nullptr)
			fn(name, comment, state);
		hpool_free(frame);
		if (!go)
			return;
	}
}

void rap_walk_users(const rap_reply &r, void (*fn)(const char *, const char *, const char *, const char *, void *),
                    void *state)
{
	uint16_t converter = r.pword(2), count = r.pword(4);
	rap_cursor c(r.data, r.ndata);
	for (unsigned i = 0; i < count && c.inside(); i++) {
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			return;
		char name[21], password[16];
		c.fixed(name, 21, sizeof(name));
		c.skip(1);
		c.fixed(password, 16, sizeof(password));
		c.skip(4 + 2);
		char *home = c.pointer(frame, converter);
		char *comment = c.pointer(frame, converter);
		c.skip(2);
		char *script = c.pointer(frame, converter);
		explicit_bzero(password, sizeof(password));
		if (name[0] != '\0' && home != nullptr && comment != nullptr && script != nullptr && fn != nullptr)
			fn(name, comment, home, script, state);
		hpool_free(frame);
	}
}

} // namespace korvi::rap

int cli_NetGroupDelete(struct cli_state *cli, const char *group_name) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_status_text texts[] = {
	        ACCESS_DENIED[0], ACCESS_DENIED[1], {2220, "Group does not exist\n"}};
	return name_call(cli, 49, group_name, nullptr, "NetGroupDelete", texts, std::size(texts));
}

int cli_NetGroupAdd(struct cli_state *cli, struct rap_group_info_1 *grinfo) noexcept
{
	if (cli == nullptr || grinfo == nullptr)
		return -1;
	char param[2 + 4 + 6 + 4];
	char *p = rap_build_header(param, 48, "WsT", "B21Bz");
	put16(p, 1);
	put16(p + 2, 0);
	p += 4;
	size_t clen = grinfo->comment != nullptr ? strlen(grinfo->comment) : 0;
	// The block's length goes out as an int.
	if (clen > INT_MAX - 27)
		return -1;
	size_t size = 26 + clen + 1 > 1024 ? 26 + clen + 1 : 1024;
	char *data = static_cast<char *>(korvi::sys_calloc(1, size));
	if (data == nullptr) {
		DEBUG(1, ("Malloc fail\n"));
		return -1;
	}
	rap_put_fixed(data, grinfo->group_name, 21);
	size_t len = 26;
	if (grinfo->comment != nullptr) {
		put32(data + 22, 26);
		if (push_ascii(data + 26, grinfo->comment, size - 26, STR_TERMINATE) == 0)
			data[26] = '\0';
		len = 26 + strnlen(data + 26, size - 27) + 1;
	}
	rap_reply r;
	// len is within size, which the check above keeps within INT_MAX.
	int dlen = 0;
	if (!korvi::narrow_to(len, &dlen)) {
		free(data);
		return -1;
	}
	bool sent = rap_call(cli, param, p, 1024, data, dlen, 4, r);
	free(data);
	static constexpr rap_status_text texts[] = {
	        ACCESS_DENIED[0], ACCESS_DENIED[1], {2223, "Group already exists\n"}};
	return change_result(sent, r, "NetGroupAdd", texts);
}

int cli_RNetGroupEnum(struct cli_state *cli, void (*fn)(const char *, const char *, struct cli_state *),
                      void *state) noexcept
{
	(void)state;
	if (cli == nullptr)
		return -1;
	with_cli<decltype(fn)> w{fn, cli};
	return rap_list_call(
	        cli, 47, "WrLeh", "B21Bz", nullptr, 0, 1, 0xFFE0, 8, 0xFFE0, GROUP_ENUM,
	        [&](const rap_reply &r) { rap_walk_groups(r, fn != nullptr ? pair_to_cli : nullptr, &w); });
}

int cli_RNetGroupEnum0(struct cli_state *cli, void (*fn)(const char *, struct cli_state *), void *state) noexcept
{
	(void)state;
	if (cli == nullptr)
		return -1;
	with_cli<decltype(fn)> w{fn, cli};
	return rap_list_call(cli, 47, "WrLeh", "B21", nullptr, 0, 0, 0xFFE0, 8, 0xFFE0, GROUP_ENUM,
	                     [&](const rap_reply &r) { rap_walk_names(r, fn != nullptr ? name_to_cli : nullptr, &w); });
}

int cli_NetGroupDelUser(struct cli_state *cli, const char *group_name, const char *user_name) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_status_text texts[] = {ACCESS_DENIED[0],
	                                            ACCESS_DENIED[1],
	                                            {50, "Not supported by server\n"},
	                                            {2220, "Group does not exist\n"},
	                                            {2221, "User does not exist\n"},
	                                            {2237, "User is not in group\n"}};
	return name_call(cli, 51, group_name, user_name != nullptr ? user_name : "", "NetGroupDelUser", texts,
	                 std::size(texts));
}

int cli_NetGroupAddUser(struct cli_state *cli, const char *group_name, const char *user_name) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_status_text texts[] = {ACCESS_DENIED[0],
	                                            ACCESS_DENIED[1],
	                                            {50, "Not supported by server\n"},
	                                            {2220, "Group does not exist\n"},
	                                            {2221, "User does not exist\n"}};
	return name_call(cli, 50, group_name, user_name != nullptr ? user_name : "", "NetGroupAddUser", texts,
	                 std::size(texts));
}

int cli_NetGroupGetUsers(struct cli_state *cli, const char *group_name, void (*fn)(const char *, void *),
                         void *state) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_list_texts t = {"NetGroupGetUsers", nullptr, "NetGroupGetUsers", "NetGroupGetUsers"};
	return rap_list_call(cli, 52, "zWrLeh", "B21", group_name, 20, 0, 0xFFE0, 0, 0xFFFF, t,
	                     [&](const rap_reply &r) { rap_walk_names(r, fn, state); });
}

int cli_NetUserGetGroups(struct cli_state *cli, const char *user_name, void (*fn)(const char *, void *),
                         void *state) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_list_texts t = {"NetUserGetGroups", nullptr, "NetUserGetGroups", "NetUserGetGroups"};
	return rap_list_call(cli, 59, "zWrLeh", "B21", user_name, 20, 0, 0xFFE0, 0, 0xFFFF, t,
	                     [&](const rap_reply &r) { rap_walk_names(r, fn, state); });
}

int cli_NetUserDelete(struct cli_state *cli, const char *user_name) noexcept
{
	if (cli == nullptr)
		return -1;
	static constexpr rap_status_text texts[] = {
	        ACCESS_DENIED[0], ACCESS_DENIED[1], {2221, "User does not exist\n"}};
	return name_call(cli, 55, user_name, nullptr, "NetUserDelete", texts, std::size(texts));
}

int cli_NetUserAdd(struct cli_state *cli, struct rap_user_info_1 *userinfo) noexcept
{
	if (cli == nullptr || userinfo == nullptr)
		return -1;
	char param[2 + 6 + 14 + 6];
	char *p = rap_build_header(param, 113, "WsTWW", "B21BB16DWzzWz");
	put16(p, 1);
	put16(p + 2, 0);
	size_t pwlen = strnlen(userinfo->passwrd, sizeof(userinfo->passwrd));
	put16(p + 4, uint16_t(pwlen));
	p += 6;
	char data[1024];
	memset(data, 0, 58);
	rap_put_fixed(data, userinfo->user_name, 21);
	rap_put_fixed(data + 22, userinfo->passwrd, 16);
	put16(data + 42, userinfo->priv);
	put16(data + 52, userinfo->userflags);
	size_t len = 58;
	if (!rap_append_strings(data, sizeof(data), &len,
	                        {{userinfo->home_dir, 44}, {userinfo->comment, 48}, {userinfo->logon_script, 54}})) {
		DEBUG(1, ("NetUserAdd: the user's strings do not fit the request\n"));
		return -1;
	}
	rap_reply r;
	// rap_append_strings keeps len within sizeof(data).
	KORVI_BOUND(len <= sizeof(data));
	bool sent = rap_call(cli, param, p, 1024, data, int(len), 1024, r);
	// The protocol carries the password as text; no buffer here keeps it.
	explicit_bzero(data, 58);
	static constexpr rap_status_text texts[] = {
	        ACCESS_DENIED[0], ACCESS_DENIED[1], {2224, "User already exists\n"}};
	return change_result(sent, r, "NetUserAdd", texts);
}

int cli_RNetUserEnum(struct cli_state *cli,
                     void (*fn)(const char *, const char *, const char *, const char *, struct cli_state *),
                     void *state) noexcept
{
	(void)state;
	if (cli == nullptr)
		return -1;
	with_cli<decltype(fn)> w{fn, cli};
	return rap_list_call(cli, 53, "WrLeh", "B21BB16DWzzWz", nullptr, 0, 1, 0xFF00, 8, 0xFFFF, USER_ENUM,
	                     [&](const rap_reply &r) { rap_walk_users(r, fn != nullptr ? user_to_cli : nullptr, &w); });
}

int cli_RNetUserEnum0(struct cli_state *cli, void (*fn)(const char *, struct cli_state *), void *state) noexcept
{
	(void)state;
	if (cli == nullptr)
		return -1;
	with_cli<decltype(fn)> w{fn, cli};
	return rap_list_call(cli, 53, "WrLeh", "B21", nullptr, 0, 0, 0xFF00, 8, 0xFFFF, USER_ENUM,
	                     [&](const rap_reply &r) { rap_walk_names(r, fn != nullptr ? name_to_cli : nullptr, &w); });
}
