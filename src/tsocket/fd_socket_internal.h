// Test access to the outgoing connect: an observer told of every connect
// attempt with the wait it is given, in microseconds.
#ifndef KORVI_TSOCKET_FD_SOCKET_INTERNAL_H
#define KORVI_TSOCKET_FD_SOCKET_INTERNAL_H

namespace korvi::tsocket {

using connect_attempt_observer = void (*)(int attempt_wait_us);
void set_connect_attempt_observer(connect_attempt_observer observer) noexcept;

} // namespace korvi::tsocket

#endif
