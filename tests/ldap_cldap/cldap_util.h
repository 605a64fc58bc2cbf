// Byte packing for netlogon responses laid out by hand, field by field as
// the directory protocol documents them, so that the tests never lean on
// our own marshalling to make their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::test::cldap {

using B = std::vector<uint8_t>;

struct packer {
	B b;
	packer &u8(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	packer &u16(uint16_t v)
	{
		b.push_back((uint8_t)v);
		b.push_back((uint8_t)(v >> 8));
		return *this;
	}
	packer &u32(uint32_t v)
	{
		u16((uint16_t)v);
		return u16((uint16_t)(v >> 16));
	}
	packer &raw(const B &v)
	{
		b.insert(b.end(), v.begin(), v.end());
		return *this;
	}
	// NUL-terminated UTF-16LE (ASCII input).
	packer &utf16z(const std::string &s)
	{
		for (char c : s)
			u16((uint8_t)c);
		return u16(0);
	}
	// An uncompressed RFC 1035 name; "" is the root (one zero byte).
	packer &label(const std::string &s)
	{
		size_t start = 0;
		while (start < s.size()) {
			size_t dot = s.find('.', start);
			if (dot == std::string::npos)
				dot = s.size();
			u8((uint8_t)(dot - start));
			for (size_t i = start; i < dot; i++)
				u8((uint8_t)s[i]);
			start = dot + 1;
		}
		return u8(0);
	}
	// A compression pointer to an earlier name.
	packer &pointer(uint16_t offset)
	{
		u8((uint8_t)(0xC0 | (offset >> 8)));
		return u8((uint8_t)offset);
	}
	packer &tail(uint32_t nt_version)
	{
		u32(nt_version);
		u16(0xFFFF);
		return u16(0xFFFF);
	}
};

// The GUID 01020304-0506-0708-090a-0b0c0d0e0f10 on the wire.
inline B guid_bytes()
{
	return {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
}

// A SAM logon extended response (opcode 23) for KORVI.TEST from DC1 at
// 192.168.1.2. with_ip and with_site say whether the address and the next
// closest site travel; nt_version is what the tail claims.
inline B ex_response(uint32_t nt_version, bool with_ip, bool with_site)
{
	packer p;
	p.u16(23).u16(0).u32(0x000003FD).raw(guid_bytes());
	p.label("korvi.test"); // forest, at offset 24
	p.pointer(24);         // DNS domain
	p.label("dc1.korvi.test");
	p.label("KORVI").label("DC1").label("").label("Default-First-Site-Name").label("Default-First-Site-Name");
	if (with_ip) {
		p.u8(16).u16(2).u16(0).raw({192, 168, 1, 2}).raw(B(8, 0));
	}
	if (with_site)
		p.label("Other-Site");
	return p.tail(nt_version).b;
}

// A version 5 response (opcode 19): UTF-16 names, GUIDs, DNS names, the
// address in network order, the server flags.
inline B nt5_response(uint32_t nt_version)
{
	packer p;
	p.u16(19).utf16z("\\\\DC1").utf16z("").utf16z("KORVI").raw(guid_bytes()).raw(B(16, 0));
	p.label("korvi.test").label("korvi.test").label("dc1.korvi.test");
	p.raw({192, 168, 1, 2}).u32(0x000003FD);
	return p.tail(nt_version).b;
}

// A version 1 response (opcode 19, UTF-16 names only).
inline B nt4_response()
{
	packer p;
	p.u16(19).utf16z("\\\\DC1").utf16z("").utf16z("KORVI");
	return p.tail(1).b;
}

} // namespace korvi::test::cldap
