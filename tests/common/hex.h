// Lower-case hex text of byte strings, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvi::test {

inline std::string hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	s.reserve(n * 2);
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

inline std::string hex(const std::vector<uint8_t> &b)
{
	return hex(b.data(), b.size());
}

// Pairs of hex digits; a trailing odd digit is ignored.
inline std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> out;
	out.reserve(s.size() / 2);
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
	return out;
}

} // namespace korvi::test
