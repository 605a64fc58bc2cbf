// Byte builders for listing, stream, quota and referral records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::clilist::test {

using bytes = std::vector<uint8_t>;

// Little-endian store, low byte first: 0x0104 becomes 04 01. The put helpers index without growing
// or checking the vector, so the caller must size it to cover the whole field first; put32 and
// put64 build on this one and share the rule.
inline void put16(bytes &b, size_t ofs, uint16_t v)
{
	b[ofs] = uint8_t(v);
	b[ofs + 1] = uint8_t(v >> 8);
}
inline void put32(bytes &b, size_t ofs, uint32_t v)
{
	put16(b, ofs, uint16_t(v));
	put16(b, ofs + 2, uint16_t(v >> 16));
}
inline void put64(bytes &b, size_t ofs, uint64_t v)
{
	put32(b, ofs, uint32_t(v));
	put32(b, ofs + 4, uint32_t(v >> 32));
}
// Widens each char with a zero high byte, which is right for ASCII names only. No terminator is
// added; a caller that needs one appends two zero bytes itself.
inline bytes utf16(const std::string &s)
{
	bytes b;
	for (char c : s) {
		b.push_back(uint8_t(c));
		b.push_back(0);
	}
	return b;
}
inline void append(bytes &b, const bytes &more)
{
	b.insert(b.end(), more.begin(), more.end());
}

// 100 ns units since 1601 of a time in seconds since 1970.
inline uint64_t nttime(uint64_t unix_secs)
{
	// 1700000000 gives 13344473600 seconds since 1601, stored as 133444736000000000.
	return (unix_secs + 11644473600ull) * 10000000ull;
}

// A FileIdBothDirectoryInformation (SMB2) or FileBothDirectoryInformation
// (TRANS2 level 0x104, name at 94) entry.
inline bytes dir_entry(bool smb2, const std::string &name, const std::string &short_name, uint32_t attr, uint64_t size,
                       uint32_t next = 0, uint64_t mtime = 1700000000)
{
	// The short name field takes bytes 70 to 93, so the TRANS2 name follows at 94; the SMB2 form
	// first has two bytes of padding and an 8-byte file id.
	size_t name_ofs = smb2 ? 104 : 94;
	bytes n = utf16(name);
	bytes e(name_ofs + n.size(), 0);
	put32(e, 0, next);
	// Access, write and change times lie ten seconds apart, so a parser that mixes them up fails a
	// comparison.
	put64(e, 16, nttime(mtime - 10));
	put64(e, 24, nttime(mtime));
	put64(e, 32, nttime(mtime + 10));
	put64(e, 40, size);
	put32(e, 56, attr);
	put32(e, 60, uint32_t(n.size()));
	bytes s = utf16(short_name);
	// The length byte gives the full size while the copy below ends at 24 bytes, which a
	// 12-character 8.3 name such as REPORT~1.TXT fills exactly.
	e[68] = uint8_t(s.size());
	for (size_t i = 0; i < s.size() && i < 24; i++)
		e[70 + i] = s[i];
	for (size_t i = 0; i < n.size(); i++)
		e[name_ofs + i] = n[i];
	return e;
}

// Entries chained by their next-entry offsets, padded to 8 bytes.
inline bytes chain(std::vector<bytes> entries)
{
	bytes out;
	for (size_t i = 0; i < entries.size(); i++) {
		bytes &e = entries[i];
		if (i + 1 < entries.size()) {
			// Padding comes before the offset is written, so the offset counts it: a 102-byte
			// entry grows to 104 and stores 104. The last entry gets no padding and keeps the
			// offset it was built with.
			while (e.size() % 8)
				e.push_back(0);
			put32(e, 0, uint32_t(e.size()));
		}
		append(out, e);
	}
	return out;
}

// A FileStreamInformation entry.
inline bytes stream_entry(const std::string &name, uint64_t size, uint32_t next)
{
	bytes n = utf16(name);
	bytes e(24, 0);
	put32(e, 0, next);
	put32(e, 4, uint32_t(n.size()));
	put64(e, 8, size);
	// Allocation size differs from size, so reading one field for the other shows.
	put64(e, 16, size + 4096);
	append(e, n);
	return e;
}

// A user quota record for S-1-5-21-1-2-3-<rid>.
inline bytes quota_record(uint32_t next, uint32_t rid, uint64_t used, uint64_t soft, uint64_t hard)
{
	// Eight header bytes and five 4-byte sub-authorities make 28; the last one, at 24, is replaced
	// by rid.
	bytes sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
	put32(sid, 24, rid);
	bytes r(40, 0);
	put32(r, 0, next);
	put32(r, 4, uint32_t(sid.size()));
	put64(r, 16, used);
	put64(r, 24, soft);
	put64(r, 32, hard);
	append(r, sid);
	return r;
}

// A version-3 referral reply: header, the entries (34 bytes each) and
// their target paths behind them.
inline bytes referral_reply(uint16_t consumed, const std::vector<std::string> &targets, uint16_t announced,
                            uint16_t version = 3)
{
	bytes r(8, 0);
	put16(r, 0, consumed);
	// The announced count is independent of the targets given, so a reply can claim more entries
	// than it carries.
	put16(r, 2, announced);
	const size_t entry_size = 34;
	size_t strings = 8 + targets.size() * entry_size;
	bytes names;
	for (size_t i = 0; i < targets.size(); i++) {
		bytes e(entry_size, 0);
		put16(e, 0, version);
		put16(e, 2, uint16_t(entry_size));
		put16(e, 8, 300);
		put16(e, 10, 1);
		size_t entry_start = 8 + i * entry_size;
		// The offset counts from the entry's own start. With two 12-byte strings the string area
		// begins at 76: entry 0 at 8 stores 68, entry 1 at 42 stores 76 + 12 - 42 = 46.
		put16(e, 16, uint16_t(strings + names.size() - entry_start));
		append(r, e);
		append(names, utf16(targets[i]));
		names.push_back(0);
		names.push_back(0);
	}
	append(r, names);
	return r;
}

} // namespace korvi::clilist::test
