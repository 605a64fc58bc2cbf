// kx3 hooks installed by later areas.
#pragma once

#include <cstdint>

namespace korvi::param {

void set_usershare_delete_hook(bool (*fn)(const char *));

// This node's cluster number for %V; the messaging area installs its
// get_my_vnn. Until then: 0xFFFFFFFF, the number of a node in no cluster.
void set_my_vnn_hook(uint32_t (*fn)());
uint32_t my_vnn();

} // namespace korvi::param
