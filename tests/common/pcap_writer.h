// Hand-made captures for tshark to dissect: little- and big-endian byte
// appenders and a pcap of Ethernet/IPv4/TCP frames whose two directions
// keep their own sequence numbers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/tmp_path.h"

namespace korvi::test::pcapw {

// Collects frames in memory and dumps them as one capture into a new temporary file. The put
// helpers write the little-endian pcap headers and be16 the network-order fields inside a frame.
// add puts a length header before an SMB2 message and hands it to add_tcp, which builds the frame,
// advances the sender's sequence number and stores the result in frames_. write then gives each
// stored frame a record header, in the order of the calls.
inline void put16(std::vector<uint8_t> &b, uint16_t v)
{
	b.push_back((uint8_t)v);
	b.push_back((uint8_t)(v >> 8));
}
inline void put32(std::vector<uint8_t> &b, uint32_t v)
{
	put16(b, (uint16_t)v);
	put16(b, (uint16_t)(v >> 16));
}
inline void put64(std::vector<uint8_t> &b, uint64_t v)
{
	put32(b, (uint32_t)v);
	put32(b, (uint32_t)(v >> 32));
}
inline void be16(std::vector<uint8_t> &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

// A pcap of Ethernet/IPv4/TCP frames; each direction of a connection
// keeps its own sequence numbers so that tshark sees one clean stream.
class Pcap {
public:
	// One SMB2 message behind its NetBIOS session header, to port 445.
	void add(const std::vector<uint8_t> &smb2, uint16_t client_port, bool reply)
	{
		// A zero type byte, then the length as 24 bits big-endian: a message of 300 bytes gives 0,
		// 0, 1, 44.
		std::vector<uint8_t> nb = {0, (uint8_t)(smb2.size() >> 16), (uint8_t)(smb2.size() >> 8),
		                           (uint8_t)smb2.size()};
		nb.insert(nb.end(), smb2.begin(), smb2.end());
		add_tcp(nb, client_port, 445, reply);
	}

	void add_tcp(const std::vector<uint8_t> &payload, uint16_t client_port, uint16_t server_port, bool reply)
	{
		std::vector<uint8_t> f(12, 0x02);
		be16(f, 0x0800);
		std::vector<uint8_t> ip = {0x45, 0};
		be16(ip, (uint16_t)(20 + 20 + payload.size()));
		be16(ip, 1);
		be16(ip, 0x4000);
		ip.push_back(64);
		ip.push_back(6);
		be16(ip, 0);
		std::vector<uint8_t> a = {127, 0, 0, 1}, c = {127, 0, 0, 2};
		// The two endpoints swap places with reply, as the ports do below.
		ip.insert(ip.end(), reply ? a.begin() : c.begin(), reply ? a.end() : c.end());
		ip.insert(ip.end(), reply ? c.begin() : a.begin(), reply ? c.end() : a.end());
		// Bytes 10 and 11 are still zero while the header is summed, as the IPv4 checksum
		// requires. For a 100-byte payload the ten words add up to 0x1C396, the carry folds in to
		// 0xC397, and the complement 0x3C68 is stored.
		uint32_t sum = 0;
		for (size_t i = 0; i < 20; i += 2) {
			sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
		}
		sum = (sum & 0xFFFF) + (sum >> 16);
		ip[10] = (uint8_t)(~sum >> 8);
		ip[11] = (uint8_t)~sum;
		// Both directions use the same key, so a reply must pass client_port and server_port in
		// the same places as the request. Ports 40000 and 445 give 0x9C4001BD.
		uint32_t key = (uint32_t)client_port << 16 | server_port;
		uint32_t &mine = reply ? server_seq_[key] : client_seq_[key];
		uint32_t &theirs = reply ? client_seq_[key] : server_seq_[key];
		// A new map entry starts at zero, which marks a connection not seen yet; the client then
		// starts at 1000 and the server at 5000, whichever speaks first.
		if (mine == 0) {
			mine = reply ? 5000 : 1000;
		}
		if (theirs == 0) {
			theirs = reply ? 1000 : 5000;
		}
		std::vector<uint8_t> tcp;
		be16(tcp, reply ? server_port : client_port);
		be16(tcp, reply ? client_port : server_port);
		be16(tcp, (uint16_t)(mine >> 16));
		be16(tcp, (uint16_t)mine);
		be16(tcp, (uint16_t)(theirs >> 16));
		be16(tcp, (uint16_t)theirs);
		tcp.push_back(0x50);
		tcp.push_back(0x18);
		be16(tcp, 65535);
		be16(tcp, 0);
		be16(tcp, 0);
		// Advanced only after the header has taken the old value; the other direction's next frame
		// acknowledges the new one.
		mine += (uint32_t)payload.size();
		f.insert(f.end(), ip.begin(), ip.end());
		f.insert(f.end(), tcp.begin(), tcp.end());
		f.insert(f.end(), payload.begin(), payload.end());
		frames_.push_back(f);
	}

	std::string write()
	{
		std::string path_buf = korvi::test::tmp_template("korvi_pcap_");
		// mkstemp fills in the template in place, so it needs the writable buffer. The file stays
		// on disk for the caller to remove.
		char *path = path_buf.data();
		int fd = mkstemp(path);
		EXPECT_GE(fd, 0);
		std::vector<uint8_t> out;
		put32(out, 0xA1B2C3D4);
		put16(out, 2);
		put16(out, 4);
		put32(out, 0);
		put32(out, 0);
		put32(out, 65535);
		put32(out, 1);
		uint32_t t = 1;
		for (const std::vector<uint8_t> &f : frames_) {
			put32(out, t++);
			put32(out, 0);
			put32(out, (uint32_t)f.size());
			put32(out, (uint32_t)f.size());
			out.insert(out.end(), f.begin(), f.end());
		}
		EXPECT_EQ(::write(fd, out.data(), out.size()), (ssize_t)out.size());
		close(fd);
		return path;
	}

private:
	std::vector<std::vector<uint8_t>> frames_;
	std::map<uint32_t, uint32_t> client_seq_, server_seq_;
};

} // namespace korvi::test::pcapw
