// UTF-8 encoding of one code point, for building test and benchmark texts.
// Header-only: the benchmarks include it too.
#pragma once

#include <cstdint>
#include <string>

namespace korvi::test {

// Appends to a std::string or a byte vector. No checks: surrogates and
// values past 0x10FFFF are encoded as given.
template <typename Out>
void append_utf8(Out &s, uint32_t c)
{
	using Unit = typename Out::value_type;
	if (c < 0x80) {
		s.push_back((Unit)c);
	} else if (c < 0x800) {
		s.push_back((Unit)(0xC0 | (c >> 6)));
		s.push_back((Unit)(0x80 | (c & 0x3F)));
	} else if (c < 0x10000) {
		s.push_back((Unit)(0xE0 | (c >> 12)));
		s.push_back((Unit)(0x80 | ((c >> 6) & 0x3F)));
		s.push_back((Unit)(0x80 | (c & 0x3F)));
	} else {
		s.push_back((Unit)(0xF0 | (c >> 18)));
		s.push_back((Unit)(0x80 | ((c >> 12) & 0x3F)));
		s.push_back((Unit)(0x80 | ((c >> 6) & 0x3F)));
		s.push_back((Unit)(0x80 | (c & 0x3F)));
	}
}

inline std::string utf8_of(uint32_t c)
{
	std::string s;
	append_utf8(s, c);
	return s;
}

} // namespace korvi::test
