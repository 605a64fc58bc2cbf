// The entry list of a directory handle: building it while a listing runs,
// decoding one entry into the context's buffer, and finding an entry again
// by the position telldir handed out.
//
// A stored entry is one heap block:
//
//   struct smbc_dir_entry (fixed part, name field of one byte)
//   name bytes, NUL            (name field, name_length + 1 bytes)
//   comment bytes, NUL         (comment points here, comment_length + 1)
//   slack                      (the rest of entry_length)
//
// entry_length = sizeof(struct smbc_dir_entry) + name_length +
// comment_length + 2, so the block always ends a few bytes behind the
// comment's terminator.
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include "os/assert.h"
#include "os/narrow.h"
#include "hpool/sys_alloc.h"

#include <algorithm>
#include <korvi/debug.h>
#include <korvi/param_kx3.h>
#include <korvi/smbc.h>
#include <korvi/status.h>
#include <korvi/util_string.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace korvi::smbc;

namespace {

constexpr size_t name_offset = offsetof(struct smbc_dir_entry, name);

// Writes name and comment behind dst's name field, cut so that both and
// their terminators stay inside room bytes (name first). Fills the lengths
// and points the comment behind the name; returns the bytes from the
// record's start to the comment's terminator, inclusive.
size_t put_texts(struct smbc_dir_entry *dst, const char *name, size_t name_len, const char *comment, size_t comment_len,
                 size_t room)
{
	KORVI_ASSERT(room >= 2);
	name_len = std::min(name_len, room - 2);
	memmove(dst->name, name, name_len);
	dst->name[name_len] = '\0';
	size_t left = room - name_len - 1;
	KORVI_BOUND(left >= 1);
	comment_len = std::min(comment_len, left - 1);
	char *c = dst->name + name_len + 1;
	memmove(c, comment, comment_len);
	c[comment_len] = '\0';
	// Both were cut to room, which comes from an int.
	KORVI_BOUND(name_len <= UINT32_MAX);
	KORVI_BOUND(comment_len <= UINT32_MAX);
	dst->name_length = uint32_t(name_len);
	dst->comment = c;
	dst->comment_length = uint32_t(comment_len);
	return size_t(c + comment_len + 1 - reinterpret_cast<char *>(dst));
}

// The bytes one listing may keep: SMBC_MAX_LISTING_SIZE unless the
// configuration's "smbc:max listing size" gives another size.
size_t listing_bound()
{
	const char *v = lp_parm_const_string(-1, "smbc", "max listing size", nullptr);
	uint64_t bytes = 0;
	if (v != nullptr && conv_str_size_error(v, &bytes) && bytes > 0 && bytes <= SIZE_MAX)
		return size_t(bytes);
	return SMBC_MAX_LISTING_SIZE;
}

// What an entry of size bytes costs the listing's bound.
size_t entry_cost(size_t size)
{
	return size + sizeof(struct dir_entry_node);
}

} // namespace

int dir_entry_add(SMBCFILE *dir, const char *name, const char *comment, uint32_t type) noexcept
{
	if (name == nullptr)
		name = "";
	if (comment == nullptr)
		comment = "";
	size_t name_len = strlen(name);
	size_t comment_len = strlen(comment);
	if (name_len > UINT32_MAX || comment_len > UINT32_MAX) {
		dir->dir_error = ENOMEM;
		return -1;
	}
	size_t size = sizeof(struct smbc_dir_entry) + name_len + comment_len + 2;
	if (size > UINT32_MAX) {
		dir->dir_error = ENOMEM;
		return -1;
	}
	if (dir->dir_entries == nullptr)
		dir->dir_bytes_left = listing_bound();
	if (entry_cost(size) > dir->dir_bytes_left) {
		if (dir->dir_error == 0)
			DEBUG(1, ("dir_entry_add: the listing passes %zu bytes\n", listing_bound()));
		dir->dir_error = ENOMEM;
		return -1;
	}
	auto *entry = static_cast<struct smbc_dir_entry *>(korvi::sys_calloc(1, size));
	auto *node = static_cast<struct dir_entry_node *>(korvi::sys_calloc(1, sizeof(struct dir_entry_node)));
	if (entry == nullptr || node == nullptr) {
		free(entry);
		free(node);
		dir->dir_error = ENOMEM;
		return -1;
	}
	if (dir->dir_entries == nullptr) {
		dir->dir_entries = node;
		dir->dir_cursor = node;
	} else {
		dir->dir_last->next = node;
	}
	dir->dir_last = node;
	node->entry = entry;
	dir->dir_bytes_left -= entry_cost(size);

	entry->entry_type = type;
	entry->entry_length = uint32_t(size);
	// Both lie within size, which the check above keeps within UINT32_MAX.
	KORVI_BOUND(name_len <= UINT32_MAX);
	KORVI_BOUND(comment_len <= UINT32_MAX);
	entry->name_length = uint32_t(name_len);
	entry->comment_length = uint32_t(comment_len);
	memcpy(entry->name, name, name_len + 1);
	entry->comment = entry->name + name_len + 1;
	memcpy(entry->comment, comment, comment_len + 1);
	return 0;
}

