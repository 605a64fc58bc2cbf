// Time conversions: fixed cases, and a table of instants checked against
// Python's datetime/zoneinfo under explicit time zones.

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/util_time.h>

#include "common/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. The top byte is cast before the
// shift because a value of 0x80 or more shifted by 24 does not fit a signed int.
uint32_t get_le32_for_test(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// NTTIME counts 100 ns ticks from 1601, which puts 1970 at 116444736000000000. The time values 0,
// -1 and the maximum are markers, not instants: they map to 0, all bits set and NTTIME_MAX, so 0
// does not become the tick count of 1970.
TEST(Nttime, SpecialAndPlainValues)
{
	NTTIME nt;
	unix_to_nt_time(&nt, 0);
	EXPECT_EQ(nt, 0u);
	unix_to_nt_time(&nt, -1);
	EXPECT_EQ(nt, UINT64_MAX);
	unix_to_nt_time(&nt, get_time_t_max());
	EXPECT_EQ(nt, NTTIME_MAX);
	unix_to_nt_time(&nt, 1);
	EXPECT_EQ(nt, UINT64_C(116444736010000000));
	// 2^40 is 1099511627776 seconds, while the last second NTTIME can hold is 910692730085 after
	// 1970.
	unix_to_nt_time(&nt, (time_t)1 << 40);
	EXPECT_EQ(nt, NTTIME_MAX) << "beyond the NTTIME range clamps";
	unix_to_nt_time(&nt, -TIME_FIXUP_CONSTANT_INT - 5);
	EXPECT_EQ(nt, 0u) << "before 1601 clamps";

	// Going back, a fraction of exactly half a second rounds down and one tick more rounds up: 1.5
	// s gives 1, 1.5000001 s gives 2. Ticks before 1970, and values with the top bit set, give 0.
	struct {
		NTTIME nt;
		time_t t;
	} back[] = {
	        {0, 0},
	        {UINT64_MAX, 0},
	        {UINT64_C(116444736000000000), 0},
	        {UINT64_C(116444736015000001), 2},
	        {UINT64_C(116444736015000000), 1},
	        {UINT64_C(100000000000000000), 0},
	        {NTTIME_MAX, get_time_t_max()},
	        {UINT64_C(0x8000000000000000), 0},
	};
	for (const auto &c : back) {
		EXPECT_EQ(nt_time_to_unix(c.nt), c.t) << c.nt;
	}
	// The timespec form keeps the fraction instead of rounding: 5000001 ticks past the second are
	// 500000100 ns.
	struct timespec ts = nt_time_to_unix_timespec(UINT64_C(116444736015000001));
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 500000100);

	struct timeval tv;
	nttime_to_timeval(&tv, 0);
	EXPECT_TRUE(timeval_is_zero(&tv));
	nttime_to_timeval(&tv, UINT64_C(100000000000000000));
	EXPECT_TRUE(timeval_is_zero(&tv));
	// Five ticks are half a microsecond and round up to 1, unlike the half second above, which
	// rounds down.
	nttime_to_timeval(&tv, UINT64_C(116444736000000005));
	EXPECT_EQ(tv.tv_sec, 0);
	EXPECT_EQ(tv.tv_usec, 1);
	// A null destination is accepted; returning at all is the whole check.
	nttime_to_timeval(nullptr, 5);
	// timeval_to_nttime has no marker for zero and gives the real tick count of 1970, where
	// unix_timespec_to_nt_time below gives 0.
	struct timeval zero = {0, 0};
	EXPECT_EQ(timeval_to_nttime(&zero), UINT64_C(116444736000000000));

	EXPECT_EQ(unix_timespec_to_nt_time({0, 0}), 0u);
	EXPECT_EQ(unix_timespec_to_nt_time({-1, 0}), UINT64_MAX);
	EXPECT_EQ(unix_timespec_to_nt_time({get_time_t_max(), 0}), NTTIME_MAX);
	// 999 ns hold nine whole ticks; the remaining 99 ns are dropped, not rounded.
	EXPECT_EQ(unix_timespec_to_nt_time({1, 999}), UINT64_C(116444736010000009));
	// the nanoseconds of the last second NTTIME holds take the ticks past
	// its range: its largest value, not a sum that overflowed to a
	// negative (relative) time; a count of nanoseconds before 1601 is 0
	const time_t last_nt_second = INT64_MAX / 10000000 - 11644473600;
	// The last second has room for 4775807 ticks, since INT64_MAX ends in those digits, but
	// 999999999 ns would add 9999999.
	EXPECT_EQ(unix_timespec_to_nt_time({last_nt_second, 999999999}), NTTIME_MAX);
	EXPECT_LT(unix_timespec_to_nt_time({last_nt_second, 0}), NTTIME_MAX);
	EXPECT_EQ(unix_timespec_to_nt_time({last_nt_second, INT64_MAX}), NTTIME_MAX);
	EXPECT_EQ(unix_timespec_to_nt_time({-11644473600, -1000000000}), 0u);

	uint8_t buf[10] = {};
	// Offset 1 puts the value in buf[1] to buf[8], lowest byte first, at an address with no 8-byte
	// alignment.
	push_nttime(buf, 1, UINT64_C(0x0102030405060708));
	EXPECT_EQ(buf[1], 0x08);
	EXPECT_EQ(buf[8], 0x01);
	EXPECT_EQ(pull_nttime(buf, 1), UINT64_C(0x0102030405060708));
	NTTIME a = 5, b = 5;
	EXPECT_TRUE(nt_time_equal(&a, &b));
	EXPECT_TRUE(null_nttime(0));
	EXPECT_TRUE(null_nttime(UINT64_MAX));
	EXPECT_FALSE(null_nttime(1));
	EXPECT_TRUE(null_time(-1));
	// Seconds of 0 make a timespec null even when nanoseconds are set.
	EXPECT_TRUE(null_timespec({0, 5}));
}

