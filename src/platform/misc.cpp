// File ids, command-line credentials, EA lists, NetBIOS names, directory
// paths and path canonicalisation.
#include <korvi/platform_misc.h>

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/platform_string.h>
#include <korvi/platform_sys.h>
#include <korvi/util_file.h>
#include <korvi/util_general.h>
#include <korvi/util_proc.h>
#include <korvi/util_string.h>

#include "platform/hooks.h"
#include "util/hooks.h"
#include "hpool/sys_alloc.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "os/narrow.h"
#include "util/blob/byteorder.h"

using korvi::load_le64;
using korvi::store_le64;

namespace {

char *copy_or_exit(void *ctx, const char *s)
{
	char *c = hpool_strdup(ctx, s);
	if (c == nullptr) {
		exit(12);
	}
	return c;
}

char **netbios_names_table;
int num_netbios_names;

void free_names_table()
{
	for (int i = 0; netbios_names_table != nullptr && i < num_netbios_names; i++) {
		free(netbios_names_table[i]);
	}
	free(netbios_names_table);
	netbios_names_table = nullptr;
	num_netbios_names = 0;
}

bool add_name(const char *name)
{
	for (int i = 0; i < num_netbios_names; i++) {
		if (strncasecmp(netbios_names_table[i], name, 15) == 0 &&
		    strlen(netbios_names_table[i]) == strnlen(name, 15)) {
			return true;
		}
	}
	char *copy = korvi::sys_strndup(name, 15);
	if (copy == nullptr || !strupper_m(copy)) {
		free(copy);
		return false;
	}
	netbios_names_table[num_netbios_names++] = copy;
	return true;
}

char *dir_path(const char *dir, const char *name)
{
	HPOOL_CTX *tos = hpool_tos();
	char *d = hpool_strdup(tos, dir);
	if (d == nullptr) {
		return nullptr;
	}
	size_t len = strlen(d);
	while (len > 1 && d[len - 1] == '/') {
		d[--len] = '\0';
	}
	if (!directory_create_or_exist(d, 0755)) {
		hpool_free(d);
		return nullptr;
	}
	char *ret = hpool_asprintf(tos, "%s/%s", d, name);
	hpool_free(d);
	return ret;
}

} // namespace

KORVI_EXPORT bool file_id_equal(const struct file_id *id1, const struct file_id *id2) noexcept
{
	return id1->devid == id2->devid && id1->inode == id2->inode && id1->extid == id2->extid;
}

KORVI_EXPORT char *file_id_string(HPOOL_CTX *mem_ctx, const struct file_id *id) noexcept
{
	char *result = hpool_asprintf(mem_ctx, "%" PRIx64 ":%" PRIx64 ":%" PRIx64, id->devid, id->inode, id->extid);
	if (result == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, "result != NULL"));
		smb_panic("assert failed: result != NULL");
	}
	return result;
}

KORVI_EXPORT char *file_id_string_tos(const struct file_id *id) noexcept
{
	return file_id_string(hpool_tos(), id);
}

KORVI_EXPORT void push_file_id_16(char *buf, const struct file_id *id) noexcept
{
	store_le64(reinterpret_cast<uint8_t *>(buf), id->devid);
	store_le64(reinterpret_cast<uint8_t *>(buf) + 8, id->inode);
}

KORVI_EXPORT void push_file_id_24(char *buf, const struct file_id *id) noexcept
{
	push_file_id_16(buf, id);
	store_le64(reinterpret_cast<uint8_t *>(buf) + 16, id->extid);
}

KORVI_EXPORT void pull_file_id_24(const char *buf, struct file_id *id) noexcept
{
	memset(id, 0, sizeof(*id));
	id->devid = load_le64(reinterpret_cast<const uint8_t *>(buf));
	id->inode = load_le64(reinterpret_cast<const uint8_t *>(buf) + 8);
	id->extid = load_le64(reinterpret_cast<const uint8_t *>(buf) + 16);
}

