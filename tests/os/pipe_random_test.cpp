#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <korvi/platform_os2.h>

namespace {

// Both ends are read and written and can be polled: the loops' wakeup
// pipes write on either side.
TEST(OsPipe, BothEndsCarryBytesAndPoll)
{
	int fds[2];
	ASSERT_EQ(os2_pipe(fds), 0);
	for (int w = 0; w < 2; w++) {
		int r = 1 - w;
		ASSERT_EQ(write(fds[w], "k", 1), 1);
		struct pollfd p = {fds[r], POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 1000), 1);
		char c = 0;
		ASSERT_EQ(read(fds[r], &c, 1), 1);
		EXPECT_EQ(c, 'k');
	}
	close(fds[0]);
	close(fds[1]);
}

// getrandom hands out at most 256 bytes per call without a short read;
// a longer request goes round the loop and is filled to its end.
TEST(OsRandom, LongRequestFilledToTheEnd)
{
	for (size_t n : {size_t(0), size_t(1), size_t(256), size_t(257), size_t(70000)}) {
		std::vector<unsigned char> buf(n + 16, 0);
		EXPECT_EQ(os2_randget(buf.data(), n), n);
		// the last 16 bytes of a request (zero for empty ones) are not all
		// zero, and nothing beyond it is touched
		if (n >= 16) {
			unsigned char any = 0;
			for (size_t i = n - 16; i < n; i++)
				any |= buf[i];
			EXPECT_NE(any, 0) << n;
		}
		for (size_t i = n; i < n + 16; i++)
			EXPECT_EQ(buf[i], 0) << n;
	}
}

} // namespace
