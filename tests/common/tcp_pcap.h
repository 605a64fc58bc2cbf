// A minimal pcap writer for handing frames to tshark: each payload goes
// out as one TCP segment between two fixed IPv4 endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::test {

// Writes path with Ethernet/IPv4/TCP frames carrying the payloads in
// order (cut into segments of at most 1460 bytes), from
// 10.0.0.1:<src_port> to 10.0.0.2:<dst_port>, sequence numbers running on.
void write_tcp_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &payloads, uint16_t src_port,
                    uint16_t dst_port);

// Whether tshark can be run here.
bool have_tshark();

} // namespace korvi::test
