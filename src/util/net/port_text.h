// The port of a "host:port" text a user gave (a URL, a server list, a
// binding): plain decimal digits naming a port. A number cut to 16 bits,
// or a default put in for a number out of range, would reach another
// service than the one named, so anything else is refused.
#pragma once

#include <cstdint>

namespace korvi::util {

// Whether text is digits only (no sign, blank or other byte) of a value in
// 1..65535 (0..65535 with zero_ok); *port is set only when it is.
bool parse_port_text(const char *text, bool zero_ok, uint16_t *port) noexcept;

} // namespace korvi::util