TEST(Timespec, Rounding)
{
	// Half a second stays down and anything above it goes up. Nanoseconds may exceed one second:
	// 2500000001 carries 2, then rounds up 1, so 7 becomes 10.
	EXPECT_EQ(convert_timespec_to_time_t({7, 500000000}), 7);
	EXPECT_EQ(convert_timespec_to_time_t({7, 500000001}), 8);
	EXPECT_EQ(convert_timespec_to_time_t({7, 2500000001}), 10);
	// Despite the name, the step to microseconds cuts off: 1999999999 ns becomes 1999999000, and
	// the whole second in it is carried. Going to seconds, below, does round to the nearest.
	struct timespec ts = {3, 1999999999};
	round_timespec_to_usec(&ts);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 999999000);
	ts = {3, 700000000};
	round_timespec_to_sec(&ts);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 0);
	struct timeval tv = convert_timespec_to_timeval({5, 1999});
	EXPECT_EQ(tv.tv_usec, 1);
	EXPECT_EQ(convert_timeval_to_timespec(tv).tv_nsec, 1000);
	EXPECT_EQ(convert_time_t_to_timespec(9).tv_sec, 9);
}

TEST(DosDate, Layouts)
{
	uint8_t buf[6];
	time_t t1980 = 315532800; // 1980-01-01 00:00:00 UTC
	// The date word for 1980-01-01 is 0x0021, year 0, month 1, day 1, and the time word is 0.
	// push_dos_date stores the time word first, push_dos_date2 the date word first, hence the
	// swapped bytes.
	push_dos_date(buf, 0, t1980, 0);
	EXPECT_EQ(memcmp(buf, "\x00\x00\x21\x00", 4), 0);
	push_dos_date2(buf, 0, t1980, 0);
	EXPECT_EQ(memcmp(buf, "\x21\x00\x00\x00", 4), 0);
	EXPECT_EQ(pull_dos_date((const uint8_t *)"\x00\x00\x21\x00", 0), t1980);
	EXPECT_EQ(pull_dos_date2(buf, 0), t1980);
	EXPECT_EQ(pull_dos_date((const uint8_t *)"\0\0\0\0", 0), 0);
	// Time 0 is packed as all zero bytes whatever the zone, and all zero bytes read back as 0.
	push_dos_date(buf, 0, 0, 3600);
	EXPECT_EQ(memcmp(buf, "\0\0\0\0", 4), 0);

	int y, mo, d, h, mi, s;
	// Seconds are stored in units of two: 0x1D is 29, so 58. Years come out counted from 1900 and
	// months from 0, as in struct tm.
	interpret_dos_date(0x0021001D, &y, &mo, &d, &h, &mi, &s);
	EXPECT_EQ(s, 58);
	EXPECT_EQ(y, 80);
	EXPECT_EQ(mo, 0);
	EXPECT_EQ(d, 1);
	push_dos_date(buf, 0, t1980 + 59, 0);
	EXPECT_EQ(pull_dos_date(buf, 0), t1980 + 58) << "odd seconds are lost";
	// The zone offset moves the fields: one hour east of UTC.
	push_dos_date(buf, 0, t1980, -3600);
	// The zone is UTC minus local time, so east is negative. Reading back needs the same zone that
	// was used for packing.
	EXPECT_EQ(pull_dos_date(buf, -3600), t1980);
	interpret_dos_date(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24, &y, &mo, &d, &h, &mi, &s);
	EXPECT_EQ(h, 1);

	// -1 is a marker and passes unshifted: packed with one zone and read with another, it is still
	// -1.
	push_dos_date3(buf, 1, -1, 7200);
	EXPECT_EQ(pull_dos_date3(buf + 1, 3600), -1);
	// The stored value is local time, 1000 - 100 = 900, and the read adds the zone back.
	push_dos_date3(buf, 0, 1000, 100);
	EXPECT_EQ(pull_dos_date3(buf, 100), 1000);
	time_t after2038 = (time_t)3000000000LL;
	push_dos_date3(buf, 0, after2038, 0);
	EXPECT_EQ(pull_dos_date3(buf, 0), after2038) << "a UTIME is unsigned";
}

