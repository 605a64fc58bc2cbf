// Time values: NTTIME, DOS date words and UTIMEs, time_t, timeval and
// timespec; their conversions, arithmetic, clocks and text forms.
//
// time_t is the native 64-bit type: the largest time_t is the native
// maximum, and it is what NTTIME 0x7FFFFFFFFFFFFFFF stands for. Buffer
// fields keep their widths: a DOS word and a UTIME are 32 bits, an NTTIME
// 64 bits, all little-endian.

#include <korvi/util_time.h>

#include <korvi/hpool.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "util/blob/byteorder.h"
#include "os/narrow.h"
#include "os/wrap.h"

using korvi::load_le16;
using korvi::load_le32;
using korvi::store_le16;
using korvi::store_le32;

namespace {

constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
constexpr int64_t kTicksPerSecond = 10000000;
constexpr NTTIME kEpochTicks = UINT64_C(116444736000000000);
// Seconds since 1970 whose NTTIME still fits below 0x7FFFFFFFFFFFFFFF.
constexpr int64_t kLastNtSecond = INT64_MAX / kTicksPerSecond - TIME_FIXUP_CONSTANT_INT;

// Seconds since 1970 to NTTIME for the ordinary (non-special) values;
// instants before 1601 become 0 and those past the NTTIME range its
// largest value.
NTTIME seconds_to_nttime(int64_t secs, int64_t nsecs)
{
	if (secs > kLastNtSecond) {
		return NTTIME_MAX;
	}
	if (secs < -TIME_FIXUP_CONSTANT_INT) {
		return 0;
	}
	// the whole seconds fit (kLastNtSecond), but the nanoseconds of the last
	// second, or a count of them past a second, can take the ticks past
	// the range: its largest value then, and an instant before 1601 is 0
	int64_t ticks = (secs + TIME_FIXUP_CONSTANT_INT) * kTicksPerSecond;
	if (__builtin_add_overflow(ticks, nsecs / 100, &ticks)) {
		return nsecs > 0 ? NTTIME_MAX : 0;
	}
	return ticks < 0 ? 0 : (NTTIME)ticks;
}

/*
 * DOS date and time word (32 bits):
 *   bits 0-4   seconds / 2     bits 16-20  day of month (1-31)
 *   bits 5-10  minutes         bits 21-24  month (1-12)
 *   bits 11-15 hours           bits 25-31  year - 1980
 */
uint32_t make_dos_date(time_t unixdate, int zone_offset)
{
	if (unixdate == 0) {
		return 0;
	}
	// A time near the end of the range with a zone east of UTC would
	// overflow the local time; such a time has no calendar date either.
	time_t t;
	struct tm tm;
	if (__builtin_sub_overflow(unixdate, (time_t)zone_offset, &t) || gmtime_r(&t, &tm) == nullptr) {
		return 0xFFFFFFFF;
	}
	uint32_t dosdate =
	        ((uint32_t)((tm.tm_year - 80) & 0x7F) << 9) | ((uint32_t)(tm.tm_mon + 1) << 5) | (uint32_t)tm.tm_mday;
	uint32_t dostime = ((uint32_t)tm.tm_hour << 11) | ((uint32_t)tm.tm_min << 5) | ((uint32_t)tm.tm_sec >> 1);
	return (dosdate << 16) | dostime;
}

time_t make_unix_date(uint32_t dos_date, int zone_offset)
{
	if (dos_date == 0) {
		return 0;
	}
	struct tm t;
	memset(&t, 0, sizeof(t));
	interpret_dos_date(dos_date, &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
	t.tm_isdst = -1;
	return timegm(&t) + zone_offset;
}

char *seconds_text(HPOOL_CTX *ctx, time_t t)
{
	return hpool_asprintf(ctx, "%ld seconds since the Epoch", (long)t);
}

} // namespace

KORVI_EXPORT time_t get_time_t_max(void) noexcept
{
	return kTimeMax;
}

KORVI_EXPORT void GetTimeOfDay(struct timeval *tval) noexcept
{
	gettimeofday(tval, nullptr);
}

KORVI_EXPORT struct timeval timeval_current(void) noexcept
{
	struct timeval tv;
	GetTimeOfDay(&tv);
	return tv;
}

KORVI_EXPORT struct timespec timespec_current(void) noexcept
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

KORVI_EXPORT int clock_gettime_mono(struct timespec *tp) noexcept
{
	if (clock_gettime(CLOCK_MONOTONIC, tp) != 0) {
		return clock_gettime(CLOCK_REALTIME, tp);
	}
	return 0;
}

KORVI_EXPORT time_t time_mono(time_t *t) noexcept
{
	struct timespec tp;
	clock_gettime_mono(&tp);
	if (t != nullptr) {
		*t = tp.tv_sec;
	}
	return tp.tv_sec;
}

KORVI_EXPORT void unix_to_nt_time(NTTIME *nt, time_t t) noexcept
{
	if (t == (time_t)-1) {
		*nt = NTTIME_NULL_ALL_SET;
	} else if (t == kTimeMax) {
		*nt = NTTIME_MAX;
	} else if (t == 0) {
		*nt = 0;
	} else {
		*nt = seconds_to_nttime((int64_t)t, 0);
	}
}

KORVI_EXPORT struct timespec nt_time_to_unix_timespec(NTTIME nt) noexcept
{
	struct timespec ret = {0, 0};
	if (nt == 0 || nt == NTTIME_NULL_ALL_SET) {
		return ret;
	}
	if (nt == NTTIME_MAX) {
		ret.tv_sec = kTimeMax;
		return ret;
	}
	int64_t d = (int64_t)nt;
	int64_t s = d / kTicksPerSecond - TIME_FIXUP_CONSTANT_INT;
	int64_t ns = (d % kTicksPerSecond) * 100;
	if (s <= 0) {
		return ret;
	}
	ret.tv_sec = (time_t)s;
	ret.tv_nsec = (long)ns;
	return ret;
}

KORVI_EXPORT time_t nt_time_to_unix(NTTIME nt) noexcept
{
	return convert_timespec_to_time_t(nt_time_to_unix_timespec(nt));
}

KORVI_EXPORT NTTIME unix_timespec_to_nt_time(struct timespec ts) noexcept
{
	if (ts.tv_sec == 0 && ts.tv_nsec == 0) {
		return 0;
	}
	if (ts.tv_sec == kTimeMax) {
		return NTTIME_MAX;
	}
	if (ts.tv_sec == (time_t)-1) {
		return NTTIME_NULL_ALL_SET;
	}
	return seconds_to_nttime((int64_t)ts.tv_sec, (int64_t)ts.tv_nsec);
}

KORVI_EXPORT NTTIME timeval_to_nttime(const struct timeval *tv) noexcept
{
	// Unsigned arithmetic: out-of-range inputs wrap instead of overflowing.
	using korvi::wrap_add, korvi::wrap_mul;
	const uint64_t usec = wrap_add(wrap_mul((uint64_t)tv->tv_sec, UINT64_C(1000000)), (uint64_t)tv->tv_usec);
	return wrap_add(wrap_mul(UINT64_C(10), usec), (uint64_t)kEpochTicks);
}

KORVI_EXPORT void nttime_to_timeval(struct timeval *tv, NTTIME t) noexcept
{
	if (tv == nullptr) {
		return;
	}
	int64_t usecs = (int64_t)((t + 5) / 10) - INT64_C(11644473600000000);
	if (usecs < 0) {
		tv->tv_sec = 0;
		tv->tv_usec = 0;
		return;
	}
	int64_t secs = usecs / 1000000;
	tv->tv_sec = (time_t)secs;
	tv->tv_usec = (suseconds_t)(usecs - secs * 1000000);
}

KORVI_EXPORT time_t convert_timespec_to_time_t(struct timespec ts) noexcept
{
	while (ts.tv_nsec > 1000000000) {
		ts.tv_sec += 1;
		ts.tv_nsec -= 1000000000;
	}
	if (ts.tv_nsec > 500000000) {
		return ts.tv_sec + 1;
	}
	return ts.tv_sec;
}

KORVI_EXPORT struct timespec convert_time_t_to_timespec(time_t t) noexcept
{
	struct timespec ts;
	ts.tv_sec = t;
	ts.tv_nsec = 0;
	return ts;
}

KORVI_EXPORT struct timespec convert_timeval_to_timespec(const struct timeval tv) noexcept
{
	struct timespec ts;
	ts.tv_sec = tv.tv_sec;
	ts.tv_nsec = (long)tv.tv_usec * 1000;
	return ts;
}

KORVI_EXPORT struct timeval convert_timespec_to_timeval(const struct timespec ts) noexcept
{
	struct timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
	return tv;
}

KORVI_EXPORT void round_timespec_to_sec(struct timespec *ts) noexcept
{
	ts->tv_sec = convert_timespec_to_time_t(*ts);
	ts->tv_nsec = 0;
}

KORVI_EXPORT void round_timespec_to_usec(struct timespec *ts) noexcept
{
	ts->tv_nsec = (ts->tv_nsec / 1000) * 1000;
	while (ts->tv_nsec > 1000000000) {
		ts->tv_sec += 1;
		ts->tv_nsec -= 1000000000;
	}
}

KORVI_EXPORT void push_nttime(uint8_t *base, uint16_t offset, NTTIME t) noexcept
{
	store_le32(base + offset, (uint32_t)(t & 0xFFFFFFFF));
	store_le32(base + offset + 4, (uint32_t)(t >> 32));
}

KORVI_EXPORT NTTIME pull_nttime(const uint8_t *base, uint16_t offset) noexcept
{
	return (NTTIME)load_le32(base + offset) | ((NTTIME)load_le32(base + offset + 4) << 32);
}

KORVI_EXPORT bool nt_time_equal(const NTTIME *t1, const NTTIME *t2) noexcept
{
	return *t1 == *t2;
}

KORVI_EXPORT bool null_time(time_t t) noexcept
{
	return t == 0 || t == (time_t)-1;
}

KORVI_EXPORT bool null_nttime(NTTIME t) noexcept
{
	return t == 0 || t == NTTIME_NULL_ALL_SET;
}

KORVI_EXPORT bool null_timespec(struct timespec ts) noexcept
{
	return ts.tv_sec == 0 || ts.tv_sec == (time_t)-1;
}

KORVI_EXPORT void interpret_dos_date(uint32_t date, int *year, int *month, int *day, int *hour, int *minute,
                                     int *second) noexcept
{
	*year = (int)(date >> 25) + 80;
	*month = (int)((date >> 21) & 0xF) - 1;
	*day = (int)((date >> 16) & 0x1F);
	*hour = (int)((date >> 11) & 0x1F);
	*minute = (int)((date >> 5) & 0x3F);
	*second = (int)(date & 0x1F) * 2;
}

KORVI_EXPORT void push_dos_date(uint8_t *buf, int offset, time_t unixdate, int zone_offset) noexcept
{
	store_le32(buf + offset, make_dos_date(unixdate, zone_offset));
}

KORVI_EXPORT void push_dos_date2(uint8_t *buf, int offset, time_t unixdate, int zone_offset) noexcept
{
	uint32_t x = make_dos_date(unixdate, zone_offset);
	store_le16(buf + offset, (uint16_t)(x >> 16));
	store_le16(buf + offset + 2, (uint16_t)(x & 0xFFFF));
}

KORVI_EXPORT void push_dos_date3(uint8_t *buf, int offset, time_t unixdate, int zone_offset) noexcept
{
	// Only the low 32 bits are stored: take them modulo 2^32 so that no
	// time (however large) overflows the local-time shift.
	uint32_t v = korvi::low_bits<uint32_t>((uint64_t)unixdate);
	if (!null_time(unixdate)) {
		v = korvi::wrap_sub(v, (uint32_t)zone_offset);
	}
	store_le32(buf + offset, v);
}

KORVI_EXPORT time_t pull_dos_date(const uint8_t *date_ptr, int zone_offset) noexcept
{
	return make_unix_date(load_le32(date_ptr), zone_offset);
}

KORVI_EXPORT time_t pull_dos_date2(const uint8_t *date_ptr, int zone_offset) noexcept
{
	uint32_t x = ((uint32_t)load_le16(date_ptr) << 16) | load_le16(date_ptr + 2);
	return make_unix_date(x, zone_offset);
}

KORVI_EXPORT time_t pull_dos_date3(const uint8_t *date_ptr, int zone_offset) noexcept
{
	// A UTIME is an unsigned 32-bit count (it reaches 2106); all bits set
	// is the null time -1 that push_dos_date3 stores.
	uint32_t v = load_le32(date_ptr);
	time_t t = v == 0xFFFFFFFF ? (time_t)-1 : (time_t)v;
	if (!null_time(t)) {
		t += zone_offset;
	}
	return t;
}

KORVI_EXPORT int get_time_zone(time_t t) noexcept
{
	struct tm tm_utc, tm_local;
	if (gmtime_r(&t, &tm_utc) == nullptr || localtime_r(&t, &tm_local) == nullptr) {
		return 0;
	}
	int64_t y1 = (int64_t)tm_utc.tm_year + 1899;
	int64_t y2 = (int64_t)tm_local.tm_year + 1899;
	int64_t days = (y1 - y2) * 365 + (y1 / 4 - y2 / 4) - (y1 / 100 - y2 / 100) + (y1 / 400 - y2 / 400) +
	               (tm_utc.tm_yday - tm_local.tm_yday);
	int64_t secs =
	        ((days * 24 + (tm_utc.tm_hour - tm_local.tm_hour)) * 60 + (tm_utc.tm_min - tm_local.tm_min)) * 60 +
	        (tm_utc.tm_sec - tm_local.tm_sec);
	// The UTC and local readings of one moment differ by a day at most.
	KORVI_BOUND(secs >= -86400 && secs <= 86400);
	return (int)secs;
}

KORVI_EXPORT struct timeval timeval_zero(void) noexcept
{
	struct timeval tv = {0, 0};
	return tv;
}

KORVI_EXPORT bool timeval_is_zero(const struct timeval *tv) noexcept
{
	return tv->tv_sec == 0 && tv->tv_usec == 0;
}

KORVI_EXPORT struct timeval timeval_set(time_t secs, suseconds_t usecs) noexcept
{
	struct timeval tv;
	tv.tv_sec = secs;
	tv.tv_usec = usecs;
	return tv;
}

namespace {

// tv plus secs seconds and usecs microseconds, with the microseconds of the
// result 0 to 999999 whatever either side held: a negative count borrows
// whole seconds, and a count of more than a second carries them, with no
// 32-bit sum in between to wrap. A result past time_t's range stops at its
// end.
struct timeval timeval_add_parts(const struct timeval *tv, time_t secs, int64_t usecs)
{
	// each side's whole seconds first, so that the microsecond sum is small
	int64_t carry = (int64_t)(tv->tv_usec / 1000000) + usecs / 1000000;
	int64_t rest = (int64_t)(tv->tv_usec % 1000000) + usecs % 1000000;
	carry += rest / 1000000;
	rest %= 1000000;
	if (rest < 0) {
		rest += 1000000;
		carry--;
	}
	struct timeval out;
	bool up = secs > 0;
	bool over = __builtin_add_overflow(tv->tv_sec, secs, &out.tv_sec);
	if (!over) {
		up = carry > 0;
		over = __builtin_add_overflow(out.tv_sec, carry, &out.tv_sec);
	}
	if (over) {
		out.tv_sec = up ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
		out.tv_usec = up ? 999999 : 0;
		return out;
	}
	out.tv_usec = (suseconds_t)rest;
	return out;
}

} // namespace

KORVI_EXPORT struct timeval timeval_add(const struct timeval *tv, long secs, uint32_t usecs) noexcept
{
	return timeval_add_parts(tv, secs, usecs);
}

KORVI_EXPORT struct timeval timeval_sum(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	return timeval_add_parts(tv1, tv2->tv_sec, tv2->tv_usec);
}

KORVI_EXPORT struct timeval timeval_current_ofs(uint32_t secs, uint32_t usecs) noexcept
{
	struct timeval tv = timeval_current();
	return timeval_add(&tv, (long)secs, usecs);
}

KORVI_EXPORT struct timeval timeval_current_ofs_msec(uint32_t msecs) noexcept
{
	struct timeval tv = timeval_current();
	return timeval_add(&tv, (long)(msecs / 1000), (msecs % 1000) * 1000);
}

KORVI_EXPORT struct timeval timeval_current_ofs_usec(uint32_t usecs) noexcept
{
	struct timeval tv = timeval_current();
	return timeval_add(&tv, (long)(usecs / 1000000), usecs % 1000000);
}

KORVI_EXPORT int timeval_compare(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	if (tv1->tv_sec > tv2->tv_sec) {
		return 1;
	}
	if (tv1->tv_sec < tv2->tv_sec) {
		return -1;
	}
	if (tv1->tv_usec > tv2->tv_usec) {
		return 1;
	}
	if (tv1->tv_usec < tv2->tv_usec) {
		return -1;
	}
	return 0;
}

KORVI_EXPORT int timespec_compare(const struct timespec *ts1, const struct timespec *ts2) noexcept
{
	if (ts1->tv_sec > ts2->tv_sec) {
		return 1;
	}
	if (ts1->tv_sec < ts2->tv_sec) {
		return -1;
	}
	if (ts1->tv_nsec > ts2->tv_nsec) {
		return 1;
	}
	if (ts1->tv_nsec < ts2->tv_nsec) {
		return -1;
	}
	return 0;
}

KORVI_EXPORT struct timeval timeval_min(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	return timeval_compare(tv1, tv2) < 0 ? *tv1 : *tv2;
}

KORVI_EXPORT struct timeval timeval_max(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	return timeval_compare(tv1, tv2) > 0 ? *tv1 : *tv2;
}

KORVI_EXPORT struct timespec timespec_min(const struct timespec *ts1, const struct timespec *ts2) noexcept
{
	return timespec_compare(ts1, ts2) < 0 ? *ts1 : *ts2;
}

KORVI_EXPORT struct timeval timeval_until(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	struct timeval t;
	if (timeval_compare(tv1, tv2) >= 0) {
		return timeval_zero();
	}
	if (__builtin_sub_overflow(tv2->tv_sec, tv1->tv_sec, &t.tv_sec)) {
		// a far time ("never") less one before the epoch: further away
		// than a time value holds, so as far as it can say
		t.tv_sec = std::numeric_limits<time_t>::max();
		t.tv_usec = 999999;
		return t;
	}
	if (tv1->tv_usec > tv2->tv_usec) {
		t.tv_sec--;
		t.tv_usec = 1000000 - (tv1->tv_usec - tv2->tv_usec);
	} else {
		t.tv_usec = tv2->tv_usec - tv1->tv_usec;
	}
	return t;
}

KORVI_EXPORT bool timeval_expired(const struct timeval *tv) noexcept
{
	struct timeval tv2 = timeval_current();
	if (tv2.tv_sec > tv->tv_sec) {
		return true;
	}
	if (tv2.tv_sec < tv->tv_sec) {
		return false;
	}
	return tv2.tv_usec >= tv->tv_usec;
}

KORVI_EXPORT double timeval_elapsed2(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	// each part in double first: the difference of two far times need not
	// fit their type
	return ((double)tv2->tv_sec - (double)tv1->tv_sec) + ((double)tv2->tv_usec - (double)tv1->tv_usec) * 1.0e-6;
}

KORVI_EXPORT double timeval_elapsed(const struct timeval *tv) noexcept
{
	struct timeval tv2 = timeval_current();
	return timeval_elapsed2(tv, &tv2);
}

KORVI_EXPORT double timespec_elapsed2(const struct timespec *ts1, const struct timespec *ts2) noexcept
{
	return ((double)ts2->tv_sec - (double)ts1->tv_sec) + ((double)ts2->tv_nsec - (double)ts1->tv_nsec) * 1.0e-9;
}

KORVI_EXPORT double timespec_elapsed(const struct timespec *ts) noexcept
{
	struct timespec ts2 = timespec_current();
	return timespec_elapsed2(ts, &ts2);
}

namespace {

// (s1, f1) - (s2, f2) in units of 1/scale second; a difference beyond the
// 64-bit range comes back as the nearest end of it.
int64_t scaled_time_diff(int64_t s1, int64_t f1, int64_t s2, int64_t f2, int64_t scale)
{
	int64_t ds, df, r;
	if (!__builtin_sub_overflow(s1, s2, &ds) && !__builtin_mul_overflow(ds, scale, &r) &&
	    !__builtin_sub_overflow(f1, f2, &df) && !__builtin_add_overflow(r, df, &r)) {
		return r;
	}
	bool later = s1 > s2 || (s1 == s2 && f1 > f2);
	return later ? INT64_MAX : INT64_MIN;
}

} // namespace

KORVI_EXPORT int64_t usec_time_diff(const struct timeval *tv1, const struct timeval *tv2) noexcept
{
	return scaled_time_diff(tv1->tv_sec, tv1->tv_usec, tv2->tv_sec, tv2->tv_usec, 1000000);
}

KORVI_EXPORT int64_t nsec_time_diff(const struct timespec *ts1, const struct timespec *ts2) noexcept
{
	return scaled_time_diff(ts1->tv_sec, ts1->tv_nsec, ts2->tv_sec, ts2->tv_nsec, 1000000000);
}

KORVI_EXPORT char *timestring(HPOOL_CTX *mem_ctx, time_t t) noexcept
{
	struct tm tm;
	if (localtime_r(&t, &tm) == nullptr) {
		return seconds_text(mem_ctx, t);
	}
	char tempTime[80];
	if (strftime(tempTime, sizeof(tempTime), "%a %b %e %X %Y %Z", &tm) == 0) {
		tempTime[0] = '\0';
	}
	return hpool_strdup(mem_ctx, tempTime);
}

KORVI_EXPORT char *http_timestring(HPOOL_CTX *mem_ctx, time_t t) noexcept
{
	if (t == kTimeMax) {
		return hpool_strdup(mem_ctx, "never");
	}
	struct tm tm;
	if (localtime_r(&t, &tm) == nullptr) {
		return seconds_text(mem_ctx, t);
	}
	char tempTime[60];
	if (strftime(tempTime, sizeof(tempTime), "%a, %d %b %Y %H:%M:%S %Z", &tm) == 0) {
		tempTime[0] = '\0';
	}
	return hpool_strdup(mem_ctx, tempTime);
}

KORVI_EXPORT const char *nt_time_string(HPOOL_CTX *mem_ctx, NTTIME nt) noexcept
{
	if (nt == 0) {
		return "NTTIME(0)";
	}
	return timestring(mem_ctx, nt_time_to_unix(nt));
}

KORVI_EXPORT const char *timeval_str_buf(const struct timeval *tp, bool rfc3339, bool hires,
                                         struct timeval_buf *dst) noexcept
{
	time_t t = tp->tv_sec;
	struct tm tm;
	char *buf = dst->buf;
	const size_t cap = sizeof(dst->buf);
	if (localtime_r(&t, &tm) == nullptr) {
		if (hires) {
			snprintf(buf, cap, "%ld.%06ld seconds since the Epoch", (long)tp->tv_sec, (long)tp->tv_usec);
		} else {
			snprintf(buf, cap, "%ld seconds since the Epoch", (long)t);
		}
		return buf;
	}
	int len = snprintf(buf, cap, rfc3339 ? "%04d-%02d-%02dT%02d:%02d:%02d" : "%04d/%02d/%02d %02d:%02d:%02d",
	                   1900 + tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	if ((rfc3339 || hires) && len >= 0 && (size_t)len < cap) {
		len += snprintf(buf + len, cap - (size_t)len, ".%06ld", (long)tp->tv_usec);
	}
	if (rfc3339 && len >= 0 && (size_t)len < cap) {
		struct tm tm_utc;
		long offset_min = 0;
		if (gmtime_r(&t, &tm_utc) != nullptr) {
			// Local minus UTC, whole days included: the two dates may differ.
			int64_t y1 = (int64_t)tm.tm_year + 1899;
			int64_t y2 = (int64_t)tm_utc.tm_year + 1899;
			int64_t days = (y1 - y2) * 365 + (y1 / 4 - y2 / 4) - (y1 / 100 - y2 / 100) +
			               (y1 / 400 - y2 / 400) + (tm.tm_yday - tm_utc.tm_yday);
			int64_t secs =
			        ((days * 24 + (tm.tm_hour - tm_utc.tm_hour)) * 60 + (tm.tm_min - tm_utc.tm_min)) * 60 +
			        (tm.tm_sec - tm_utc.tm_sec);
			offset_min = (long)(secs / 60);
		}
		char sign = offset_min >= 0 ? '+' : '-';
		long a = offset_min >= 0 ? offset_min : -offset_min;
		snprintf(buf + len, cap - (size_t)len, "%c%02ld:%02ld", sign, a / 60, a % 60);
	}
	return buf;
}

KORVI_EXPORT char *timeval_string(HPOOL_CTX *ctx, const struct timeval *tp, bool hires) noexcept
{
	struct timeval_buf buf;
	return hpool_strdup(ctx, timeval_str_buf(tp, false, hires, &buf));
}

KORVI_EXPORT char *current_timestring(HPOOL_CTX *ctx, bool hires) noexcept
{
	struct timeval tv = timeval_current();
	return timeval_string(ctx, &tv, hires);
}
