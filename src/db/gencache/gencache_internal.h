// Internals of the timed cache that tests and the re-initialisation after
// fork reach.
#pragma once

namespace korvi::gencache {

// Closes both cache files and forgets the per-process state, so that the
// next call opens them again (under the directories configured by then).
void close_files() noexcept;

} // namespace korvi::gencache