void workgroup_entry_add(const char *name, uint32_t type, const char *comment, void *state) noexcept
{
	(void)type;
	auto *dir = static_cast<SMBCFILE *>(state);
	if (dir_entry_add(dir, name, comment, unsigned(dir->dir_type)) < 0)
		return;
	// Several master browsers report the same workgroups: keep the first.
	struct dir_entry_node *added = dir->dir_last;
	struct dir_entry_node *before = nullptr;
	for (struct dir_entry_node *n = dir->dir_entries; n != added; n = n->next) {
		if (strcmp(n->entry->name, added->entry->name) == 0) {
			while (n->next != added)
				n = n->next;
			before = n;
			break;
		}
	}
	if (before == nullptr)
		return;
	before->next = nullptr;
	dir->dir_last = before;
	dir->dir_bytes_left += entry_cost(added->entry->entry_length);
	free(added->entry);
	free(added);
}

void share_entry_add(const char *name, uint32_t type, const char *comment, void *state) noexcept
{
	auto *dir = static_cast<SMBCFILE *>(state);
	unsigned int entry_type = unsigned(dir->dir_type);
	if (dir->dir_type == SMBC_FILE_SHARE) {
		switch (type) {
		case 1: // print queue
			entry_type = SMBC_PRINTER_SHARE;
			break;
		case 2: // device
			entry_type = SMBC_COMMS_SHARE;
			break;
		case 3:          // IPC
		case 0x80000003: // hidden IPC
			entry_type = SMBC_IPC_SHARE;
			break;
		default: // disk, hidden disk, and the hidden forms of the others
			entry_type = SMBC_FILE_SHARE;
			break;
		}
	}
	(void)dir_entry_add(dir, name, comment, entry_type);
}

NTSTATUS file_entry_add(const char *mntpoint, struct file_info *finfo, const char *mask, void *state) noexcept
{
	(void)mntpoint;
	(void)mask;
	auto *dir = static_cast<SMBCFILE *>(state);
	unsigned int type = (finfo->mode & dos_directory) != 0 ? SMBC_DIR : SMBC_FILE;
	if (dir_entry_add(dir, finfo->name, "", type) < 0)
		return map_nt_error_from_unix(dir->dir_error);
	return NT_STATUS_OK;
}

void dir_entries_free(SMBCFILE *dir) noexcept
{
	struct dir_entry_node *n = dir->dir_entries;
	while (n != nullptr) {
		struct dir_entry_node *next = n->next;
		free(n->entry);
		free(n);
		n = next;
	}
	dir->dir_entries = dir->dir_last = dir->dir_cursor = nullptr;
}

namespace korvi::smbc {

struct smbc_dir_entry *dir_entry_find(struct dir_entry_node *list, off_t offset) noexcept
{
	// Positions are entry addresses: compared, never followed.
	for (struct dir_entry_node *n = list; n != nullptr; n = n->next) {
		if (n->entry != nullptr && reinterpret_cast<intptr_t>(n->entry) == offset)
			return n->entry;
	}
	return nullptr;
}

void dir_entry_export(SMBCCTX *context, struct smbc_dir_entry *dest, const struct smbc_dir_entry *src,
                      int max_namebuf_len) noexcept
{
	KORVI_ASSERT(max_namebuf_len >= 2);
	size_t room = size_t(max_namebuf_len);
	dest->entry_type = src->entry_type;
	if (context->urlencode_readdir_entries == 0) {
		if (src->entry_length - name_offset <= room) {
			memcpy(dest, src, src->entry_length);
			dest->comment = dest->name + dest->name_length + 1;
			return;
		}
		// Too long for the buffer: name first, then what fits of the comment.
		// put_texts returns at most the header and room, an int's worth.
		size_t n = put_texts(dest, src->name, src->name_length, src->comment, src->comment_length, room);
		KORVI_BOUND(n <= UINT32_MAX);
		dest->entry_length = uint32_t(n);
		return;
	}
	// One byte stays back for the comment's terminator.
	smbc_urlencode(dest->name, src->name, max_namebuf_len - 1);
	size_t name_len = strlen(dest->name);
	// put_texts returns at most the header and room, an int's worth.
	size_t n = put_texts(dest, dest->name, name_len, src->comment, src->comment_length, room);
	KORVI_BOUND(n <= UINT32_MAX);
	dest->entry_length = uint32_t(n);
}

} // namespace korvi::smbc
