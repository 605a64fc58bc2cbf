// The interface list built from given "interfaces" entries and a given
// probe, so that the rules can run without the configuration or the
// machine's own interfaces.
#ifndef KORVI_TSOCKET_SOCKET_INTERFACE_H
#define KORVI_TSOCKET_SOCKET_INTERFACE_H

#include <korvi/socket.h>

namespace korvi::tsocket {

// probed may be modified while the call runs and is restored.
void build_interface_list(HPOOL_CTX *mem_ctx, const char *const *interfaces, bool enable_ipv6, iface_struct *probed,
                          int total, interface **local_interfaces);

} // namespace korvi::tsocket

#endif
