// The reply parsers of the connection layer's file operations on arbitrary
// input: SMB1 EA lists, change-notification records, shadow-copy data and
// symbolic-link reparse buffers. The first byte picks the parser; whatever
// is accepted must hold together (counts match arrays, names are strings),
// and a reparse buffer that decodes must encode to one that decodes alike.
#include <korvi/cli_file.h>
#include <korvi/hpool.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libsmb/clifile_internal.h"

using namespace korvi::libsmb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	const uint8_t *p = data + 1;
	size_t n = size - 1;
	switch (data[0] % 4) {
	case 0: {
		size_t num = 0;
		struct ea_struct *eas = nullptr;
		if (parse_ea_list(mem, p, n, &num, &eas))
			for (size_t i = 0; i < num; i++)
				if (eas[i].name == nullptr || strlen(eas[i].name) > 255 ||
				    eas[i].value.data[eas[i].value.length] != 0)
					abort();
		break;
	}
	case 1: {
		uint32_t num = 0;
		struct notify_change *changes = nullptr;
		if (NT_STATUS_IS_OK(parse_notify_changes(mem, p, n, 0x8000, &num, &changes)))
			for (uint32_t i = 0; i < num; i++)
				if (changes[i].name == nullptr || strlen(changes[i].name) > 3 * n)
					abort();
		break;
	}
	case 2: {
		char **names = nullptr;
		int num = 0;
		if (NT_STATUS_IS_OK(parse_shadow_copy_data(mem, p, n, true, &names, &num)))
			for (int i = 0; i < num; i++)
				if (names[i] == nullptr)
					abort();
		break;
	}
	case 3: {
		char *sub = nullptr, *print = nullptr;
		uint32_t flags = 0;
		if (symlink_reparse_buffer_parse(p, n, mem, &sub, &print, &flags)) {
			uint8_t *buf = nullptr;
			size_t len = 0;
			char *sub2 = nullptr, *print2 = nullptr;
			uint32_t flags2 = 0;
			if (symlink_reparse_buffer_marshall(sub, print, flags, mem, &buf, &len) &&
			    (!symlink_reparse_buffer_parse(buf, len, mem, &sub2, &print2, &flags2) ||
			     strcmp(sub, sub2) != 0 || strcmp(print, print2) != 0 || flags != flags2))
				abort();
		}
		break;
	}
	}
	hpool_free(mem);
	return 0;
}
