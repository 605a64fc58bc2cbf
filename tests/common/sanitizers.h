// Which sanitizer a test binary runs under. gcc names it with a macro of
// its own, clang only through __has_feature: a test that checks one of the
// two alone runs its sanitizer-only path in one tree and not the other.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KORVI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVI_TEST_ASAN 1
#endif
#endif
#ifndef KORVI_TEST_ASAN
#define KORVI_TEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define KORVI_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVI_TEST_TSAN 1
#endif
#endif
#ifndef KORVI_TEST_TSAN
#define KORVI_TEST_TSAN 0
#endif
