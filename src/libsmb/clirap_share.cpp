// RAP share, server, workstation and password calls.
#include "libsmb/clirap_internal.h"

#include <korvi/crypto.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/ntlm.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_string.h>
#include <korvi/smbXcli_base.h>
#include <korvi/status.h>
#include <korvi/util_general.h>
#include <korvi/util_string.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"

using namespace korvi::rap;

namespace {

// The text of a comment that an enumeration record points at: empty at
// offset 0, else up to its NUL or the data end.
bool pull_comment(HPOOL_CTX *ctx, const rap_reply &r, int ofs, char **out)
{
	*out = nullptr;
	if (ofs == 0 || unsigned(ofs) >= r.ndata) {
		*out = hpool_strdup(ctx, "");
		return *out != nullptr;
	}
	rap_pull_string(ctx, r.data + ofs, out, r.dend());
	return *out != nullptr;
}

} // namespace

namespace korvi::rap {

int rap_walk_shares(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                    void (*fn)(const char *, uint32_t, const char *, void *), void *state)
{
	rap_reply r(param, nparam, data, ndata);
	uint16_t converter = 0, count = 0;
	rap_getword(r.param + 2, r.pend(), &converter);
	rap_getword(r.param + 4, r.pend(), &count);
	const char *rec = r.data;
	for (unsigned i = 0; i < count && r.data != nullptr; i++, rec += 20) {
		if (r.dend() - rec < 20)
			break;
		uint16_t type = 0;
		uint32_t cptr = 0;
		rap_getword(rec + 14, r.dend(), &type);
		rap_getdword(rec + 16, r.dend(), &cptr);
		int ofs = int(cptr & 0xFFFF) - int(converter);
		if (ofs < 0 || unsigned(ofs) > r.ndata)
			break;
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			break;
		char *name = nullptr, *comment = nullptr;
		rap_pull_string(frame, rec, &name, rec + 14);
		bool ok = name != nullptr && pull_comment(frame, r, ofs, &comment);
		if (ok && fn != nullptr)
			fn(name, type, comment, state);
		hpool_free(frame);
	}
	return count;
}

uint32_t rap_walk_servers(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                          const char *last_entry, const char **seen,
                          void (*fn)(const char *, uint32_t, const char *, void *), void *state)
{
	rap_reply r(param, nparam, data, ndata);
	*seen = nullptr;
	uint16_t converter = 0, count = 0;
	rap_getword(r.param + 2, r.pend(), &converter);
	rap_getword(r.param + 4, r.pend(), &count);
	uint32_t counted = count;
	const char *rec = r.data;
	// A continuation repeats the previous reply's last entry first.
	if (last_entry != nullptr && count != 0 && r.data != nullptr && r.ndata > 0 &&
	    strncmp(r.data, last_entry, r.ndata < 16 ? r.ndata : 16) == 0) {
		count--;
		counted--;
		rec += 26;
	}
	for (unsigned i = 0; i < count && r.data != nullptr; i++, rec += 26) {
		if (rec > r.dend() || r.dend() - rec < 26)
			break;
		*seen = rec;
		uint32_t type = 0, cptr = 0;
		rap_getdword(rec + 18, r.dend(), &type);
		rap_getdword(rec + 22, r.dend(), &cptr);
		int ofs = int(cptr & 0xFFFF) - int(converter);
		if (ofs < 0 || unsigned(ofs) >= r.ndata)
			continue;
		type &= ~0x40000000u;
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame == nullptr)
			break;
		char *name = nullptr, *comment = nullptr;
		rap_pull_string(frame, rec, &name, rec + 16);
		bool ok = name != nullptr && pull_comment(frame, r, ofs, &comment);
		if (ok && fn != nullptr)
			fn(name, type, comment, state);
		hpool_free(frame);
	}
	return counted;
}

} // namespace korvi::rap