// The largest time value with a zone east of UTC once overflowed the local
// shift; a wire NTTIME of "never" reaches it. It has no calendar date: all
// bits set, as any time gmtime cannot place. The UTIME keeps its low bits.
TEST(DosDate, LargestTimeEastOfUtc)
{
	const time_t tmax = std::numeric_limits<time_t>::max();
	const time_t tmin = std::numeric_limits<time_t>::min();
	uint8_t buf[4];
	for (time_t t : {tmax, nt_time_to_unix(NTTIME_MAX)}) {
		push_dos_date(buf, 0, t, -3600);
		EXPECT_EQ(memcmp(buf, "\xff\xff\xff\xff", 4), 0);
		push_dos_date2(buf, 0, t, -3600);
		EXPECT_EQ(memcmp(buf, "\xff\xff\xff\xff", 4), 0);
		push_dos_date3(buf, 0, t, -3600);
		// The expected value is summed unsigned, because adding 3600 to the largest time_t as
		// signed overflows. For that value the low 32 bits come to 0x00000E0F.
		EXPECT_EQ(get_le32_for_test(buf), (uint32_t)((uint64_t)t + 3600));
	}
	// The opposite end: a zone west of UTC pushes the smallest time below the range of time_t.
	push_dos_date(buf, 0, tmin, 3600);
	EXPECT_EQ(memcmp(buf, "\xff\xff\xff\xff", 4), 0);
}

// Differences beyond 64 bits of micro- or nanoseconds saturate.
TEST(Timeval, DifferencesAtTheExtremes)
{
	const time_t tmax = std::numeric_limits<time_t>::max();
	const time_t tmin = std::numeric_limits<time_t>::min();
	struct timeval a = {tmax, 999999}, b = {tmin, 0}, c = {1, 5}, d = {0, 999999};
	EXPECT_EQ(usec_time_diff(&a, &b), INT64_MAX);
	EXPECT_EQ(usec_time_diff(&b, &a), INT64_MIN);
	EXPECT_EQ(usec_time_diff(&a, &c), INT64_MAX);
	EXPECT_EQ(usec_time_diff(&c, &d), 6);
	EXPECT_EQ(usec_time_diff(&d, &c), -6);
	// g is exactly INT64_MAX nanoseconds, 9223372036 * 10^9 + 854775807, so the first comparison
	// with h fits without saturating. One nanosecond more does not, yet its negation is exactly
	// INT64_MIN.
	struct timespec e = {tmax, 999999999}, f = {tmin, 0}, g = {9223372036, 854775807}, h = {0, 0};
	EXPECT_EQ(nsec_time_diff(&e, &f), INT64_MAX);
	EXPECT_EQ(nsec_time_diff(&f, &e), INT64_MIN);
	EXPECT_EQ(nsec_time_diff(&g, &h), INT64_MAX);
	g.tv_nsec++;
	EXPECT_EQ(nsec_time_diff(&g, &h), INT64_MAX) << "one past the range";
	EXPECT_EQ(nsec_time_diff(&h, &g), INT64_MIN) << "exactly the lower end";
}

