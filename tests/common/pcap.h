// A pcap file of TCP payloads for tshark to dissect: each payload becomes
// one Ethernet/IPv4/TCP frame between two fixed endpoints, with sequence
// numbers that let tshark reassemble each direction (header-only).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvi::test {

// Builds the whole capture in memory: the constructor puts the file header into out_, add appends
// one record per call, and write copies the buffer to disk. File and record headers are
// little-endian, while each frame is built big-endian in a buffer of its own, since its length
// must come before it. Each side's sequence number is also the other side's acknowledgement, so
// payloads go in the order they were exchanged.
class pcap_writer {
public:
	pcap_writer(uint16_t client_port, uint16_t server_port) : cport_(client_port), sport_(server_port)
	{
		put32(0xa1b2c3d4);
		put16(2);
		put16(4);
		put32(0);
		put32(0);
		put32(65535);
		put32(1); // Ethernet
	}

	// from_client: direction of the segment
	void add(bool from_client, const std::string &payload)
	{
		std::vector<uint8_t> f;
		auto b = [&](uint8_t v) { f.push_back(v); };
		auto be16 = [&](uint16_t v) { b(v >> 8), b(v & 0xff); };
		auto be32 = [&](uint32_t v) { be16(v >> 16), be16(v & 0xffff); };
		for (int i = 0; i < 6; i++) {
			b(from_client ? 0x02 : 0x04);
		}
		for (int i = 0; i < 6; i++) {
			b(from_client ? 0x04 : 0x02);
		}
		be16(0x0800);
		size_t ip_len = 20 + 20 + payload.size();
		b(0x45), b(0), be16((uint16_t)ip_len), be16(0), be16(0x4000), b(64), b(6), be16(0);
		uint32_t cip = 0x7f000001, sip = 0x7f000002;
		be32(from_client ? cip : sip);
		be32(from_client ? sip : cip);
		// seq is a reference, so the advance below lasts into the next call; ack is a copy of the
		// other side's count. After a 10-byte client payload sent at 1000, the reply carries seq
		// 5000 and ack 1010.
		uint32_t &seq = from_client ? cseq_ : sseq_;
		uint32_t ack = from_client ? sseq_ : cseq_;
		be16(from_client ? cport_ : sport_);
		be16(from_client ? sport_ : cport_);
		be32(seq), be32(ack);
		b(0x50), b(0x18), be16(65535), be16(0), be16(0);
		seq += (uint32_t)payload.size();
		f.insert(f.end(), payload.begin(), payload.end());
		put32(++time_);
		put32(0);
		put32((uint32_t)f.size());
		put32((uint32_t)f.size());
		out_.insert(out_.end(), f.begin(), f.end());
	}

	bool write(const std::string &path) const
	{
		FILE *fp = fopen(path.c_str(), "wb");
		if (fp == nullptr) {
			return false;
		}
		bool ok = fwrite(out_.data(), 1, out_.size(), fp) == out_.size();
		// fclose comes first so that the file is closed even after a short fwrite; an error in its
		// final flush also gives false.
		return fclose(fp) == 0 && ok;
	}

private:
	void put16(uint16_t v) { out_.push_back(v & 0xff), out_.push_back(v >> 8); }
	void put32(uint32_t v) { put16(v & 0xffff), put16(v >> 16); }

	std::vector<uint8_t> out_;
	uint16_t cport_, sport_;
	uint32_t cseq_ = 1000, sseq_ = 5000, time_ = 1700000000;
};

} // namespace korvi::test
