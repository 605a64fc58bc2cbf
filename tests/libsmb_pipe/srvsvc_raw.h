// The srvsvc interface as a bare table and a NetrShareEnum (level 1) in
// hand-built NDR, for the pipe tests that must not wait for the marshalling
// of that interface.
#pragma once

#include <korvi/ndr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::pipe_test {

inline const struct ndr_interface_table &srvsvc_table()
{
	static const char *const endpoints[] = {"ncacn_np:[\\pipe\\srvsvc]"};
	static const struct ndr_interface_string_array ep = {1, endpoints};
	static const char *const auths[] = {"host"};
	static const struct ndr_interface_string_array as = {1, auths};
	static const struct ndr_interface_table table = {
	        "srvsvc",
	        {{0x4b324fc8, 0x1670, 0x01d3, {0x12, 0x78}, {0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88}}, 3},
	        "Server Service",
	        0,
	        nullptr,
	        &ep,
	        &as};
	return table;
}

inline void put32(std::vector<uint8_t> &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t get32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// NetrShareEnum(server_unc, {level 1, empty container}, 0xFFFFFFFF, &resume 0).
inline std::vector<uint8_t> share_enum_level1_request(const std::string &server_unc)
{
	std::vector<uint8_t> b;
	put32(b, 0x00020000); // server_unc referent
	uint32_t n = uint32_t(server_unc.size() + 1);
	put32(b, n);
	put32(b, 0);
	put32(b, n);
	for (char c : server_unc) {
		b.push_back(uint8_t(c));
		b.push_back(0);
	}
	b.insert(b.end(), {0, 0});
	while (b.size() % 4)
		b.push_back(0);
	put32(b, 1);          // level
	put32(b, 1);          // union switch
	put32(b, 0x00020004); // ctr1 referent
	put32(b, 0);          // ctr1: EntriesRead
	put32(b, 0);          // ctr1: Buffer (none)
	put32(b, 0xFFFFFFFF); // prefered_maximum_length
	put32(b, 0x00020008); // resume_handle referent
	put32(b, 0);
	return b;
}

// The share names of a NetrShareEnum level 1 reply and its WERROR; false
// when the reply does not parse.
inline bool parse_share_enum_level1(const uint8_t *p, size_t len, std::vector<std::string> *names, uint32_t *werr)
{
	size_t o = 0;
	auto need = [&](size_t n) { return o + n <= len; };
	if (!need(16))
		return false;
	uint32_t level = get32(p), sw = get32(p + 4), ctr = get32(p + 8);
	o = 12;
	if (level != 1 || sw != 1 || ctr == 0)
		return false;
	uint32_t count = get32(p + o);
	uint32_t buf_ptr = get32(p + o + 4);
	o += 8;
	if (buf_ptr != 0) {
		if (!need(4) || get32(p + o) != count)
			return false;
		o += 4;
		if (!need(size_t(count) * 12))
			return false;
		std::vector<uint32_t> ptrs;
		for (uint32_t i = 0; i < count; i++) {
			ptrs.push_back(get32(p + o));     // netname
			ptrs.push_back(get32(p + o + 8)); // remark
			o += 12;
		}
		for (size_t k = 0; k < ptrs.size(); k++) {
			if (ptrs[k] == 0)
				continue;
			if (!need(12))
				return false;
			uint32_t actual = get32(p + o + 8);
			o += 12;
			if (!need(size_t(actual) * 2))
				return false;
			std::string s;
			for (uint32_t i = 0; i < actual; i++)
				s.push_back(char(p[o + 2 * i]));
			o += size_t(actual) * 2;
			while (o % 4)
				o++;
			if (k % 2 == 0) { // a name, not a remark
				if (!s.empty() && s.back() == '\0')
					s.pop_back();
				names->push_back(s);
			}
		}
	}
	if (len < 4)
		return false;
	*werr = get32(p + len - 4);
	return true;
}

} // namespace korvi::pipe_test
