// Invariants that carry the design, checked where they are relied on.
//
// KORVI_ASSERT states a cheap invariant (a link, a count, an index);
// KORVI_ASSERT_EXPENSIVE one that walks a structure. Both compile to nothing
// unless the build defines KORVI_ASSERTIONS (every tree but Release, see the
// top-level CMakeLists.txt), and the expensive form also needs
// KORVI_ASSERTIONS_EXPENSIVE. A failed assertion is a bug in korvi, not bad
// input: it reports the place and aborts, so input checks never use these.
#pragma once

namespace korvi {
[[noreturn]] void assert_failed(const char *expr, const char *file, int line, const char *func) noexcept;
#if defined(KORVI_ASSERT_SITES)
void assert_site_reached(const char *file, int line) noexcept;
#endif
}

// A tree built with KORVI_ASSERT_SITES (tools/assert_sites.py, over the
// fuzz targets' seeds) reports each assertion the first time it runs, so
// that the table of sites says which seed reaches which.
#if defined(KORVI_ASSERTIONS) && defined(KORVI_ASSERT_SITES)
#define KORVI_ASSERT(cond)                                                                     \
	((__builtin_is_constant_evaluated() ? (void)0 : korvi::assert_site_reached(__FILE__, __LINE__)), \
	 (cond) ? (void)0 : korvi::assert_failed(#cond, __FILE__, __LINE__, __func__))
#elif defined(KORVI_ASSERTIONS)
#define KORVI_ASSERT(cond) ((cond) ? (void)0 : korvi::assert_failed(#cond, __FILE__, __LINE__, __func__))
#else
#define KORVI_ASSERT(cond) ((void)sizeof(!(cond)))
#endif

#if defined(KORVI_ASSERTIONS) && defined(KORVI_ASSERTIONS_EXPENSIVE)
#define KORVI_ASSERT_EXPENSIVE(cond) KORVI_ASSERT(cond)
#else
#define KORVI_ASSERT_EXPENSIVE(cond) ((void)sizeof(!(cond)))
#endif