// Sums whose microseconds are negative or pass 32 bits on the way, and
// sums past the end of time_t: normalised, never wrapped.
TEST(Timeval, AddNormalises)
{
	const time_t tmax = std::numeric_limits<time_t>::max(), tmin = std::numeric_limits<time_t>::min();
	// Results have microseconds from 0 to 999999. In the 32-bit case 999999 + 4294967295 is
	// 4295967294, so 4295 seconds carry and 967294 remain. Past the upper end the result is the
	// last microsecond of the last second; below the lower end it is {tmin, 0}.
	struct add_case {
		const char *name;
		struct timeval tv;
		long secs;
		uint32_t usecs;
		struct timeval want;
	} adds[] = {
	        {"carry", {5, 999999}, 0, 1, {6, 0}},
	        {"negative microseconds borrow", {5, -1}, 0, 0, {4, 999999}},
	        {"sum past 32 bits", {5, 999999}, 0, UINT32_MAX, {4300, 967294}},
	        {"negative seconds", {5, 0}, -7, 2500000, {0, 500000}},
	        {"past the last second", {tmax, 0}, 1, 0, {tmax, 999999}},
	        {"carry past the last second", {tmax, 999999}, 0, 1, {tmax, 999999}},
	        {"before the first second", {tmin, 0}, -1, 0, {tmin, 0}},
	};
	for (const auto &c : adds) {
		SCOPED_TRACE(c.name);
		struct timeval r = timeval_add(&c.tv, c.secs, c.usecs);
		EXPECT_EQ(r.tv_sec, c.want.tv_sec);
		EXPECT_EQ(r.tv_usec, c.want.tv_usec);
	}
	// Either sign of microseconds is folded into the seconds: 10 s plus -2500000 us is 7.5 s,
	// returned as {7, 500000} and not with a negative fraction.
	struct sum_case {
		const char *name;
		struct timeval a, b, want;
	} sums[] = {
	        {"plain", {10, 900000}, {12, 100000}, {23, 0}},
	        {"negative microseconds in the second", {10, 100000}, {1, -500000}, {10, 600000}},
	        {"negative whole seconds of microseconds", {10, 0}, {0, -2500000}, {7, 500000}},
	        {"large microseconds", {0, 0}, {0, 5000000000}, {5000, 0}},
	};
	for (const auto &c : sums) {
		SCOPED_TRACE(c.name);
		struct timeval r = timeval_sum(&c.a, &c.b);
		EXPECT_EQ(r.tv_sec, c.want.tv_sec);
		EXPECT_EQ(r.tv_usec, c.want.tv_usec);
	}
}

