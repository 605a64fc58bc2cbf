// Event records laid out as the published file format has them, built here
// byte by byte rather than by our push: after the 56-byte fixed part the
// source and computer names, the SID on a 4-byte boundary, the strings
// right after it, the data after them, then zero bytes up to the closing
// length on a 4-byte boundary (none where the data ends on one). Our push
// differs in the two places a reader that walks the parts trips over: it
// puts the SID right after the names and always writes a pad byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace evt_test {

struct published_record {
	uint32_t number = 1;
	uint32_t generated = 1700000000;
	uint32_t written = 1700000100;
	uint32_t event_id = 0;
	uint16_t type = 4;
	uint16_t category = 0;
	std::string source;
	std::string computer;
	std::vector<uint8_t> sid; // its wire form; empty for none
	std::vector<std::string> strings;
	std::vector<uint8_t> data;
};

// Where the parts landed, for tests that move them.
struct published_offsets {
	uint32_t sid = 0, strings = 0, data = 0, length = 0;
};

inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b[at + i] = (uint8_t)(v >> (8 * i));
	}
}

inline void append_utf16(std::vector<uint8_t> &b, const std::string &s)
{
	for (unsigned char c : s) {
		b.push_back(c);
		b.push_back(0);
	}
	b.push_back(0);
	b.push_back(0);
}

inline std::vector<uint8_t> lay_out(const published_record &r, published_offsets *where = nullptr)
{
	std::vector<uint8_t> b(56, 0);
	b[4] = 'L';
	b[5] = 'f';
	b[6] = 'L';
	b[7] = 'e';
	put32(b, 8, r.number);
	put32(b, 12, r.generated);
	put32(b, 16, r.written);
	put32(b, 20, r.event_id);
	b[24] = (uint8_t)r.type;
	b[25] = (uint8_t)(r.type >> 8);
	b[26] = (uint8_t)r.strings.size();
	b[27] = (uint8_t)(r.strings.size() >> 8);
	b[28] = (uint8_t)r.category;
	b[29] = (uint8_t)(r.category >> 8);
	append_utf16(b, r.source);
	append_utf16(b, r.computer);
	while (b.size() % 4 != 0) {
		b.push_back(0);
	}
	published_offsets o;
	o.sid = (uint32_t)b.size();
	b.insert(b.end(), r.sid.begin(), r.sid.end());
	o.strings = (uint32_t)b.size();
	for (const std::string &s : r.strings) {
		append_utf16(b, s);
	}
	o.data = (uint32_t)b.size();
	b.insert(b.end(), r.data.begin(), r.data.end());
	while (b.size() % 4 != 0) {
		b.push_back(0);
	}
	o.length = (uint32_t)b.size() + 4;
	b.resize(o.length);
	put32(b, 0, o.length);
	put32(b, 36, o.strings);
	put32(b, 40, (uint32_t)r.sid.size());
	put32(b, 44, o.sid);
	put32(b, 48, (uint32_t)r.data.size());
	put32(b, 52, o.data);
	put32(b, o.length - 4, o.length);
	if (where != nullptr) {
		*where = o;
	}
	return b;
}

// A file of the records: the 48-byte header, the records, the EOF record.
inline std::vector<uint8_t> published_file(const std::vector<std::vector<uint8_t>> &records, uint32_t oldest)
{
	std::vector<uint8_t> f(48, 0);
	uint32_t end = 48;
	for (const auto &r : records) {
		f.insert(f.end(), r.begin(), r.end());
		end += (uint32_t)r.size();
	}
	const uint32_t current = oldest + (uint32_t)records.size();
	const uint32_t hdr[12] = {48, 0x654c664c, 1, 1, 48, end, current, oldest, 0x10000, 0, 0, 48};
	for (int i = 0; i < 12; i++) {
		put32(f, 4 * i, hdr[i]);
	}
	std::vector<uint8_t> eof(40, 0);
	const uint32_t e[10] = {40, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 48, end, current, oldest, 40};
	for (int i = 0; i < 10; i++) {
		put32(eof, 4 * i, e[i]);
	}
	f.insert(f.end(), eof.begin(), eof.end());
	return f;
}

} // namespace evt_test