int cli_RNetShareEnum(struct cli_state *cli, void (*fn)(const char *, uint32_t, const char *, void *),
                      void *state) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[1024];
	char *p = rap_build_header(param, 0, "WrLeh", "B13BWz");
	put16(p, 1);
	put16(p + 2, 0xFFE0);
	p += 4;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFFE0, r)) {
		DEBUG(4, ("NetShareEnum failed\n"));
		return -1;
	}
	int res = r.status();
	if (res != 0 && res != WERR_MORE_DATA_RAP) {
		DEBUG(4, ("NetShareEnum res=%d\n", res));
		return -1;
	}
	return rap_walk_shares(r.param, r.nparam, r.data, r.ndata, fn, state);
}

bool cli_NetServerEnum(struct cli_state *cli, char *workgroup, uint32_t stype,
                       void (*fn)(const char *, uint32_t, const char *, void *), void *state) noexcept
{
	errno = 0;
	if (cli == nullptr)
		return false;
	uint16_t opcode = 104;
	char *last_entry = nullptr;
	uint32_t total = 0, returned = 0;
	int res = -1;
	rap_reply r;
	char param[1024];
	do {
		char *p = rap_build_header(param, opcode, opcode == 215 ? "WrLehDzz" : "WrLehDz", "B16BBDz");
		put16(p, 1);
		put16(p + 2, 0xFFFF);
		put32(p + 4, stype);
		p += 8;
		size_t room = size_t(param + sizeof(param) - p);
		char wg[1024] = {0};
		if (workgroup != nullptr)
			strncpy(wg, workgroup, sizeof(wg) - 1);
		strupper_m(wg);
		size_t n = room > 1 ? push_ascii(p, wg, room - 1, STR_TERMINATE) : 0;
		if (n == 0) {
			free(last_entry);
			return false;
		}
		p += strnlen(p, room - 1) + 1;
		if (opcode == 215) {
			room = size_t(param + sizeof(param) - p);
			n = room > 1 ? push_ascii(p, last_entry != nullptr ? last_entry : "", room - 1, STR_TERMINATE)
			             : 0;
			if (n == 0) {
				free(last_entry);
				return false;
			}
			p += strnlen(p, room - 1) + 1;
		}
		opcode = 215;
		if (!rap_call(cli, param, p, 8, nullptr, 0, 0xFFFF, r)) {
			res = -1;
			break;
		}
		res = r.status();
		if (res == 0 || res == WERR_MORE_DATA_RAP || (res != -1 && cli_errno(cli) == 0)) {
			uint16_t avail = 0;
			rap_getword(r.param + 6, r.pend(), &avail);
			if (total == 0)
				total = avail;
			const char *seen = nullptr;
			returned += rap_walk_servers(r.param, r.nparam, r.data, r.ndata, last_entry, &seen, fn, state);
			free(last_entry);
			last_entry = nullptr;
			if (seen != nullptr) {
				char nm[17] = {0};
				memcpy(nm, seen, 16);
				last_entry = smb_xstrdup(nm);
			}
			if (last_entry == nullptr && res == WERR_MORE_DATA_RAP) {
				errno = EINVAL;
				res = 0;
			}
		}
		r.release();
	} while (res == WERR_MORE_DATA_RAP && total > returned);
	r.release();
	free(last_entry);
	if (res == -1)
		errno = cli_errno(cli);
	else if (returned == 0)
		errno = ENOENT;
	return returned > 0;
}

