// A pcap file of UDP datagrams for tshark: each payload becomes one
// Ethernet/IPv4/UDP frame between 10.0.0.1 and 10.0.0.2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nbt_test {

class udp_pcap {
public:
	udp_pcap()
	{
		put32(0xa1b2c3d4);
		put16(2);
		put16(4);
		put32(0);
		put32(0);
		put32(65535);
		put32(1);
	}

	void add(uint16_t sport, uint16_t dport, const std::vector<uint8_t> &payload)
	{
		std::vector<uint8_t> f;
		auto b = [&](uint8_t v) { f.push_back(v); };
		auto be16 = [&](uint16_t v) { b(v >> 8), b(v & 0xff); };
		for (int i = 0; i < 12; i++) {
			b(i < 6 ? 0x02 : 0x04);
		}
		be16(0x0800);
		be16(0x4500);
		be16((uint16_t)(20 + 8 + payload.size()));
		be16(0), be16(0), b(64), b(17), be16(0);
		for (uint8_t a : {10, 0, 0, 1, 10, 0, 0, 2}) {
			b(a);
		}
		be16(sport), be16(dport), be16((uint16_t)(8 + payload.size())), be16(0);
		f.insert(f.end(), payload.begin(), payload.end());
		put32(++n_), put32(0), put32((uint32_t)f.size()), put32((uint32_t)f.size());
		out_.insert(out_.end(), f.begin(), f.end());
	}

	bool write(const std::string &path) const
	{
		FILE *fp = fopen(path.c_str(), "wb");
		if (fp == nullptr) {
			return false;
		}
		bool ok = fwrite(out_.data(), 1, out_.size(), fp) == out_.size();
		return fclose(fp) == 0 && ok;
	}

private:
	void put16(uint16_t v) { out_.insert(out_.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); }
	void put32(uint32_t v) { put16((uint16_t)v), put16((uint16_t)(v >> 16)); }
	std::vector<uint8_t> out_;
	uint32_t n_ = 0;
};

} // namespace nbt_test
