// Directory entries as a server may name them, through readdir and getdents:
// names and comments of any length and content (the input split at NUL
// bytes), plain or URL-encoded, packed into buffers of every size. Nothing
// may be written beyond the decoding buffer or the caller's byte count, and
// every packed record must lead to the next by its entry_length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/smbc.h>

#include "smbc/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const bool encode = (data[0] & 1) != 0;
	const int count = data[1] * 8 + 8;
	std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

	SMBCCTX ctx{};
	struct smbc_context_internal internal {};
	ctx.internal = &internal;
	internal.initialized = true;
	ctx.urlencode_readdir_entries = encode ? 1 : 0;
	SMBCFILE dir{};
	internal.files = &dir;
	dir.dir_type = SMBC_FILE_SHARE;

	std::vector<std::string> parts;
	for (size_t at = 0; at <= text.size();) {
		size_t end = text.find('\0', at);
		if (end == std::string::npos)
			end = text.size();
		parts.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	for (size_t i = 0; i + 1 < parts.size() || i == 0; i += 2)
		dir_entry_add(&dir, parts[i].c_str(), i + 1 < parts.size() ? parts[i + 1].c_str() : "", SMBC_FILE);

	const char *room_end = internal.readdir_entry.raw + sizeof(internal.readdir_entry.raw);
	while (struct smbc_dir_entry *e = SMBC_readdir_ctx(&ctx, &dir)) {
		const char *end = reinterpret_cast<const char *>(e) + e->entry_length;
		if (end > room_end || strlen(e->name) != e->name_length || e->comment != e->name + e->name_length + 1 ||
		    strlen(e->comment) != e->comment_length || e->comment + e->comment_length >= room_end)
			__builtin_trap();
	}

	SMBC_lseekdir_ctx(&ctx, &dir, 0);
	std::vector<char> buf(size_t(count) + 64, '\x5a');
	for (int got; (got = SMBC_getdents_ctx(&ctx, &dir, reinterpret_cast<struct smbc_dir_entry *>(buf.data() + 1),
	                                       count)) > 0;) {
		if (got > count)
			__builtin_trap();
		for (int at = 0; at < got;) {
			struct smbc_dir_entry e;
			memcpy(&e, buf.data() + 1 + at, sizeof(e));
			if (e.entry_length == 0 || at + int(e.entry_length) > got)
				__builtin_trap();
			at += int(e.entry_length);
		}
	}
	for (size_t i = size_t(count) + 1; i < buf.size(); i++)
		if (buf[i] != '\x5a')
			__builtin_trap();
	dir_entries_free(&dir);
	return 0;
}
