/*
 * Checks conversions between Unix seconds, NTTIME ticks of 100 nanoseconds, DOS date words and
 * text. Most results are fixed values, chosen around the special ones and the rounding limits;
 * local time is compared with what Python computes for the same instants. That last test changes
 * TZ and the stored zone offset for the whole process, so it puts both back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/platform_time.h>

#include "common/command.h"

using korvi::test::command_output;

namespace {

// Reads eight bytes, lowest first. The cast to uint8_t stops a negative char from filling the
// higher bits with ones, and the widening to NTTIME has to come before a shift of up to 56.
NTTIME le64(const char *p)
{
	NTTIME v = 0;
	for (int i = 0; i < 8; i++) {
		v |= (NTTIME)(uint8_t)p[i] << (8 * i);
	}
	return v;
}

TEST(Time, AbsoluteIntervals)
{
	// An interval is stored as the inverted number of ticks, so 30 days are ~(2592000 * 10000000).
	// Zero stays zero, and two special values both mean -1. Half a second rounds up: 4999999 ticks
	// give 0, 5000000 give 1.
	const struct {
		NTTIME nt;
		time_t t;
	} rows[] = {
	        {0, 0},
	        {~UINT64_C(0), -1},
	        {UINT64_C(0x8000000000000000), -1},
	        {~(UINT64_C(30) * 86400 * 10000000), 2592000},
	        {~UINT64_C(4999999), 0},
	        {~UINT64_C(5000000), 1},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(nt_time_to_unix_abs(&r.nt), r.t) << std::hex << r.nt;
		uint64_t u = r.nt;
		EXPECT_EQ(uint64s_nt_time_to_unix_abs(&u), r.t);
	}
	NTTIME nt;
	unix_to_nt_time_abs(&nt, 1);
	EXPECT_EQ(nt, ~UINT64_C(10000000));
	// Zero is not inverted, since all ones would read back as -1.
	unix_to_nt_time_abs(&nt, 0);
	EXPECT_EQ(nt, 0u);
	unix_to_nt_time_abs(&nt, -1);
	EXPECT_EQ(nt, UINT64_C(0x8000000000000000));
	unix_to_nt_time_abs(&nt, get_time_t_max());
	EXPECT_EQ(nt, UINT64_C(0x7FFFFFFFFFFFFFFF));
	unix_to_nt_time_abs(&nt, 2592000);
	EXPECT_EQ(nt_time_to_unix_abs(&nt), 2592000);
	// Seconds whose ticks pass 64 bits give the form's furthest values,
	// not an undefined conversion (UBSan's float-cast check in the ASan tree).
	unix_to_nt_time_abs(&nt, INT64_C(1) << 40);
	EXPECT_EQ(nt, ~UINT64_C(0x7FFFFFFFFFFFFFFF));
	unix_to_nt_time_abs(&nt, -(INT64_C(1) << 40));
	EXPECT_EQ(nt, ~UINT64_C(0x8000000000000000));
}

TEST(Time, LongDates)
{
	char p[8];
	memset(p, 0xFF, sizeof(p));
	struct timespec ts = interpret_long_date(p);
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, 0);
	memset(p, 0, sizeof(p));
	ts = interpret_long_date(p);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);

	// The fill pattern shows whether all eight bytes get written, even for a time of 0.
	memset(p, 0x55, sizeof(p));
	put_long_date(p, 0);
	EXPECT_EQ(le64(p), 0u);
	put_long_date(p, get_time_t_max());
	EXPECT_EQ(le64(p), UINT64_C(0x7FFFFFFFFFFFFFFF));
	put_long_date(p, 1704067200);
	// 11644473600 is the number of seconds from 1601, where NTTIME starts, to 1970.
	EXPECT_EQ(le64(p), (UINT64_C(1704067200) + UINT64_C(11644473600)) * 10000000);
	ts = interpret_long_date(p);
	EXPECT_EQ(ts.tv_sec, 1704067200);

	// Whole seconds round to the nearest, here up to 1001. Milliseconds are cut off, and the
	// finest setting still loses the last 23 nanoseconds, because a tick is 100.
	struct timespec fine = {1000, 600000123};
	put_long_date_timespec(TIMESTAMP_SET_SECONDS, p, fine);
	EXPECT_EQ(interpret_long_date(p).tv_sec, 1001);
	put_long_date_timespec(TIMESTAMP_SET_MSEC, p, fine);
	EXPECT_EQ(interpret_long_date(p).tv_nsec, 600000000);
	put_long_date_timespec(TIMESTAMP_SET_NT_OR_BETTER, p, fine);
	EXPECT_EQ(interpret_long_date(p).tv_nsec, 600000100);

	// DOS file times have steps of two seconds, so an odd second goes down to the even one.
	struct timespec d = {1001, 999};
	dos_filetime_timespec(&d);
	EXPECT_EQ(d.tv_sec, 1000);
	EXPECT_EQ(d.tv_nsec, 0);
}

TEST(Time, TestsParsersAndDisplay)
{
	const NTTIME zero = 0, max = UINT64_C(0x7FFFFFFFFFFFFFFF), inf = UINT64_C(0x8000000000000000), one = 1;
	EXPECT_TRUE(nt_time_is_zero(&zero));
	EXPECT_FALSE(nt_time_is_zero(&one));
	// Zero counts as set; the two extreme values do not.
	EXPECT_TRUE(nt_time_is_set(&zero));
	EXPECT_FALSE(nt_time_is_set(&max));
	EXPECT_FALSE(nt_time_is_set(&inf));

	// The prefix picks the base, as with strtoull and base 0: 0x is hexadecimal and a leading 0
	// octal.
	EXPECT_EQ(nttime_from_string("0x10"), 16u);
	EXPECT_EQ(nttime_from_string("010"), 8u);
	EXPECT_EQ(nttime_from_string("12345678901234"), UINT64_C(12345678901234));
	EXPECT_EQ(nttime_from_string("junk"), 0u);
	EXPECT_EQ(convert_time_t_to_uint32_t(convert_uint32_t_to_time_t(0xFFFFFFFFu)), 0xFFFFFFFFu);

	// RFC 4517 generalized time: the six fields, then anything.
	EXPECT_EQ(generalized_to_unix_time("20240101000000Z"), 1704067200);
	// The fraction is ignored. The next string ends before the seconds field and gives 0, as the
	// empty one does.
	EXPECT_EQ(generalized_to_unix_time("20240229123456.5Z"), 1709210096);
	EXPECT_EQ(generalized_to_unix_time("202401010000"), 0);
	EXPECT_EQ(generalized_to_unix_time(""), 0);

	EXPECT_STREQ(display_time(0), "Now");
	EXPECT_STREQ(display_time(UINT64_C(0x8000000000000000)), "Never");
	HPOOL_CTX *frame = hpool_stackframe();
	// 90061 is 86400 + 3600 + 60 + 1, one of each unit. In the next value the remaining 0.7 second
	// is dropped, not rounded.
	EXPECT_STREQ(display_time(~(UINT64_C(90061) * 10000000)), "1 days, 1 hours, 1 minutes, 1 seconds");
	EXPECT_STREQ(display_time(~(UINT64_C(1) << 62)), "5337599 days, 13 hours, 24 minutes, 2 seconds");
	hpool_free(frame);

	EXPECT_EQ(strlen(time_to_asc(0)), 25u);
}

TEST(Time, ProcessTimes)
{
	TimeInit();
	struct timeval start, again, up;
	get_startup_time(&start);
	EXPECT_NE(start.tv_sec, 0);
	// A second call must not move the startup time.
	TimeInit();
	get_startup_time(&again);
	EXPECT_EQ(start.tv_sec, again.tv_sec);
	EXPECT_EQ(start.tv_usec, again.tv_usec);
	get_process_uptime(&up);
	EXPECT_GE(up.tv_sec, 0);
	EXPECT_LT(up.tv_usec, 1000000);
}

// The zone offset and the DOS words of local time, against Python's
// zoneinfo, in two zones on both sides of Greenwich with summer time.
TEST(Time, ZoneOffsetAndDosWordsAgainstPython)
{
	if (system("python3 -c 'import zoneinfo; zoneinfo.ZoneInfo(\"Europe/Berlin\")' 2>/dev/null") != 0) {
		GTEST_SKIP() << "python3 zoneinfo with tz data missing";
	}
	const char *old_tz = getenv("TZ");
	// The text is copied because setenv may make the pointer from getenv invalid. Afterwards
	// old_tz only tells whether TZ was set at all.
	std::string saved = old_tz ? old_tz : "";
	// Winter, summer, an odd second just before 2000, the moment in October 2010 when Berlin
	// leaves summer time while New York still has it, and a date in 2033.
	const std::vector<time_t> instants = {1704067200, 1719835200, 946684799, 1288486800, 2000000000};
	for (const char *zone : {"Europe/Berlin", "America/New_York"}) {
		setenv("TZ", zone, 1);
		// The C library takes over the new TZ value here.
		tzset();
		std::ostringstream py;
		py << "python3 -c '\n"
		   << "import datetime, zoneinfo\n"
		   << "z = zoneinfo.ZoneInfo(\"" << zone << "\")\n"
		   << "for t in [";
		for (time_t t : instants) {
			py << t << ",";
		}
		// The offset is what has to be added to local time to reach UTC, so Berlin in winter has
		// -3600. The time word holds half the seconds, the minutes from bit 5 and the hours from
		// bit 11; the date word holds the day, the month from bit 5 and the years since 1980 from
		// bit 9.
		py << "]:\n"
		   << "  d = datetime.datetime.fromtimestamp(t, z)\n"
		   << "  off = -int(d.utcoffset().total_seconds())\n"
		   << "  tw = (d.second // 2) | (d.minute << 5) | (d.hour << 11)\n"
		   << "  dw = d.day | (d.month << 5) | ((d.year - 1980) << 9)\n"
		   << "  print(off, tw, dw)\n'";
		std::istringstream out(command_output(py.str()));
		for (time_t t : instants) {
			int off;
			unsigned tw, dw;
			out >> off >> tw >> dw;
			EXPECT_EQ(set_server_zone_offset(t), off) << zone << " " << t;
			EXPECT_EQ(get_server_zone_offset(), off);
			char buf[12] = {};
			srv_put_dos_date(buf, 0, t);
			srv_put_dos_date2(buf, 4, t);
			srv_put_dos_date3(buf, 8, t);
			// Reads a 16-bit word, low byte first.
			auto w = [&](int i) {
				return (unsigned)(uint8_t)buf[i] | ((unsigned)(uint8_t)buf[i + 1] << 8);
			};
			// The first form stores the time word before the date word, the second form the other
			// way round.
			EXPECT_EQ(w(0), tw) << zone << " " << t;
			EXPECT_EQ(w(2), dw) << zone << " " << t;
			EXPECT_EQ(w(4), dw);
			EXPECT_EQ(w(6), tw);
			// Odd seconds are lost in the DOS words.
			EXPECT_EQ(srv_make_unix_date(buf), t & ~(time_t)1) << zone;
			EXPECT_EQ(srv_make_unix_date2(buf + 4), t & ~(time_t)1);
			// The third form holds plain seconds and keeps the odd one. Read with an offset of 0
			// it gives local time, t - off.
			EXPECT_EQ(srv_make_unix_date3(buf + 8), t);
			EXPECT_EQ(make_unix_date3(buf + 8, 0), t - off);
		}
	}
	// An unset TZ must become unset again, because an empty value would mean something else.
	if (old_tz) {
		setenv("TZ", saved.c_str(), 1);
	} else {
		unsetenv("TZ");
	}
	tzset();
	set_server_zone_offset(0);
}

} // namespace