TEST(Timeval, Arithmetic)
{
	struct timeval a = {5, 999999};
	struct timeval r = timeval_add(&a, 0, 1);
	EXPECT_EQ(r.tv_sec, 6);
	EXPECT_EQ(r.tv_usec, 0);
	struct timeval x = {10, 900000}, y = {12, 100000};
	// 12.1 - 10.9 needs a borrow from the seconds. With the arguments swapped the interval would
	// be negative, and the result is zero instead.
	r = timeval_until(&x, &y);
	EXPECT_EQ(r.tv_sec, 1);
	EXPECT_EQ(r.tv_usec, 200000);
	r = timeval_until(&y, &x);
	EXPECT_TRUE(timeval_is_zero(&r));
	// "never" from before the epoch is further than a time value holds:
	// the longest interval, not a negative one, and the elapsed times of
	// the same two are made without overflowing the difference
	{
		const time_t far = std::numeric_limits<time_t>::max();
		struct timeval before = {-5, 0}, never = {far, 0};
		r = timeval_until(&before, &never);
		EXPECT_EQ(r.tv_sec, far);
		EXPECT_EQ(r.tv_usec, 999999);
		// Elapsed times are doubles and keep their sign, unlike timeval_until. The bound of 9.2e18
		// sits just under 2^63, about 9.22e18.
		EXPECT_GT(timeval_elapsed2(&before, &never), 9.2e18);
		EXPECT_LT(timeval_elapsed2(&never, &before), -9.2e18);
		struct timespec tb = {-5, 0}, tn = {far, 0};
		EXPECT_GT(timespec_elapsed2(&tb, &tn), 9.2e18);
	}
	EXPECT_EQ(timeval_compare(&x, &y), -1);
	EXPECT_EQ(timeval_compare(&y, &x), 1);
	EXPECT_EQ(timeval_compare(&x, &x), 0);
	EXPECT_EQ(timeval_min(&x, &y).tv_sec, 10);
	EXPECT_EQ(timeval_max(&x, &y).tv_sec, 12);
	r = timeval_sum(&x, &y);
	EXPECT_EQ(r.tv_sec, 23);
	EXPECT_EQ(r.tv_usec, 0);
	// Mind the argument order: the elapsed functions take the start first, while the usec and nsec
	// differences subtract their second argument from the first.
	EXPECT_DOUBLE_EQ(timeval_elapsed2(&x, &y), 1.2);
	EXPECT_EQ(usec_time_diff(&y, &x), 1200000);
	struct timespec p = {1, 5}, q = {3, 1};
	EXPECT_EQ(nsec_time_diff(&q, &p), 1999999996);
	EXPECT_EQ(timespec_compare(&p, &q), -1);
	EXPECT_EQ(timespec_min(&q, &p).tv_sec, 1);
	struct timeval big = {(time_t)1 << 33, 0}, small = {0, 0};
	EXPECT_EQ(usec_time_diff(&big, &small), (int64_t)1000000 << 33) << "native 64-bit seconds";

	// The clock may not have moved between the two calls, so a deadline equal to the current time
	// has to count as expired.
	struct timeval now = timeval_current();
	EXPECT_TRUE(timeval_expired(&now));
	struct timeval later = timeval_current_ofs(100, 0);
	EXPECT_FALSE(timeval_expired(&later));
	// Just lower bounds are checked, a little under the requested offset, so a slow machine cannot
	// fail the test.
	struct timeval ms = timeval_current_ofs_msec(1500);
	EXPECT_GE(timeval_elapsed2(&now, &ms), 1.4);
	struct timeval us = timeval_current_ofs_usec(2500000);
	EXPECT_GE(timeval_elapsed2(&now, &us), 2.4);
	EXPECT_EQ(timeval_set(3, 4).tv_usec, 4);
	struct timespec m1, m2;
	EXPECT_EQ(clock_gettime_mono(&m1), 0);
	time_t tm = 0;
	EXPECT_EQ(time_mono(&tm), tm);
	EXPECT_EQ(clock_gettime_mono(&m2), 0);
	EXPECT_GE(timespec_compare(&m2, &m1), 0);
	EXPECT_GE(timespec_elapsed(&p), 0.0);
	EXPECT_GE(timeval_elapsed(&x), 0.0);
}

// Runs a test under chosen zones and puts the old one back. TZ belongs to the whole process, so a
// zone left set would leak into later tests. had_tz is kept apart from the text because an unset
// TZ and an empty one are different settings.
class ZoneTest : public ::testing::Test {
protected:
	std::string saved_tz;
	bool had_tz = false;
	void SetUp() override
	{
		const char *tz = getenv("TZ");
		had_tz = tz != nullptr;
		// Copied into a string, since a later setenv may invalidate the pointer from getenv.
		saved_tz = tz ? tz : "";
	}
	void TearDown() override
	{
		if (had_tz) {
			setenv("TZ", saved_tz.c_str(), 1);
		} else {
			unsetenv("TZ");
		}
		tzset();
	}
	static void use_zone(const char *tz)
	{
		setenv("TZ", tz, 1);
		// The C library caches the zone rules; changing TZ without tzset may leave the old zone in
		// effect.
		tzset();
	}
};