bool cli_NetWkstaUserLogon(struct cli_state *cli, char *user, char *workstation) noexcept
{
	if (cli == nullptr)
		return false;
	char param[1024];
	memset(param, 0, sizeof(param));
	char *p = rap_build_header(param, 132, "OOWb54WrLh", "WB21BWDWWDDDDDDDzzzD");
	put16(p, 1);
	p += 2;
	// Names are cut to their fields rather than run into the next one.
	char u[21] = {0}, w[16] = {0};
	if (user != nullptr)
		strncpy(u, user, sizeof(u) - 1);
	if (workstation != nullptr)
		strncpy(w, workstation, sizeof(w) - 1);
	if (!strupper_m(u) || !strupper_m(w))
		return false;
	memcpy(p, u, strlen(u));
	p += 21 + 1 + 15 + 1;
	memcpy(p, w, strlen(w));
	p += 16;
	put16(p, 0xFFFF);
	put16(p + 2, 0xFFFF);
	p += 4;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFFFF, r))
		return false;
	cli->rap_error = r.status();
	if (cli->rap_error == 0)
		DEBUG(4, ("NetWkstaUserLogon success\n"));
	else
		DEBUG(1, ("NetwkstaUserLogon gave error %d\n", cli->rap_error));
	return cli->rap_error == 0;
}

bool cli_NetWkstaUserLogoff(struct cli_state *cli, const char *user, const char *workstation) noexcept
{
	if (cli == nullptr)
		return false;
	char param[1024];
	memset(param, 0, sizeof(param));
	char *p = rap_build_header(param, 133, "zzWb38WrLh", "WDW");
	put32(p, 0);
	put32(p + 4, 0);
	p += 8;
	char buf[21] = {0};
	if (user != nullptr)
		strncpy(buf, user, sizeof(buf) - 1);
	if (!strupper_m(buf))
		return false;
	push_ascii(p, buf, 21, 0);
	p += 21 + 1;
	memset(buf, 0, sizeof(buf));
	if (workstation != nullptr)
		strncpy(buf, workstation, sizeof(buf) - 1);
	if (!strupper_m(buf))
		return false;
	buf[15] = '\0';
	push_ascii(p, buf, 16, 0);
	p += 16;
	put16(p, 0xFFFF);
	put16(p + 2, 0xFFFF);
	p += 4;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 0xFFFF, r))
		return false;
	cli->rap_error = r.status();
	if (cli->rap_error != 0)
		DEBUG(4, ("NetwkstaUserLogoff gave error %d\n", cli->rap_error));
	return cli->rap_error == 0;
}

namespace {

bool server_info_1(struct cli_state *cli, rap_reply &r)
{
	char param[64];
	char *p = rap_build_header(param, 13, "WrLh", "B16BBDz");
	put16(p, 1);
	put16(p + 2, 0xFFFF);
	p += 4;
	return rap_call(cli, param, p, 8, nullptr, 0, 0xFFFF, r);
}

} // namespace

bool cli_get_server_type(struct cli_state *cli, uint32_t *pstype) noexcept
{
	if (cli == nullptr || pstype == nullptr)
		return false;
	rap_reply r;
	if (!server_info_1(cli, r))
		return false;
	int res = r.status();
	if (res == 0 || res == WERR_MORE_DATA_RAP) {
		if (r.data != nullptr)
			rap_getdword(r.data + 18, r.dend(), pstype);
		*pstype &= ~0x40000000u;
	}
	return res == 0 || res == WERR_MORE_DATA_RAP;
}

bool cli_get_server_name(HPOOL_CTX *mem_ctx, struct cli_state *cli, char **servername) noexcept
{
	if (cli == nullptr || servername == nullptr)
		return false;
	rap_reply r;
	if (!server_info_1(cli, r) || r.status() != 0)
		return false;
	if (r.ndata < 16) {
		DEBUG(10, ("invalid data count %d, expected >= 16\n", int(r.ndata)));
		return false;
	}
	char tmp[256];
	rap_pull_fixed_string(r.data, tmp, 16, sizeof(tmp), r.dend());
	char *name = hpool_strdup(mem_ctx, tmp);
	if (name == nullptr) {
		DEBUG(1, ("hpool_strdup failed\n"));
		return false;
	}
	*servername = name;
	return true;
}