KORVI_EXPORT struct user_auth_info *user_auth_info_init(HPOOL_CTX *mem_ctx) noexcept
{
	auto *result =
	        (struct user_auth_info *)_hpool_zero(mem_ctx, sizeof(struct user_auth_info), "struct user_auth_info");
	if (result == nullptr) {
		return nullptr;
	}
	result->signing_state = -1;
	return result;
}

KORVI_EXPORT const char *get_cmdline_auth_info_username(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->username != nullptr ? auth_info->username : "";
}

KORVI_EXPORT const char *get_cmdline_auth_info_domain(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->domain != nullptr ? auth_info->domain : "";
}

KORVI_EXPORT const char *get_cmdline_auth_info_password(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->password != nullptr ? auth_info->password : "";
}

KORVI_EXPORT void set_cmdline_auth_info_username(struct user_auth_info *auth_info, const char *username) noexcept
{
	char *c = copy_or_exit(auth_info, username != nullptr ? username : "");
	hpool_free(auth_info->username);
	auth_info->username = c;
}

KORVI_EXPORT void set_cmdline_auth_info_domain(struct user_auth_info *auth_info, const char *domain) noexcept
{
	char *c = copy_or_exit(auth_info, domain != nullptr ? domain : "");
	hpool_free(auth_info->domain);
	auth_info->domain = c;
}

KORVI_EXPORT void set_cmdline_auth_info_password(struct user_auth_info *auth_info, const char *password) noexcept
{
	char *c = copy_or_exit(auth_info, password != nullptr ? password : "");
	if (auth_info->password != nullptr) {
		// The old secret does not linger in freed memory.
		explicit_bzero(auth_info->password, strlen(auth_info->password));
		hpool_free(auth_info->password);
	}
	auth_info->password = c;
	auth_info->got_pass = true;
}

KORVI_EXPORT bool set_cmdline_auth_info_signing_state(struct user_auth_info *auth_info, const char *arg) noexcept
{
	auth_info->signing_state = -1;
	if (arg == nullptr) {
		return false;
	}
	if (strequal(arg, "off") || strequal(arg, "no") || strequal(arg, "false")) {
		auth_info->signing_state = 0;
	} else if (strequal(arg, "on") || strequal(arg, "yes") || strequal(arg, "if_required") ||
	           strequal(arg, "true") || strequal(arg, "auto")) {
		auth_info->signing_state = 1;
	} else if (strequal(arg, "force") || strequal(arg, "required") || strequal(arg, "forced")) {
		auth_info->signing_state = 3;
	} else {
		return false;
	}
	return true;
}

KORVI_EXPORT int get_cmdline_auth_info_signing_state(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->smb_encrypt ? 3 : auth_info->signing_state;
}

KORVI_EXPORT void set_cmdline_auth_info_use_ccache(struct user_auth_info *auth_info, bool b) noexcept
{
	auth_info->use_ccache = b;
}

KORVI_EXPORT bool get_cmdline_auth_info_use_ccache(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->use_ccache;
}

KORVI_EXPORT void set_cmdline_auth_info_use_pw_nt_hash(struct user_auth_info *auth_info, bool b) noexcept
{
	auth_info->use_pw_nt_hash = b;
}

KORVI_EXPORT bool get_cmdline_auth_info_use_pw_nt_hash(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->use_pw_nt_hash;
}

KORVI_EXPORT void set_cmdline_auth_info_use_kerberos(struct user_auth_info *auth_info, bool b) noexcept
{
	auth_info->use_kerberos = b;
}

KORVI_EXPORT bool get_cmdline_auth_info_use_kerberos(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->use_kerberos;
}

KORVI_EXPORT void set_cmdline_auth_info_fallback_after_kerberos(struct user_auth_info *auth_info, bool b) noexcept
{
	auth_info->fallback_after_kerberos = b;
}

KORVI_EXPORT bool get_cmdline_auth_info_fallback_after_kerberos(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->fallback_after_kerberos;
}

KORVI_EXPORT void set_cmdline_auth_info_use_krb5_ticket(struct user_auth_info *auth_info) noexcept
{
	auth_info->use_kerberos = true;
	auth_info->got_pass = true;
}

