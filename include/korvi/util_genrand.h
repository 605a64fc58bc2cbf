/* The library's one source of random bytes and the generators built on it:
 * random numbers, strings over fixed alphabets, passwords that pass a
 * quality rule, and sets of distinct short strings.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_GENRAND_H
#define KORVI_UTIL_GENRAND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <korvi/export.h>

KORVI_BEGIN_DECLS

/* Fills len bytes of out from the system's random source, whitened; never fails, leaves nothing of its state behind. */
KORVI_EXPORT void generate_random_buffer(uint8_t *out, int len) KORVI_NOEXCEPT;
/* The same; the name marks buffers that hold key material. */
KORVI_EXPORT void generate_secret_buffer(uint8_t *out, int len) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t generate_random(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool check_password_quality(const char *pwd) KORVI_NOEXCEPT;
KORVI_EXPORT char *generate_random_str_list(void *mem_ctx, size_t len, const char *list) KORVI_NOEXCEPT;
KORVI_EXPORT char *generate_random_str(void *mem_ctx, size_t len) KORVI_NOEXCEPT;
/* NULL with errno EINVAL when min > max. */
KORVI_EXPORT char *generate_random_password(void *mem_ctx, size_t min, size_t max) KORVI_NOEXCEPT;
KORVI_EXPORT char **generate_unique_strs(void *mem_ctx, size_t len, uint32_t num) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
