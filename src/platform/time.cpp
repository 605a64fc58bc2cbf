// Time conversions of the SMB client layer on top of the base library's
// NT/Unix arithmetic and DOS word packing: the server zone offset, the
// absolute-interval forms and the special NT values.
#include <korvi/platform_time.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/enum_range.h"
#include "os/narrow.h"

namespace {

constexpr NTTIME kNtMax = UINT64_C(0x7FFFFFFFFFFFFFFF);
constexpr NTTIME kNtInfinite = UINT64_C(0x8000000000000000);
constexpr NTTIME kNtAllOnes = ~UINT64_C(0);
constexpr uint64_t kTicksPerSecond = 10000000;

// Plain process-wide values: set before threads start.
int server_zone_offset;
struct timeval start_time_hires;

} // namespace

KORVI_EXPORT NTTIME nttime_from_string(const char *s) noexcept
{
	if (s == nullptr) {
		return 0;
	}
	return strtoull(s, nullptr, 0);
}

KORVI_EXPORT uint32_t convert_time_t_to_uint32_t(time_t t) noexcept
{
	return korvi::low_bits<uint32_t>(t); // the 32-bit wire time is the low word
}

KORVI_EXPORT time_t convert_uint32_t_to_time_t(uint32_t u) noexcept
{
	return (time_t)u;
}

KORVI_EXPORT bool nt_time_is_zero(const NTTIME *nt) noexcept
{
	return *nt == 0;
}

KORVI_EXPORT bool nt_time_is_set(const NTTIME *nt) noexcept
{
	return *nt != kNtMax && *nt != kNtInfinite;
}

KORVI_EXPORT time_t generalized_to_unix_time(const char *str) noexcept
{
	if (str == nullptr) {
		return 0;
	}
	struct tm tm;
	memset(&tm, 0, sizeof(tm));
	if (sscanf(str, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
	           &tm.tm_sec) != 6) {
		return 0;
	}
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	return timegm(&tm);
}

KORVI_EXPORT int set_server_zone_offset(time_t t) noexcept
{
	server_zone_offset = get_time_zone(t);
	return server_zone_offset;
}

KORVI_EXPORT int get_server_zone_offset(void) noexcept
{
	return server_zone_offset;
}

KORVI_EXPORT void srv_put_dos_date(char *buf, int offset, time_t unixdate) noexcept
{
	push_dos_date((uint8_t *)buf, offset, unixdate, server_zone_offset);
}

KORVI_EXPORT void srv_put_dos_date2(char *buf, int offset, time_t unixdate) noexcept
{
	push_dos_date2((uint8_t *)buf, offset, unixdate, server_zone_offset);
}

KORVI_EXPORT void srv_put_dos_date3(char *buf, int offset, time_t unixdate) noexcept
{
	push_dos_date3((uint8_t *)buf, offset, unixdate, server_zone_offset);
}

KORVI_EXPORT time_t make_unix_date(const void *date_ptr, int zone_offset) noexcept
{
	return pull_dos_date((const uint8_t *)date_ptr, zone_offset);
}

KORVI_EXPORT time_t make_unix_date2(const void *date_ptr, int zone_offset) noexcept
{
	return pull_dos_date2((const uint8_t *)date_ptr, zone_offset);
}

KORVI_EXPORT time_t make_unix_date3(const void *date_ptr, int zone_offset) noexcept
{
	return pull_dos_date3((const uint8_t *)date_ptr, zone_offset);
}

KORVI_EXPORT time_t srv_make_unix_date(const void *date_ptr) noexcept
{
	return make_unix_date(date_ptr, server_zone_offset);
}

KORVI_EXPORT time_t srv_make_unix_date2(const void *date_ptr) noexcept
{
	return make_unix_date2(date_ptr, server_zone_offset);
}

KORVI_EXPORT time_t srv_make_unix_date3(const void *date_ptr) noexcept
{
	return make_unix_date3(date_ptr, server_zone_offset);
}

KORVI_EXPORT void dos_filetime_timespec(struct timespec *tsp) noexcept
{
	tsp->tv_sec &= ~(time_t)1;
	tsp->tv_nsec = 0;
}

KORVI_EXPORT void round_timespec(enum timestamp_set_resolution res, struct timespec *ts) noexcept
{
	if (!korvi::enum_in(res, TIMESTAMP_SET_SECONDS, TIMESTAMP_SET_NT_OR_BETTER)) {
		return; // rounds nothing, as the finest resolution
	}
	switch (res) {
	case TIMESTAMP_SET_SECONDS:
		round_timespec_to_sec(ts);
		break;
	case TIMESTAMP_SET_MSEC:
		round_timespec_to_usec(ts);
		break;
	default:
		break;
	}
}

