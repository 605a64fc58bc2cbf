// DOS attribute letters, UNIX-extensions permission and type mappings and
// the range check of received buffers.

#include "os/narrow.h"
#include <korvi/smb_util.h>

#include <sys/stat.h>

#include <cstring>

namespace {

// Pairs one attribute bit with its letter.
struct attr_letter {
	uint32_t bit;
	char letter;
};

// The order in which the letters are written.
constexpr attr_letter attr_letters[] = {
        {0x0008, 'V'}, {0x0010, 'D'}, {0x0020, 'A'}, {0x0002, 'H'}, {0x0004, 'S'},
        {0x0080, 'N'}, {0x0001, 'R'}, {0x0040, 'd'}, {0x0100, 't'}, {0x0200, 's'},
        {0x0400, 'r'}, {0x0800, 'c'}, {0x1000, 'o'}, {0x2000, 'n'}, {0x4000, 'e'},
};

// Pairs a permission bit on the wire with the platform's own, so nothing relies on the two having
// equal values.
struct perm_bit {
	uint32_t wire;
	mode_t local;
};

constexpr perm_bit perm_bits[] = {
        {0001, S_IXOTH}, {0002, S_IWOTH}, {0004, S_IROTH}, {0010, S_IXGRP},  {0020, S_IWGRP},  {0040, S_IRGRP},
        {0100, S_IXUSR}, {0200, S_IWUSR}, {0400, S_IRUSR}, {01000, S_ISVTX}, {02000, S_ISGID}, {04000, S_ISUID},
};

} // namespace

char *attrib_string(HPOOL_CTX *mem_ctx, uint32_t attrib) noexcept
{
	char buf[16];
	size_t n = 0;
	// The table's order decides, not the bit values: 0x0021 gives "AR". Bits without an entry are
	// ignored.
	for (const attr_letter &a : attr_letters) {
		if (attrib & a.bit)
			buf[n++] = a.letter;
	}
	// All 15 letters and the terminator exactly fill the 16 bytes.
	KORVI_BOUND(n < sizeof(buf));
	buf[n] = '\0';
	char *s = static_cast<char *>(hpool_size(mem_ctx, 16));
	if (s == nullptr)
		return nullptr;
	memcpy(s, buf, n + 1);
	hpool_set_name(s, "%s", s);
	return s;
}

uint32_t unix_perms_to_wire(mode_t perms) noexcept
{
	uint32_t wire = 0;
	for (const perm_bit &p : perm_bits) {
		if (perms & p.local)
			wire |= p.wire;
	}
	return wire;
}

mode_t wire_perms_to_unix(uint32_t perms) noexcept
{
	mode_t local = 0;
	// Bits that the table does not know are dropped.
	for (const perm_bit &p : perm_bits) {
		if (perms & p.wire)
			local |= p.local;
	}
	return local;
}

mode_t unix_filetype_from_wire(uint32_t wire_type) noexcept
{
	switch (wire_type) {
	case 0:
		return S_IFREG;
	case 1:
		return S_IFDIR;
	case 2:
		return S_IFLNK;
	case 3:
		return S_IFCHR;
	case 4:
		return S_IFBLK;
	case 5:
		return S_IFIFO;
	case 6:
		return S_IFSOCK;
	default:
		// Zero is none of the file types above, so callers can tell an unknown type by it.
		return 0;
	}
}

bool smb_buffer_oob(uint32_t bufsize, uint32_t offset, uint32_t length) noexcept
{
	// Summed in 64 bits: offset 0xFFFFFFFF with length 2 gives 0x100000001, where 32 bits would
	// wrap to 1 and pass. Ending exactly at bufsize is allowed.
	const uint64_t end = (uint64_t)offset + length;
	return offset > bufsize || end > bufsize;
}