KORVI_EXPORT void set_cmdline_auth_info_smb_encrypt(struct user_auth_info *auth_info) noexcept
{
	auth_info->smb_encrypt = true;
}

KORVI_EXPORT void set_cmdline_auth_info_use_machine_account(struct user_auth_info *auth_info) noexcept
{
	auth_info->use_machine_account = true;
}

KORVI_EXPORT bool get_cmdline_auth_info_got_pass(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->got_pass;
}

KORVI_EXPORT bool get_cmdline_auth_info_smb_encrypt(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->smb_encrypt;
}

KORVI_EXPORT bool get_cmdline_auth_info_use_machine_account(const struct user_auth_info *auth_info) noexcept
{
	return auth_info->use_machine_account;
}

KORVI_EXPORT bool set_cmdline_auth_info_machine_account_creds(struct user_auth_info *auth_info) noexcept
{
	if (!auth_info->use_machine_account) {
		return false;
	}
	auto *open_store = korvi::hooks::secrets_init.get();
	auto *fetch = korvi::hooks::secrets_fetch_machine_password.get();
	if (open_store == nullptr || fetch == nullptr || !open_store()) {
		d_printf("ERROR: Unable to open secrets database\n");
		return false;
	}
	char *account = hpool_asprintf(nullptr, "%s$@%s", korvi::platform::netbios_name(), korvi::platform::realm());
	if (account == nullptr) {
		return false;
	}
	const char *workgroup = korvi::platform::workgroup();
	char *pass = fetch(workgroup, nullptr, nullptr);
	if (pass == nullptr) {
		d_printf("ERROR: Unable to fetch machine password for %s in domain %s\n", account, workgroup);
		hpool_free(account);
		return false;
	}
	set_cmdline_auth_info_username(auth_info, account);
	set_cmdline_auth_info_password(auth_info, pass);
	explicit_bzero(pass, strlen(pass));
	free(pass);
	hpool_free(account);
	return true;
}

KORVI_EXPORT void set_cmdline_auth_info_getpass(struct user_auth_info *auth_info) noexcept
{
	if (auth_info->got_pass || auth_info->use_ccache || auth_info->use_kerberos) {
		return;
	}
	char *label = hpool_asprintf(nullptr, "Enter %s's password: ", get_cmdline_auth_info_username(auth_info));
	if (label == nullptr) {
		return;
	}
	char pwd[256] = {0};
	if (korvi_getpass(label, pwd, sizeof(pwd), false, false) == 0) {
		set_cmdline_auth_info_password(auth_info, pwd);
	}
	explicit_bzero(pwd, sizeof(pwd));
	hpool_free(label);
}

KORVI_EXPORT struct ea_list *read_ea_list_entry(HPOOL_CTX *ctx, const char *pdata, size_t data_size,
                                                size_t *pbytes_used) noexcept
{
	if (data_size < 6) {
		return nullptr;
	}
	auto *p = (const uint8_t *)pdata;
	uint8_t flags = p[0];
	size_t namelen = p[1];
	size_t vallen = korvi::load_le16(p + 2);
	if (vallen + namelen + 5 > data_size || pdata[4 + namelen] != '\0') {
		return nullptr;
	}
	auto *eal = (struct ea_list *)_hpool_zero(ctx, sizeof(struct ea_list), "struct ea_list");
	if (eal == nullptr) {
		return nullptr;
	}
	eal->ea.flags = flags;
	size_t converted = 0;
	if (!pull_ascii_hpool(eal, &eal->ea.name, pdata + 4, &converted)) {
		DEBUG(0, ("read_ea_list_entry: pull_ascii_hpool failed: %s", strerror(errno)));
		hpool_free(eal);
		return nullptr;
	}
	eal->ea.value.data = (uint8_t *)_hpool_array(eal, 1, vallen + 1, "uint8_t");
	if (eal->ea.value.data == nullptr) {
		hpool_free(eal);
		return nullptr;
	}
	memcpy(eal->ea.value.data, pdata + 4 + namelen + 1, vallen);
	eal->ea.value.data[vallen] = '\0';
	eal->ea.value.length = vallen;
	if (pbytes_used != nullptr) {
		*pbytes_used = 4 + namelen + 1 + vallen;
	}
	DEBUG(10, ("read_ea_list_entry: read ea name %s\n", eal->ea.name));
	KORVI_BOUND(vallen <= UINT16_MAX);
	dump_data(10, eal->ea.value.data, (int)vallen);
	return eal;
}

