// A protocol number read from the configuration or given by a caller, as
// the enumeration negotiation takes.
#pragma once

#include <korvi/platform_general.h>

namespace korvi::smb {

// One that names no protocol becomes PROTOCOL_NONE, which negotiation
// refuses with NT_STATUS_INVALID_PARAMETER_MIX.
constexpr enum protocol_types protocol_of(int v) noexcept
{
	if (v < PROTOCOL_NONE || v > PROTOCOL_SMB3_11)
		return PROTOCOL_NONE;
	return static_cast<enum protocol_types>(v);
}

static_assert(protocol_of(PROTOCOL_SMB3_11) == PROTOCOL_SMB3_11 && protocol_of(14) == PROTOCOL_NONE &&
              protocol_of(-1) == PROTOCOL_NONE);

} // namespace korvi::smb