TEST_F(ZoneTest, Strings)
{
	void *ctx = hpool_named_const(nullptr, 0, "time strings");
	// Zone names under Etc have their sign reversed, so GMT-2 prints as +02:00.
	use_zone("Etc/GMT-2");                 // two hours ahead of UTC
	struct timeval tv = {1709593629, 123}; // 2024-03-04 23:07:09 UTC
	struct timeval_buf buf;
	// The second flag adds microseconds to the plain form. The first selects the ISO form with the
	// zone offset, which shows microseconds even when the second flag is false.
	EXPECT_STREQ(timeval_str_buf(&tv, false, false, &buf), "2024/03/05 01:07:09");
	EXPECT_STREQ(timeval_str_buf(&tv, false, true, &buf), "2024/03/05 01:07:09.000123");
	EXPECT_STREQ(timeval_str_buf(&tv, true, false, &buf), "2024-03-05T01:07:09.000123+02:00");
	tv.tv_sec = 1709591400; // 00:30 local, the day after UTC's
	EXPECT_STREQ(timeval_str_buf(&tv, true, false, &buf), "2024-03-05T00:30:00.000123+02:00");
	// A negative offset with a half hour: -12600 seconds has to split into 3 hours and 30 minutes
	// under one sign.
	use_zone("America/St_Johns");
	EXPECT_STREQ(timeval_str_buf(&tv, true, false, &buf), "2024-03-04T19:00:00.000123-03:30");
	EXPECT_STREQ(timeval_string(ctx, &tv, false), "2024/03/04 19:00:00");

	use_zone("UTC");
	EXPECT_STREQ(http_timestring(ctx, get_time_t_max()), "never");
	EXPECT_STREQ(http_timestring(ctx, 0), "Thu, 01 Jan 1970 00:00:00 UTC");
	EXPECT_STREQ(timestring(ctx, 0), "Thu Jan  1 00:00:00 1970 UTC");
	EXPECT_STREQ(nt_time_string(ctx, 0), "NTTIME(0)");
	EXPECT_STREQ(nt_time_string(ctx, UINT64_C(116444736010000000)), "Thu Jan  1 00:00:01 1970 UTC");
	// The year of 2^60 seconds does not fit the int in struct tm, so there is no calendar form and
	// the raw count is printed.
	EXPECT_STREQ(timestring(ctx, (time_t)1 << 60), "1152921504606846976 seconds since the Epoch");
	EXPECT_NE(current_timestring(ctx, true), nullptr);
	_hpool_free(ctx, __location__);
}

// Expectations from Python: for each instant, the offset local minus UTC,
// the local broken-down time, the NTTIME and the RFC 3339 text.
struct PyRow {
	long long t;
	long offset;
	int year, month, day, hour, minute, second;
	unsigned long long nttime;
	std::string rfc3339;
};

// Runs one Python process for all instants and parses one line of ten fields for each. Lines that
// do not parse are dropped without an error, so the caller has to compare the number of rows with
// the number of instants.
std::vector<PyRow> python_rows(const char *tz, const std::vector<long long> &instants)
{
	std::ostringstream cmd;
	// The script sits in single quotes for the shell and so must contain none itself. Ticks are
	// computed in whole microseconds times ten, which avoids floating point. The microsecond is
	// set to 7 so that isoformat prints a fraction; the caller formats the same 7.
	cmd << "/usr/bin/python3 -c '"
	    << "import sys, datetime as d, zoneinfo\n"
	    << "z = zoneinfo.ZoneInfo(sys.argv[1]); utc = d.timezone.utc\n"
	    << "e = d.datetime(1601, 1, 1, tzinfo=utc)\n"
	    << "for a in sys.argv[2:]:\n"
	    << "  t = int(a); u = d.datetime(1970, 1, 1, tzinfo=utc) + d.timedelta(seconds=t)\n"
	    << "  l = u.astimezone(z); o = int(l.utcoffset().total_seconds())\n"
	    << "  nt = (u - e) // d.timedelta(microseconds=1) * 10\n"
	    << "  r = l.replace(microsecond=7).isoformat()\n"
	    << "  print(t, o, l.year, l.month, l.day, l.hour, l.minute, l.second, nt, r)\n"
	    << "' " << tz;
	for (long long t : instants) {
		cmd << " " << t;
	}
	std::vector<PyRow> rows;
	std::istringstream out(korvi::test::command_output(cmd.str()));
	std::string line;
	while (std::getline(out, line)) {
		PyRow r;
		char text[128];
		// The ISO text has a T and no space between date and time, so a single %127s takes it
		// whole and leaves room for the terminator.
		if (sscanf(line.c_str(), "%lld %ld %d %d %d %d %d %d %llu %127s", &r.t, &r.offset, &r.year, &r.month,
		           &r.day, &r.hour, &r.minute, &r.second, &r.nttime, text) == 10) {
			r.rfc3339 = text;
			rows.push_back(r);
		}
	}
	return rows;
}