KORVI_EXPORT struct ea_list *read_nttrans_ea_list(HPOOL_CTX *ctx, const char *pdata, size_t data_size) noexcept
{
	if (data_size < 4) {
		return nullptr;
	}
	struct ea_list *head = nullptr, *tail = nullptr;
	size_t offset = 0;
	while (offset + 4 <= data_size) {
		const auto *p = (const uint8_t *)pdata + offset;
		uint32_t next_offset = korvi::load_le32(p);
		struct ea_list *eal = read_ea_list_entry(ctx, pdata + offset + 4, data_size - offset - 4, nullptr);
		if (eal == nullptr) {
			// A list with a bad entry is no list; the good ones go too.
			while (head != nullptr) {
				struct ea_list *n = head->next;
				hpool_free(head);
				head = n;
			}
			return nullptr;
		}
		if (tail == nullptr) {
			head = eal;
		} else {
			tail->next = eal;
			eal->prev = tail;
		}
		tail = eal;
		if (next_offset == 0 || offset + next_offset < offset || offset + next_offset + 4 < offset) {
			break;
		}
		offset += next_offset;
	}
	return head;
}

KORVI_EXPORT char **file_lines_pload(const char *syscmd, int *numlines) noexcept
{
	int fd = sys_popen(syscmd);
	if (fd == -1) {
		return nullptr;
	}
	char *p = nullptr;
	size_t total = 0;
	char buf[1024];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		// read gives at most the buffer's size; total is what p holds
		KORVI_BOUND(total <= PTRDIFF_MAX);
		KORVI_BOUND(n <= 1024);
		char *grown = (char *)_hpool_realloc_array(nullptr, p, 1, total + (size_t)n + 1, "char");
		if (grown == nullptr) {
			DEBUG(0, ("file_pload: failed to expand buffer!\n"));
			hpool_free(p);
			sys_pclose(fd);
			return nullptr;
		}
		p = grown;
		memcpy(p + total, buf, (size_t)n);
		total += (size_t)n;
	}
	sys_pclose(fd);
	if (p == nullptr) {
		return nullptr;
	}
	p[total] = '\0';
	char **lines = file_lines_parse(p, total, numlines, nullptr);
	return lines;
}

KORVI_EXPORT void *Realloc(void *p, size_t size, bool free_old_on_error) noexcept
{
	if (size == 0) {
		if (free_old_on_error) {
			free(p);
		}
		DEBUG(2, ("Realloc asked for 0 bytes\n"));
		return nullptr;
	}
	void *ret = p != nullptr ? korvi::sys_realloc(p, size) : korvi::sys_malloc(size);
	if (ret == nullptr) {
		if (free_old_on_error) {
			free(p);
		}
		DEBUG(0, ("Memory allocation error: failed to expand to %zu bytes\n", size));
	}
	return ret;
}

KORVI_EXPORT bool set_netbios_aliases(const char **str_array) noexcept
{
	size_t namecount = 0;
	for (; str_array != nullptr && str_array[namecount] != nullptr; namecount++) {
	}
	const char *primary = korvi::platform::netbios_name();
	if (*primary != '\0') {
		namecount++;
	}
	free_names_table();
	// the entries of an array in memory and one more
	KORVI_BOUND(namecount < SIZE_MAX / sizeof(char *));
	netbios_names_table = (char **)korvi::sys_calloc(namecount + 1, sizeof(char *));
	if (netbios_names_table == nullptr) {
		return false;
	}
	if (*primary != '\0' && !add_name(primary)) {
		return false;
	}
	for (size_t i = 0; str_array != nullptr && str_array[i] != nullptr; i++) {
		if (!add_name(str_array[i])) {
			return false;
		}
	}
	return true;
}

