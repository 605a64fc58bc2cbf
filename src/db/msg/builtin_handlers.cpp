// Handlers every messaging context answers besides ping and the debug
// levels.
#include "db/msg/messaging_internal.h"

namespace korvi::msg {

void register_builtin_handlers(struct messaging_context *) {}

} // namespace korvi::msg