bool cli_get_server_domain(struct cli_state *cli) noexcept
{
	if (cli == nullptr)
		return false;
	char param[64];
	char *p = rap_build_header(param, 63, "WrLh", "zzzBBzz");
	put16(p, 10);
	put16(p + 2, 0xFFFF);
	p += 4;
	rap_reply r;
	if (!rap_call(cli, param, p, 8, nullptr, 0, 0xFFFF, r))
		return false;
	int res = r.status();
	if (res != 0)
		return false;
	uint16_t converter = 0;
	rap_getword(r.param + 2, r.pend(), &converter);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return false;
	if (r.data == nullptr) {
		hpool_free(frame);
		return true;
	}
	// A domain the server sent but we could not take is no answer: the
	// caller must not mistake the old name for the server's.
	char *dom = nullptr;
	rap_pull_string_pointer(frame, r.data + 8, &dom, r.data, converter, r.dend());
	if (dom != nullptr && strlen(dom) > 255)
		dom[255] = '\0';
	char *copy = dom != nullptr ? hpool_strdup(cli, dom) : nullptr;
	hpool_free(frame);
	if (copy == nullptr)
		return false;
	hpool_free(cli->server_domain);
	cli->server_domain = copy;
	return true;
}

bool cli_get_pdc_name(struct cli_state *cli, const char *workgroup, char **pdc_name) noexcept
{
	if (pdc_name != nullptr)
		*pdc_name = nullptr;
	if (cli == nullptr || pdc_name == nullptr)
		return false;
	char param[1024];
	char *p = rap_build_header(param, 104, "WrLehDz", "B16BBDz");
	put16(p, 1);
	put16(p + 2, 0xFFFF);
	put32(p + 4, 8);
	p += 8;
	p = rap_put_string(p, workgroup, 16);
	rap_reply r;
	int count = -1;
	if (rap_call(cli, param, p, 8, nullptr, 0, 0xFFFF, r)) {
		cli->rap_error = r.status();
		if (cli->rap_error != 0) {
			DEBUG(4, ("cli_get_pdc_name: machine %s failed the NetServerEnum call. Error was : %s.\n",
			          smbXcli_conn_remote_name(cli->conn), win_errstr(W_ERROR(cli->rap_error))));
		} else {
			uint16_t c = 0;
			if (r.param + 6 <= r.pend()) {
				rap_getword(r.param + 4, r.pend(), &c);
				count = c;
			}
			if (count > 0 && r.data != nullptr) {
				HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
				char *dcname = nullptr;
				if (frame != nullptr)
					rap_pull_string(frame, r.data, &dcname, r.dend());
				if (dcname != nullptr)
					*pdc_name = korvi::sys_strdup(dcname);
				hpool_free(frame);
			}
		}
	}
	return count > 0;
}

bool cli_ns_check_server_type(struct cli_state *cli, char *workgroup, uint32_t stype) noexcept
{
	if (cli == nullptr)
		return false;
	const char *remote = smbXcli_conn_remote_name(cli->conn);
	char param[1024];
	char *p = rap_build_header(param, 104, "WrLehDz", "B16");
	put16(p, 0);
	put16(p + 2, 0xFFFF);
	put32(p + 4, stype);
	p += 8;
	p = rap_put_string(p, workgroup, 16);
	rap_reply r;
	if (!rap_call(cli, param, p, 8, nullptr, 0, 0xFFFF, r))
		return false;
	cli->rap_error = r.status();
	if (cli->rap_error != 0 && cli->rap_error != WERR_MORE_DATA_RAP) {
		DEBUG(4, ("cli_ns_check_server_type: machine %s failed the NetServerEnum call. Error was : %s.\n",
		          remote != nullptr ? remote : "", win_errstr(W_ERROR(cli->rap_error))));
		return false;
	}
	uint16_t count = 0;
	rap_getword(r.param + 4, r.pend(), &count);
	const char *q = r.data;
	for (unsigned i = 0; i < count && q != nullptr && q < r.dend(); i++) {
		char name[16];
		q += rap_pull_fixed_string(q, name, 16, sizeof(name), r.dend());
		if (remote != nullptr && strequal(name, remote))
			return true;
	}
	return false;
}

