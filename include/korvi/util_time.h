/* Time values: NTTIME, DOS dates, time_t, timeval and timespec conversion,
 * arithmetic, clocks and time strings.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_TIME_H
#define KORVI_UTIL_TIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <korvi/export.h>
#include <korvi/hpool.h>

KORVI_BEGIN_DECLS

/* 100-nanosecond intervals since 1601-01-01 00:00 UTC; 8 bytes
 * little-endian in buffers. 0 and all bits set are null times. */
typedef uint64_t NTTIME;

/* Seconds between 1601-01-01 and 1970-01-01. */
#define TIME_FIXUP_CONSTANT_INT INT64_C(11644473600)
/* The image of the largest time_t. */
#define NTTIME_MAX          UINT64_C(0x7FFFFFFFFFFFFFFF)
#define NTTIME_NULL_ALL_SET UINT64_C(0xFFFFFFFFFFFFFFFF)

/* Caller-provided buffer of timeval_str_buf. */
struct timeval_buf {
	char buf[128];
};

/* The largest time_t. */
KORVI_EXPORT time_t get_time_t_max(void) KORVI_NOEXCEPT;

/* clocks */
KORVI_EXPORT void GetTimeOfDay(struct timeval *tval) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_current(void) KORVI_NOEXCEPT;
KORVI_EXPORT struct timespec timespec_current(void) KORVI_NOEXCEPT;
KORVI_EXPORT int clock_gettime_mono(struct timespec *tp) KORVI_NOEXCEPT;
KORVI_EXPORT time_t time_mono(time_t *t) KORVI_NOEXCEPT;

/* conversions */
KORVI_EXPORT void unix_to_nt_time(NTTIME *nt, time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT struct timespec nt_time_to_unix_timespec(NTTIME nt) KORVI_NOEXCEPT;
KORVI_EXPORT time_t nt_time_to_unix(NTTIME nt) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME unix_timespec_to_nt_time(struct timespec ts) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME timeval_to_nttime(const struct timeval *tv) KORVI_NOEXCEPT;
KORVI_EXPORT void nttime_to_timeval(struct timeval *tv, NTTIME t) KORVI_NOEXCEPT;
KORVI_EXPORT time_t convert_timespec_to_time_t(struct timespec ts) KORVI_NOEXCEPT;
KORVI_EXPORT struct timespec convert_time_t_to_timespec(time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT struct timespec convert_timeval_to_timespec(const struct timeval tv) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval convert_timespec_to_timeval(const struct timespec ts) KORVI_NOEXCEPT;
KORVI_EXPORT void round_timespec_to_sec(struct timespec *ts) KORVI_NOEXCEPT;
KORVI_EXPORT void round_timespec_to_usec(struct timespec *ts) KORVI_NOEXCEPT;
KORVI_EXPORT void push_nttime(uint8_t *base, uint16_t offset, NTTIME t) KORVI_NOEXCEPT;
KORVI_EXPORT NTTIME pull_nttime(const uint8_t *base, uint16_t offset) KORVI_NOEXCEPT;
KORVI_EXPORT bool nt_time_equal(const NTTIME *t1, const NTTIME *t2) KORVI_NOEXCEPT;
KORVI_EXPORT bool null_time(time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT bool null_nttime(NTTIME t) KORVI_NOEXCEPT;
KORVI_EXPORT bool null_timespec(struct timespec ts) KORVI_NOEXCEPT;

/* DOS dates; zone_offset is UTC minus local time in seconds. */
KORVI_EXPORT void interpret_dos_date(uint32_t date, int *year, int *month, int *day, int *hour, int *minute,
                                     int *second) KORVI_NOEXCEPT;
KORVI_EXPORT void push_dos_date(uint8_t *buf, int offset, time_t unixdate, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT void push_dos_date2(uint8_t *buf, int offset, time_t unixdate, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT void push_dos_date3(uint8_t *buf, int offset, time_t unixdate, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t pull_dos_date(const uint8_t *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t pull_dos_date2(const uint8_t *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t pull_dos_date3(const uint8_t *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT int get_time_zone(time_t t) KORVI_NOEXCEPT;

/* timeval and timespec arithmetic */
KORVI_EXPORT struct timeval timeval_zero(void) KORVI_NOEXCEPT;
KORVI_EXPORT bool timeval_is_zero(const struct timeval *tv) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_set(time_t secs, suseconds_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_add(const struct timeval *tv, long secs, uint32_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_sum(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_current_ofs(uint32_t secs, uint32_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_current_ofs_msec(uint32_t msecs) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_current_ofs_usec(uint32_t usecs) KORVI_NOEXCEPT;
KORVI_EXPORT int timeval_compare(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT int timespec_compare(const struct timespec *ts1, const struct timespec *ts2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_min(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_max(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timespec timespec_min(const struct timespec *ts1, const struct timespec *ts2) KORVI_NOEXCEPT;
KORVI_EXPORT struct timeval timeval_until(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT bool timeval_expired(const struct timeval *tv) KORVI_NOEXCEPT;
KORVI_EXPORT double timeval_elapsed2(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT double timeval_elapsed(const struct timeval *tv) KORVI_NOEXCEPT;
KORVI_EXPORT double timespec_elapsed2(const struct timespec *ts1, const struct timespec *ts2) KORVI_NOEXCEPT;
KORVI_EXPORT double timespec_elapsed(const struct timespec *ts) KORVI_NOEXCEPT;
KORVI_EXPORT int64_t usec_time_diff(const struct timeval *tv1, const struct timeval *tv2) KORVI_NOEXCEPT;
KORVI_EXPORT int64_t nsec_time_diff(const struct timespec *ts1, const struct timespec *ts2) KORVI_NOEXCEPT;

/* time strings; results are allocator chunks under mem_ctx */
KORVI_EXPORT char *timestring(HPOOL_CTX *mem_ctx, time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT char *http_timestring(HPOOL_CTX *mem_ctx, time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT const char *nt_time_string(HPOOL_CTX *mem_ctx, NTTIME nt) KORVI_NOEXCEPT;
KORVI_EXPORT const char *timeval_str_buf(const struct timeval *tp, bool rfc3339, bool hires,
                                         struct timeval_buf *dst) KORVI_NOEXCEPT;
KORVI_EXPORT char *timeval_string(HPOOL_CTX *mem_ctx, const struct timeval *tp, bool hires) KORVI_NOEXCEPT;
KORVI_EXPORT char *current_timestring(HPOOL_CTX *mem_ctx, bool hires) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