KORVI_EXPORT bool init_names(void) noexcept
{
	if (!set_netbios_aliases(korvi::platform::netbios_aliases())) {
		DEBUG(0, ("init_names: malloc fail.\n"));
		return false;
	}
	korvi::platform::set_local_machine_name(korvi::platform::netbios_name(), false);
	DEBUG(5, ("Netbios name list:-\n"));
	for (int n = 0; my_netbios_names(n) != nullptr; n++) {
		DEBUGADD(5, ("my_netbios_names[%d]=\"%s\"\n", n, my_netbios_names(n)));
	}
	return true;
}

KORVI_EXPORT const char *my_netbios_names(int i) noexcept
{
	if (netbios_names_table == nullptr || i < 0 || i >= num_netbios_names) {
		return nullptr;
	}
	return netbios_names_table[i];
}

KORVI_EXPORT void gfree_names(void) noexcept
{
	free_names_table();
	korvi::platform::set_local_machine_name(nullptr, false);
}

KORVI_EXPORT const char *get_global_sam_name(void) noexcept
{
	int role = korvi::platform::server_role();
	if (role == 2 || role == 3 || role == 4) {
		return korvi::platform::workgroup();
	}
	return korvi::platform::netbios_name();
}

KORVI_EXPORT const char *my_sam_name(void) noexcept
{
	if (korvi::platform::server_role() == 0) {
		return korvi::platform::netbios_name();
	}
	return korvi::platform::workgroup();
}

KORVI_EXPORT char *lock_path(const char *name) noexcept
{
	return dir_path(korvi::platform::lock_directory(), name);
}

KORVI_EXPORT char *state_path(const char *name) noexcept
{
	return dir_path(korvi::platform::state_directory(), name);
}

KORVI_EXPORT char *cache_path(const char *name) noexcept
{
	return dir_path(korvi::platform::cache_directory(), name);
}

KORVI_EXPORT char *canonicalize_absolute_path(HPOOL_CTX *ctx, const char *abs_path) noexcept
{
	if (abs_path == nullptr) {
		return nullptr;
	}
	size_t len = strlen(abs_path);
	char *destname = (char *)_hpool_array(ctx, 1, len + 2, "char");
	if (destname == nullptr) {
		return nullptr;
	}
	char *d = destname;
	*d++ = '/';
	const char *s = abs_path;
	bool start_of_name_component = true;
	while (*s != '\0') {
		if (*s == '/') {
			while (*s == '/') {
				s++;
			}
			if (d - 1 > destname && *s != '\0' && d[-1] != '/') {
				*d++ = '/';
			}
			start_of_name_component = true;
			continue;
		}
		if (start_of_name_component) {
			if (s[0] == '.' && s[1] == '.' && (s[2] == '/' || s[2] == '\0')) {
				// Back over the last component, never the leading "/".
				if (d - 1 > destname && d[-1] == '/') {
					d--;
				}
				while (d > destname && d[-1] != '/') {
					d--;
				}
				if (d - 1 > destname) {
					d--;
				}
				if (d == destname) {
					*d++ = '/';
				}
				*d = '\0';
				s += 2;
				continue;
			}
			if (s[0] == '.' && (s[1] == '/' || s[1] == '\0')) {
				s += 1;
				continue;
			}
		}
		if (!(*s & 0x80)) {
			*d++ = *s++;
		} else {
			size_t siz = 0;
			next_codepoint(s, &siz);
			if (siz < 1 || siz > 5) {
				siz = 1;
			}
			for (size_t i = 0; i < siz && *s != '\0'; i++) {
				*d++ = *s++;
			}
		}
		start_of_name_component = false;
	}
	*d = '\0';
	if (d - 1 > destname && d[-1] == '/') {
		d[-1] = '\0';
	}
	return destname;
}
