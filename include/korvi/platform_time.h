/* Time conversions of the SMB client layer: NT times on the wire, DOS
 * date/time words shifted by the process-wide server zone offset, absolute
 * intervals (NT stores relative times negated), the process start time and
 * two display forms. None reports an error: unreadable input gives 0.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PLATFORM_TIME_H
#define KORVI_PLATFORM_TIME_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>
#include <korvi/export.h>
#include <korvi/util_time.h>

KORVI_BEGIN_DECLS

/* Unsigned number with a C base prefix; 0 for text that does not parse. */
KORVI_EXPORT NTTIME nttime_from_string(const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t convert_time_t_to_uint32_t(time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT time_t convert_uint32_t_to_time_t(uint32_t u) KORVI_NOEXCEPT;
KORVI_EXPORT bool nt_time_is_zero(const NTTIME *nt) KORVI_NOEXCEPT;
/* False for the largest and the infinite NT time, true otherwise (0 too). */
KORVI_EXPORT bool nt_time_is_set(const NTTIME *nt) KORVI_NOEXCEPT;
/* "YYYYMMDDHHMMSS..." as UTC; 0 unless all six fields are there. */
KORVI_EXPORT time_t generalized_to_unix_time(const char *str) KORVI_NOEXCEPT;

/* Stores and returns get_time_zone(t) (UTC minus local time, seconds). */
KORVI_EXPORT int set_server_zone_offset(time_t t) KORVI_NOEXCEPT;
KORVI_EXPORT int get_server_zone_offset(void) KORVI_NOEXCEPT;
/* Each writes 4 bytes at buf + offset. */
KORVI_EXPORT void srv_put_dos_date(char *buf, int offset, time_t unixdate) KORVI_NOEXCEPT;
KORVI_EXPORT void srv_put_dos_date2(char *buf, int offset, time_t unixdate) KORVI_NOEXCEPT;
KORVI_EXPORT void srv_put_dos_date3(char *buf, int offset, time_t unixdate) KORVI_NOEXCEPT;
KORVI_EXPORT time_t make_unix_date(const void *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t make_unix_date2(const void *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t make_unix_date3(const void *date_ptr, int zone_offset) KORVI_NOEXCEPT;
KORVI_EXPORT time_t srv_make_unix_date(const void *date_ptr) KORVI_NOEXCEPT;
KORVI_EXPORT time_t srv_make_unix_date2(const void *date_ptr) KORVI_NOEXCEPT;
KORVI_EXPORT time_t srv_make_unix_date3(const void *date_ptr) KORVI_NOEXCEPT;
/* Even seconds, no nanoseconds (in place). */
KORVI_EXPORT void dos_filetime_timespec(struct timespec *tsp) KORVI_NOEXCEPT;

/* Resolution codes of round_timespec and put_long_date_timespec. */
enum timestamp_set_resolution {
	TIMESTAMP_SET_SECONDS = 0,
	TIMESTAMP_SET_MSEC = 1,
	TIMESTAMP_SET_NT_OR_BETTER = 2
};
/* In place; an unknown code leaves the value unchanged. */
KORVI_EXPORT void round_timespec(enum timestamp_set_resolution res, struct timespec *ts) KORVI_NOEXCEPT;
/* Writes 8 bytes little-endian at p. */
KORVI_EXPORT void put_long_date_timespec(enum timestamp_set_resolution res, char *p, struct timespec ts) KORVI_NOEXCEPT;
KORVI_EXPORT void put_long_date(char *p, time_t t) KORVI_NOEXCEPT;
/* Reads 8 bytes little-endian at p; all ones gives {-1, 0}. */
KORVI_EXPORT struct timespec interpret_long_date(const char *p) KORVI_NOEXCEPT;

/* A negated NT interval to seconds, rounded; 0 gives 0, infinite and all
 * ones give -1. */
KORVI_EXPORT time_t nt_time_to_unix_abs(const NTTIME *nt) KORVI_NOEXCEPT;
KORVI_EXPORT time_t uint64s_nt_time_to_unix_abs(const uint64_t *src) KORVI_NOEXCEPT;
KORVI_EXPORT void unix_to_nt_time_abs(NTTIME *nt, time_t t) KORVI_NOEXCEPT;

/* Sets the zone offset from now and records the start time once. */
KORVI_EXPORT void TimeInit(void) KORVI_NOEXCEPT;
KORVI_EXPORT void get_process_uptime(struct timeval *ret_time) KORVI_NOEXCEPT;
KORVI_EXPORT void get_startup_time(struct timeval *ret_time) KORVI_NOEXCEPT;

/* The runtime's static asctime buffer (not re-entrant), or the constant
 * "unknown time"; never to be freed. */
KORVI_EXPORT const char *time_to_asc(const time_t t) KORVI_NOEXCEPT;
/* "Now", "Never" (constants) or "%u days, %u hours, %u minutes, %u seconds"
 * on the current stack frame; NULL only when out of memory. */
KORVI_EXPORT const char *display_time(NTTIME nttime) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
