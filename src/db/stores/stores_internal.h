// Internals of the stores that tests and the re-initialisation after fork
// reach.
#pragma once

namespace korvi::stores {

// Closes the share security database; the next call opens it again.
void share_info_db_close() noexcept;
// Closes the language file and forgets the choice of language.
void lang_kvf_reset() noexcept;

} // namespace korvi::stores
