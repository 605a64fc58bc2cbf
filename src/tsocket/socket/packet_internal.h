// What the packet framing tells its tests.
#ifndef KORVI_TSOCKET_SOCKET_PACKET_INTERNAL_H
#define KORVI_TSOCKET_SOCKET_PACKET_INTERNAL_H

#include <cstdint>

struct packet_context;

namespace korvi::tsocket {

// The bytes the context has copied while handing out the packets it read:
// packets copied out of a buffer that holds more, and unread bytes moved to
// the front of the buffer before a read.
uint64_t packet_bytes_copied(const struct packet_context *pc) noexcept;

} // namespace korvi::tsocket

#endif
