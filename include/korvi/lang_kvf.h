/* Message translation: program texts looked up in the user's language. The
 * language (first of LANGUAGE, LC_ALL, LC_LANG, LANG, or given explicitly;
 * letters, digits and "_.@-" only) names a catalogue "<lang>.msg" in the data
 * directory, loaded into "lang_<lang>.kvf" in the lock directory whenever the
 * catalogue is newer. Without a language, catalogue or entry, texts stay
 * untranslated; nothing here throws.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_LANG_KVF_H
#define KORVI_LANG_KVF_H

#include <stdbool.h>

#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Chooses the language (lang NULL: from the environment, once per process;
 * a name switches). False when the catalogue or its database cannot be
 * opened; true with no language chosen. */
KORVI_EXPORT bool lang_kvf_init(const char *lang) KORVI_NOEXCEPT;
/* The translation, to be released with lang_msg_free: a malloc()ed copy
 * while a language is in use (NULL only out of memory), else msgid itself. */
KORVI_EXPORT const char *lang_msg(const char *msgid) KORVI_NOEXCEPT;
KORVI_EXPORT void lang_msg_free(const char *msgstr) KORVI_NOEXCEPT;
/* The language in use (owned by the library), or NULL. */
KORVI_EXPORT const char *lang_kvf_current(void) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
