// I/O vectors: total length, gathering into one buffer, dropping leading
// bytes.

#include <climits>
#include <cstring>

#include <korvi/util_sys.h>

extern "C" {

// Adds up the lengths of an I/O vector, gathers its bytes into one buffer and drops bytes already
// handled from its front. The total is returned even when buflen is too small, so a null buffer of
// size 0 just measures.
KORVI_EXPORT ssize_t iov_buf(const struct iovec *iov, int iovcnt, uint8_t *buf, size_t buflen) noexcept
{
	size_t needed = 0;
	uint8_t *p = buf;
	for (int i = 0; i < iovcnt; i++) {
		size_t thislen = iov[i].iov_len;
		size_t tmp = needed + thislen;
		if (tmp < needed || tmp > SSIZE_MAX)
			return -1;
		needed = tmp;
		if (needed <= buflen && thislen > 0) {
			memcpy(p, iov[i].iov_base, thislen);
			p += thislen;
		}
	}
	return (ssize_t)needed;
}

KORVI_EXPORT ssize_t iov_buflen(const struct iovec *iov, int iovcnt) noexcept
{
	return iov_buf(iov, iovcnt, nullptr, 0);
}

// For lengths 3 and 5, n = 4 drops the first entry and leaves 4 bytes of the second. False means n
// exceeds the total, with nothing changed.
KORVI_EXPORT bool iov_advance(struct iovec **iov, int *iovcnt, size_t n) noexcept
{
	struct iovec *v = *iov;
	int cnt = *iovcnt;

	while (n > 0) {
		if (cnt == 0)
			return false;
		if (n < v[0].iov_len) {
			v[0].iov_base = (uint8_t *)v[0].iov_base + n;
			v[0].iov_len -= n;
			break;
		}
		n -= v[0].iov_len;
		v += 1;
		cnt -= 1;
	}
	while (cnt > 0 && v[0].iov_len == 0) {
		v += 1;
		cnt -= 1;
	}
	*iov = v;
	*iovcnt = cnt;
	return true;
}

} // extern "C"
