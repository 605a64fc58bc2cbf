// Message translation: a per-language kvf file filled from a text catalogue
// of msgid/msgstr lines, looked up by the untranslated text.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <korvi/debug.h>
#include <korvi/kvf_util.h>
#include <korvi/lang_kvf.h>
#include <korvi/platform_misc.h>
#include <korvi/platform_string.h>
#include <korvi/util_file.h>
#include <korvi/util_identity.h>

#include "db/stores/stores_internal.h"
#include "hpool/hpool_internal.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

namespace {

struct kvf_context *lang_db;
char *current_lang;
bool initialised;

constexpr const char loadtime_key[] = "/LOADTIME/";

// The name becomes part of two file names, so only a plain word may pass:
// a slash or ".." would reach files outside the two directories.
bool valid_language_name(const char *lang)
{
	if (lang[0] == '\0' || strcmp(lang, ".") == 0 || strcmp(lang, "..") == 0) {
		return false;
	}
	for (const char *p = lang; *p; p++) {
		char c = *p;
		bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
		          c == '.' || c == '@' || c == '-';
		if (!ok) {
			return false;
		}
	}
	return true;
}

// Every two-character backslash-n becomes a newline, in place.
void unescape_newlines(char *s)
{
	char *out = s;
	for (const char *in = s; *in; in++) {
		if (in[0] == '\\' && in[1] == 'n') {
			*out++ = '\n';
			in++;
		} else {
			*out++ = *in;
		}
	}
	*out = '\0';
}

// The rest of a catalogue line after its keyword, trailing quotes removed.
char *entry_text(HPOOL_CTX *ctx, const char *rest)
{
	char *s = hpool_strdup(ctx, rest);
	if (s == nullptr) {
		return nullptr;
	}
	trim_char(s, '\0', '"');
	unescape_newlines(s);
	return s;
}

// False when the catalogue could not be read or the database not locked.
bool load_msg(const char *msg_file)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	int num_lines = 0;
	char **lines = file_lines_load(msg_file, &num_lines, 0, frame);
	if (lines == nullptr || kvf_lockall(lang_db) != 0) {
		hpool_free(frame);
		return false;
	}
	kvf_wipe_all(lang_db);
	char *msgid = nullptr;
	for (int i = 0; i < num_lines; i++) {
		if (strncmp(lines[i], "msgid \"", 7) == 0) {
			msgid = entry_text(frame, lines[i] + 7);
		} else if (strncmp(lines[i], "msgstr \"", 8) == 0 && msgid != nullptr) {
			char *msgstr = entry_text(frame, lines[i] + 8);
			if (msgstr != nullptr) {
				const char *translation = *msgstr ? msgstr : msgid;
				kvf_store_bystring(lang_db, msgid, string_term_kvf_data(translation), 0);
			}
			msgid = nullptr;
		}
	}
	kvf_unlockall(lang_db);
	hpool_free(frame);
	return true;
}

void close_language()
{
	if (lang_db != nullptr) {
		// A cache of the message file, built again from it when stale.
		(void)kvf_close(lang_db);
		lang_db = nullptr;
	}
	free(current_lang);
	current_lang = nullptr;
}

const char *language_from_environment()
{
	static const char *const env[] = {"LANGUAGE", "LC_ALL", "LC_LANG", "LANG"};
	for (const char *name : env) {
		const char *v = getenv(name);
		if (v != nullptr) {
			return v;
		}
	}
	return nullptr;
}

} // namespace

namespace korvi::stores {

void lang_kvf_reset() noexcept
{
	close_language();
	initialised = false;
}

} // namespace korvi::stores

bool lang_kvf_init(const char *lang) noexcept
{
	if (initialised && lang == nullptr) {
		return true;
	}
	if (initialised) {
		close_language();
	}
	initialised = true;
	if (lang == nullptr) {
		lang = language_from_environment();
	}
	if (lang == nullptr) {
		return true;
	}
	if (!valid_language_name(lang)) {
		DEBUG(1, ("lang_kvf_init: ignoring the language name \"%s\"\n", lang));
		return true;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return false;
	}
	char *msg_file = nullptr;
	char *name = hpool_asprintf(frame, "%s.msg", lang);
	if (name != nullptr) {
		msg_file = data_path(frame, name);
	}
	if (msg_file == nullptr) {
		DEBUG(0, ("asprintf failed\n"));
		hpool_free(frame);
		return false;
	}
	struct stat st;
	if (stat(msg_file, &st) != 0) {
		DEBUG(10, ("lang_kvf_init: %s: %s\n", msg_file, strerror(errno)));
		hpool_free(frame);
		return false;
	}
	const char *prefix = lock_path("lang_");
	char *path = prefix ? hpool_asprintf(frame, "%s%s.kvf", prefix, lang) : nullptr;
	if (path == nullptr) {
		DEBUG(0, ("asprintf failed\n"));
		hpool_free(frame);
		return false;
	}
	DEBUG(10, ("lang_kvf_init: loading %s\n", path));
	lang_db = kvf_open_log(path, 0, KVF_DEFAULT, O_RDWR | O_CREAT, 0644);
	if (lang_db != nullptr) {
		int32_t loadtime = kvf_fetch_int32(lang_db, loadtime_key);
		// The load time is only kept for a complete load, so that a failed
		// one is tried again next time.
		if ((loadtime == -1 || loadtime < st.st_mtime) && load_msg(msg_file)) {
			int32_t now32 = 0;
			// A time the 32-bit field cannot hold is not kept: loaded again next time.
			if (korvi::narrow_to(time(nullptr), &now32)) {
				kvf_store_int32(lang_db, loadtime_key, now32);
			}
		}
	} else {
		lang_db = kvf_open_log(path, 0, KVF_DEFAULT, O_RDONLY, 0);
		if (lang_db == nullptr) {
			DEBUG(10, ("lang_kvf_init: %s: %s\n", path, strerror(errno)));
			hpool_free(frame);
			return false;
		}
	}
	current_lang = korvi::sys_strdup(lang);
	hpool_free(frame);
	return true;
}

const char *lang_msg(const char *msgid) noexcept
{
	lang_kvf_init(nullptr);
	if (lang_db == nullptr) {
		return msgid;
	}
	size_t count = 0;
	for (const char *p = msgid; *p; p++) {
		if (*p == '"') {
			count++;
		}
	}
	size_t len = strlen(msgid);
	// count is at most len, the quotes of that string.
	KORVI_BOUND(count <= PTRDIFF_MAX);
	char *msgid_quoted = (char *)korvi::sys_malloc(len + count + 1);
	if (msgid_quoted == nullptr) {
		return korvi::sys_strdup(msgid);
	}
	char *q = msgid_quoted;
	for (const char *p = msgid; *p; p++) {
		if (*p == '"') {
			*q++ = '\\';
		}
		*q++ = *p;
	}
	*q = '\0';
	KVF_DATA data = kvf_fetch_bystring(lang_db, msgid_quoted);
	free(msgid_quoted);
	if (data.dptr == nullptr) {
		return korvi::sys_strdup(msgid);
	}
	if (data.dsize == 0 || data.dptr[data.dsize - 1] != '\0') {
		// Not written by the loader: terminate it ourselves.
		char *s = korvi::sys_strndup((const char *)data.dptr, data.dsize);
		free(data.dptr);
		return s;
	}
	return (const char *)data.dptr;
}

void lang_msg_free(const char *msgstr) noexcept
{
	if (lang_db == nullptr) {
		return;
	}
	free((void *)msgstr);
}

const char *lang_kvf_current(void) noexcept
{
	return current_lang;
}