TEST_F(ZoneTest, AgainstPython)
{
	// Clock changes are tested one second before, at and after the switch. Zero is left out
	// because unix_to_nt_time treats it as a marker, not as 1970.
	const std::vector<long long> instants = {
	        -11644473600LL + 86400, // 1601-01-02
	        -2208988800LL,          // 1900-01-01
	        -1000000000LL,          // 1938
	        -14182940LL,            // 1969-07-20 20:17:40
	        -1,
	        1,
	        86399,
	        315532800LL, // 1980-01-01
	        315532801LL,
	        951782400LL, // 2000-02-29
	        1711846799LL,
	        1711846800LL,
	        1711846801LL, // Berlin spring 2024
	        1729990799LL,
	        1729990800LL,
	        1729990801LL, // Berlin autumn 2024
	        1710053999LL,
	        1710054000LL,
	        1710054001LL, // New York spring 2024
	        1730613599LL,
	        1730613600LL,
	        1730613601LL, // New York autumn 2024
	        2147483647LL,
	        2147483648LL,
	        2147483649LL,  // the 32-bit edge
	        4102444800LL,  // 2100-01-01
	        4294967295LL,  // 2106-02-07
	        4354819199LL,  // 2107-12-31 23:59:59 UTC
	        32503680000LL, // 3000-01-01
	};
	for (const char *tz : {"Europe/Berlin", "America/New_York"}) {
		use_zone(tz);
		std::vector<PyRow> rows = python_rows(tz, instants);
		// Catches an interpreter or zone database that is missing, as well as dropped lines, which
		// the loop below would pass over.
		ASSERT_EQ(rows.size(), instants.size()) << tz;
		for (const PyRow &r : rows) {
			SCOPED_TRACE(std::string(tz) + " t=" + std::to_string(r.t));
			time_t t = (time_t)r.t;
			int zone = get_time_zone(t);
			// The two offsets have opposite signs: in a Berlin winter get_time_zone gives -3600
			// and Python 3600.
			EXPECT_EQ(zone, -r.offset);

			NTTIME nt;
			unix_to_nt_time(&nt, t);
			if (t != -1 && t != 0) {
				EXPECT_EQ(nt, r.nttime);
			}
			struct timeval tv = {t, 250};
			// 250 microseconds are 2500 ticks. The timeval conversion treats -1 as a real instant,
			// but the timespec one keeps it as a marker even with nanoseconds set.
			EXPECT_EQ(timeval_to_nttime(&tv), r.nttime + 2500);
			EXPECT_EQ(unix_timespec_to_nt_time({t, 250000}), t == -1 ? UINT64_MAX : r.nttime + 2500);
			struct timeval back;
			nttime_to_timeval(&back, r.nttime + 2500);
			if (t > 0) {
				EXPECT_EQ(nt_time_to_unix(r.nttime), t);
				EXPECT_EQ(back.tv_sec, t);
				EXPECT_EQ(back.tv_usec, 250);
			} else {
				// Instants before 1970 have no time_t image here.
				EXPECT_EQ(nt_time_to_unix(r.nttime), 0);
				EXPECT_TRUE(timeval_is_zero(&back));
			}

			struct timeval_buf b;
			struct timeval tv7 = {t, 7};
			// The RFC 3339 offset has hours and minutes only, while Python appends seconds for an
			// offset such as 3208, which is 53 minutes 28 seconds.
			if (r.offset % 60 == 0) { // local mean time offsets carry seconds
				EXPECT_EQ(std::string(timeval_str_buf(&tv7, true, false, &b)), r.rfc3339);
			}

			// DOS dates carry local time: packed with the zone offset,
			// they show Python's local fields and read back to the instant.
			if (r.year >= 1980 && r.year <= 2107) {
				uint8_t buf[4];
				push_dos_date(buf, 0, t, zone);
				uint32_t word = buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24;
				int y, mo, d, h, mi, s;
				interpret_dos_date(word, &y, &mo, &d, &h, &mi, &s);
				EXPECT_EQ(y + 1900, r.year);
				EXPECT_EQ(mo + 1, r.month);
				EXPECT_EQ(d, r.day);
				EXPECT_EQ(h, r.hour);
				EXPECT_EQ(mi, r.minute);
				EXPECT_EQ(s, r.second & ~1);
				// In autumn the same local fields occur twice. Passing the offset of the original
				// instant picks the right one, so just the odd second is lost.
				EXPECT_EQ(pull_dos_date(buf, zone), t - (r.second & 1));
				push_dos_date2(buf, 0, t, zone);
				EXPECT_EQ(pull_dos_date2(buf, zone), t - (r.second & 1));
			}
		}
	}
}

} // namespace