KORVI_EXPORT void put_long_date_timespec(enum timestamp_set_resolution res, char *p, struct timespec ts) noexcept
{
	if (!korvi::enum_in(res, TIMESTAMP_SET_SECONDS, TIMESTAMP_SET_NT_OR_BETTER)) {
		res = TIMESTAMP_SET_NT_OR_BETTER; // rounds nothing, as round_timespec
	}
	round_timespec(res, &ts);
	push_nttime((uint8_t *)p, 0, unix_timespec_to_nt_time(ts));
}

KORVI_EXPORT void put_long_date(char *p, time_t t) noexcept
{
	struct timespec ts = {t, 0};
	put_long_date_timespec(TIMESTAMP_SET_SECONDS, p, ts);
}

KORVI_EXPORT struct timespec interpret_long_date(const char *p) noexcept
{
	NTTIME nt = pull_nttime((const uint8_t *)p, 0);
	if (nt == kNtAllOnes) {
		struct timespec ret = {(time_t)-1, 0};
		return ret;
	}
	return nt_time_to_unix_timespec(nt);
}

KORVI_EXPORT time_t nt_time_to_unix_abs(const NTTIME *nt) noexcept
{
	if (*nt == 0) {
		return 0;
	}
	if (*nt == kNtAllOnes || *nt == kNtInfinite) {
		return (time_t)-1;
	}
	uint64_t d = ~*nt;
	d += kTicksPerSecond / 2;
	d /= kTicksPerSecond;
	// time_t is 64 bits wide here: the quotient always fits, and only a
	// value negative as a time_t would be refused.
	if ((time_t)d < 0) {
		return 0;
	}
	return (time_t)d;
}

KORVI_EXPORT time_t uint64s_nt_time_to_unix_abs(const uint64_t *src) noexcept
{
	NTTIME nt = *src;
	return nt_time_to_unix_abs(&nt);
}

KORVI_EXPORT void unix_to_nt_time_abs(NTTIME *nt, time_t t) noexcept
{
	if (t == 0) {
		*nt = 0;
		return;
	}
	if (t == get_time_t_max()) {
		*nt = kNtMax;
		return;
	}
	if (t == (time_t)-1) {
		*nt = kNtInfinite;
		return;
	}
	double d = (double)t * (double)kTicksPerSecond;
	// A time_t far past any date (64-bit seconds) gives more ticks than 64
	// bits hold: the furthest the form has, not an undefined conversion.
	int64_t ticks = 0;
	if (!korvi::narrow_to(d, &ticks))
		ticks = d > 0 ? INT64_MAX : INT64_MIN;
	*nt = ~(NTTIME)ticks;
}

KORVI_EXPORT void TimeInit(void) noexcept
{
	set_server_zone_offset(time(nullptr));
	DEBUG(4, ("TimeInit: Serverzone is %d\n", server_zone_offset));
	if (start_time_hires.tv_sec == 0 && start_time_hires.tv_usec == 0) {
		GetTimeOfDay(&start_time_hires);
	}
}

KORVI_EXPORT void get_process_uptime(struct timeval *ret_time) noexcept
{
	struct timeval now;
	GetTimeOfDay(&now);
	ret_time->tv_sec = now.tv_sec - start_time_hires.tv_sec;
	if (now.tv_usec < start_time_hires.tv_usec) {
		ret_time->tv_sec -= 1;
		ret_time->tv_usec = 1000000 + (now.tv_usec - start_time_hires.tv_usec);
	} else {
		ret_time->tv_usec = now.tv_usec - start_time_hires.tv_usec;
	}
}

KORVI_EXPORT void get_startup_time(struct timeval *ret_time) noexcept
{
	*ret_time = start_time_hires;
}

KORVI_EXPORT const char *time_to_asc(const time_t t) noexcept
{
	struct tm *lt = localtime(&t);
	if (lt == nullptr) {
		return "unknown time";
	}
	const char *asct = asctime(lt);
	return asct != nullptr ? asct : "unknown time";
}

KORVI_EXPORT const char *display_time(NTTIME nttime) noexcept
{
	if (nttime == 0) {
		return "Now";
	}
	if (nttime == kNtInfinite) {
		return "Never";
	}
	// Intervals past the 32-bit seconds count are shown as they are, in
	// unsigned 64-bit arithmetic, rather than as a wrapped negative number.
	uint64_t secs = ~nttime / kTicksPerSecond;
	uint64_t days = secs / 86400;
	uint64_t hours = (secs - days * 86400) / 3600;
	uint64_t mins = (secs - days * 86400 - hours * 3600) / 60;
	uint64_t rest = secs - days * 86400 - hours * 3600 - mins * 60;
	return hpool_asprintf(hpool_tos(),
	                      "%" PRIu64 " days, %" PRIu64 " hours, %" PRIu64 " minutes, %" PRIu64 " seconds", days,
	                      hours, mins, rest);
}
