/*
 * Works in two passes: the payloads are first cut into segments, then each segment is wrapped in
 * headers and written as one record. Traffic runs one way only, so a single sequence counter is
 * enough and the acknowledgement stays at 1. Frame fields go big-endian into a vector, while pcap
 * headers go little-endian straight to the file.
 */
#include "common/tcp_pcap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi::test {

namespace {

void put16be(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back((uint8_t)(x >> 8));
	v.push_back((uint8_t)x);
}

void put32be(std::vector<uint8_t> &v, uint32_t x)
{
	put16be(v, (uint16_t)(x >> 16));
	put16be(v, (uint16_t)x);
}

void put32le(FILE *f, uint32_t x)
{
	uint8_t b[4] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)};
	fwrite(b, 1, 4, f);
}

} // namespace

void write_tcp_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &payloads, uint16_t src_port,
                    uint16_t dst_port)
{
	FILE *f = fopen(path.c_str(), "wb");
	// A path that cannot be opened yields no file and no report.
	if (f == nullptr) {
		return;
	}
	// Global header: magic, version 2.4, zone 0, sigfigs 0, snaplen, Ethernet.
	put32le(f, 0xa1b2c3d4);
	uint8_t ver[4] = {2, 0, 4, 0};
	fwrite(ver, 1, 4, f);
	put32le(f, 0);
	put32le(f, 0);
	put32le(f, 262144);
	put32le(f, 1);
	uint32_t seq = 1000;
	uint32_t ts = 1700000000;
	std::vector<std::vector<uint8_t>> segments;
	for (const auto &payload : payloads) {
		// One segment per MSS, as a real sender would cut a large message.
		for (size_t off = 0; off < payload.size() || off == 0; off += 1460) {
			size_t n = payload.size() - off < 1460 ? payload.size() - off : 1460;
			segments.emplace_back(payload.begin() + (long)off, payload.begin() + (long)(off + n));
			if (payload.empty()) {
				break;
			}
		}
	}
	for (const auto &payload : segments) {
		// Ethernet.
		std::vector<uint8_t> frame = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6};
		put16be(frame, 0x0800);
		// IPv4.
		frame.push_back(0x45);
		frame.push_back(0);
		put16be(frame, (uint16_t)(20 + 20 + payload.size()));
		put16be(frame, 1);
		put16be(frame, 0x4000);
		frame.push_back(64);
		frame.push_back(6);
		// The IPv4 checksum is left at zero, as is the TCP one below.
		put16be(frame, 0);
		put32be(frame, 0x0a000001);
		put32be(frame, 0x0a000002);
		// TCP: PSH|ACK, no options.
		put16be(frame, src_port);
		put16be(frame, dst_port);
		put32be(frame, seq);
		put32be(frame, 1);
		frame.push_back(0x50);
		frame.push_back(0x18);
		put16be(frame, 65535);
		put16be(frame, 0);
		put16be(frame, 0);
		frame.insert(frame.end(), payload.begin(), payload.end());
		// Counts data bytes only, so the three segments of a 3000-byte payload start at 1000, 2460
		// and 3920.
		seq += (uint32_t)payload.size();
		// Timestamps are one second apart per segment, not per payload.
		put32le(f, ts++);
		put32le(f, 0);
		put32le(f, (uint32_t)frame.size());
		put32le(f, (uint32_t)frame.size());
		fwrite(frame.data(), 1, frame.size(), f);
	}
	fclose(f);
}

bool have_tshark()
{
	// The shell's own lookup gives the answer through its exit status, without starting tshark.
	return system("command -v tshark >/dev/null 2>&1") == 0;
}

} // namespace korvi::test