int cli_NetShareAdd(struct cli_state *cli, struct rap_share_info_2 *sinfo) noexcept
{
	if (cli == nullptr || sinfo == nullptr)
		return -1;
	char param[24];
	char *p = rap_build_header(param, 3, "WsT", "B13BWzWWWzB9B");
	put16(p, 2);
	put16(p + 2, 0);
	p += 4;
	char data[1024];
	memset(data, 0, sizeof(data));
	char name[13] = {0};
	memcpy(name, sinfo->share_name, 12);
	push_ascii(data, name, 13, 0);
	put16(data + 14, sinfo->share_type);
	put16(data + 20, sinfo->perms);
	put16(data + 22, sinfo->maximum_users);
	put16(data + 24, sinfo->active_users);
	char pw[9] = {0};
	memcpy(pw, sinfo->password, 8);
	push_ascii(data + 30, pw, 9, 0);
	data[38] = 0x0A;
	size_t len = 40;
	// Strings that do not fit the block are refused, never cut.
	if (!rap_append_strings(data, sizeof(data), &len, {{sinfo->comment, 16}, {sinfo->path, 26}}))
		return -1;
	rap_reply r;
	// rap_append_strings keeps len within sizeof(data).
	KORVI_BOUND(len <= sizeof(data));
	if (!rap_call(cli, param, p, 1024, data, int(len), 1024, r)) {
		DEBUG(4, ("NetShareAdd failed\n"));
		return -1;
	}
	int res = r.status();
	if (res != 0)
		DEBUG(4, ("NetShareAdd res=%d\n", res));
	return res;
}

int cli_NetShareDelete(struct cli_state *cli, const char *share_name) noexcept
{
	if (cli == nullptr)
		return -1;
	char param[2 + 3 + 1 + 13 + 2];
	char *p = rap_build_header(param, 4, "zW", nullptr);
	p = rap_put_string(p, share_name, 13);
	put16(p, 0);
	p += 2;
	rap_reply r;
	if (!rap_call(cli, param, p, 1024, nullptr, 0, 200, r)) {
		DEBUG(4, ("NetShareDelete failed\n"));
		return -1;
	}
	int res = r.status();
	if (res != 0)
		DEBUG(4, ("NetShareDelete res=%d\n", res));
	return res;
}

bool cli_oem_change_password(struct cli_state *cli, const char *user, const char *new_password,
                             const char *old_password) noexcept
{
	if (cli == nullptr || user == nullptr)
		return false;
	if (strlen(user) >= 255) {
		DEBUG(0, ("cli_oem_change_password: user name %s is too long.\n", user));
		return false;
	}
	char param[1024];
	char *p = rap_build_header(param, 214, "zsT", "B516B16");
	p = rap_put_string(p, user, size_t(param + sizeof(param) - p));
	put16(p, 532);
	p += 2;
	uint8_t data[532];
	uint8_t old_hash[16], new_hash[16];
	E_deshash(old_password != nullptr ? old_password : "", old_hash);
	encode_pw_buffer(data, new_password != nullptr ? new_password : "", STR_ASCII);
	arcfour_crypt(data, old_hash, 516);
	E_deshash(new_password != nullptr ? new_password : "", new_hash);
	E_old_pw_hash(new_hash, old_hash, data + 516);
	explicit_bzero(old_hash, sizeof(old_hash));
	explicit_bzero(new_hash, sizeof(new_hash));
	rap_reply r;
	bool sent = rap_call(cli, param, p, 4, reinterpret_cast<char *>(data), sizeof(data), 0, r);
	explicit_bzero(data, sizeof(data));
	if (!sent) {
		DEBUG(0, ("cli_oem_change_password: Failed to send password change for user %s\n", user));
		return false;
	}
	cli->rap_error = r.status();
	return cli->rap_error == 0;
}
