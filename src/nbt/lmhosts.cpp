// The lmhosts file: "address name[#type] [flags]" lines read one entry at a
// time, and the lookup of a name in it. The file is read anew on every
// lookup; bad lines are logged and passed over.
#include "os/narrow.h"
#include <korvi/resolve.h>

#include <korvi/debug.h>
#include <korvi/status.h>
#include <korvi/util_file.h>
#include <korvi/util_net.h>
#include <korvi/util_string.h>
#include <korvi/util_xfile.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

XFILE *startlmhosts(const char *fname) noexcept
{
	XFILE *fp = x_fopen(fname, O_RDONLY, 0);
	if (fp == nullptr) {
		DEBUG(4, ("startlmhosts: Can't open lmhosts file %s. Error was %s\n", fname, strerror(errno)));
		return nullptr;
	}
	return fp;
}

bool getlmhostsent(HPOOL_CTX *ctx, XFILE *fp, char **pp_name, int *name_type, struct sockaddr_storage *pss) noexcept
{
	char line[1024];
	*pp_name = nullptr;
	while (!x_feof(fp) && !x_ferror(fp)) {
		if (fgets_slash(line, sizeof(line), fp) == nullptr) {
			break;
		}
		if (*line == '#') {
			continue;
		}
		HPOOL_CTX *frame = hpool_new(ctx);
		if (frame == nullptr) {
			return false;
		}
		char *tok[4] = {nullptr, nullptr, nullptr, nullptr};
		const char *ptr = line;
		int count = 0;
		while (count < 4 && next_token_hpool(frame, &ptr, &tok[count], " \t\n\r")) {
			count++;
		}
		if (count == 0) {
			hpool_free(frame);
			continue;
		}
		if (count == 1) {
			DEBUG(0, ("getlmhostsent: Ill formed hosts line [%s]\n", line));
			hpool_free(frame);
			continue;
		}
		if (count >= 4) {
			DEBUG(0, ("getlmhostsent: too many columns in lmhosts file (obsolete syntax)\n"));
			hpool_free(frame);
			continue;
		}
		const char *ip = tok[0], *flags = count == 3 ? tok[2] : "";
		char *name = tok[1];
		DEBUG(4, ("getlmhostsent: lmhost entry: %s %s %s\n", ip, name, flags));
		if (strchr(flags, 'G') != nullptr || strchr(flags, 'S') != nullptr) {
			DEBUG(0, ("getlmhostsent: group flag in lmhosts ignored (obsolete)\n"));
			hpool_free(frame);
			continue;
		}
		if (!interpret_string_addr(pss, ip, AI_NUMERICHOST)) {
			DEBUG(0, ("getlmhostsent: invalid address %s.\n", ip));
			hpool_free(frame);
			continue;
		}
		int type = -1;
		char *hash = strchr(name, '#');
		if (hash != nullptr) {
			char *end = nullptr;
			long v = strtol(hash + 1, &end, 16);
			if (hash[1] == '\0' || end == hash + 1 || v < 0 || v > 0xff) {
				DEBUG(0, ("getlmhostsent: invalid name %s containing '#'.\n", name));
				hpool_free(frame);
				continue;
			}
			*hash = '\0';
			type = (int)v;
		}
		*name_type = type;
		*pp_name = hpool_strdup(ctx, name);
		hpool_free(frame);
		return *pp_name != nullptr;
	}
	return false;
}

void endlmhosts(XFILE *fp) noexcept
{
	(void)x_fclose(fp); // read only: no buffered bytes to lose
}

namespace {

bool is_zero_address(const struct sockaddr_storage *ss)
{
	return ss->ss_family == AF_INET &&
	       reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr.s_addr == htonl(INADDR_ANY);
}

} // namespace

NTSTATUS resolve_lmhosts_file_as_sockaddr(const char *lmhosts_file, const char *name, int name_type, HPOOL_CTX *mem_ctx,
                                          struct sockaddr_storage **return_iplist, size_t *return_count) noexcept
{
	*return_iplist = nullptr;
	*return_count = 0;
	DEBUG(3, ("resolve_lmhosts: Attempting lmhosts lookup for name %s<0x%x>\n", name, name_type));
	XFILE *fp = startlmhosts(lmhosts_file);
	if (fp == nullptr) {
		return NT_STATUS_NO_SUCH_FILE;
	}
	HPOOL_CTX *ctx = hpool_new(mem_ctx);
	if (ctx == nullptr) {
		endlmhosts(fp);
		return NT_STATUS_NO_MEMORY;
	}
	struct sockaddr_storage *list = nullptr;
	size_t count = 0;
	char *lname = nullptr;
	int ltype = 0;
	struct sockaddr_storage ss;
	while (getlmhostsent(ctx, fp, &lname, &ltype, &ss)) {
		bool match = strequal(name, lname) && (ltype == -1 || ltype == name_type);
		hpool_free(lname);
		// 0.0.0.0 is nobody's address: such a line answers nothing
		if (!match || is_zero_address(&ss)) {
			continue;
		}
		KORVI_BOUND(count < SIZE_MAX / sizeof(struct sockaddr_storage));
		auto *grown = hpool_realloc(ctx, list, struct sockaddr_storage, count + 1);
		if (grown == nullptr) {
			hpool_free(ctx);
			endlmhosts(fp);
			DEBUG(3, ("resolve_lmhosts: hpool_realloc fail !\n"));
			return NT_STATUS_NO_MEMORY;
		}
		list = grown;
		list[count++] = ss;
		if (name_type != NBT_NAME_LOGON) {
			break;
		}
	}
	*return_iplist = hpool_steal(mem_ctx, list);
	*return_count = count;
	hpool_free(ctx);
	endlmhosts(fp);
	return count > 0 ? NT_STATUS_OK : NT_STATUS_DOMAIN_CONTROLLER_NOT_FOUND;
}
