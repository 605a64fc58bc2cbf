// Buffered streams over descriptors. A stream is read-only or write-only;
// its buffer is allocated on first use.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <korvi/util_xfile.h>

#include "util/sys/format_write.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <climits>

namespace {

// Buffers reads and writes over descriptors, one direction per stream. In a reader bufused counts
// the unread bytes starting at next; in a writer it counts the unwritten bytes from the start of
// buf. Readers refill only when bufused is 0, and writers empty the buffer through x_fflush when
// it fills, after a newline in line mode, and before a seek, a buffer change or the close. The
// error flag stays once set, while x_tseek can clear the end flag.
XFILE stdin_record = {0, nullptr, nullptr, X_FILE_BUFFER_SIZE, 0, O_RDONLY, X_BUF_FULL, 0};
XFILE stdout_record = {1, nullptr, nullptr, X_FILE_BUFFER_SIZE, 0, O_WRONLY, X_BUF_LINE, 0};
XFILE stderr_record = {2, nullptr, nullptr, 0, 0, O_WRONLY, X_BUF_NONE, 0};

// These three records are static storage, so x_fclose must not free them.
bool is_standard(const XFILE *f)
{
	return f == &stdin_record || f == &stdout_record || f == &stderr_record;
}

// false when the stream has no buffer and none can be made
bool x_allocate_buffer(XFILE *f)
{
	if (f->buf != nullptr)
		return true;
	if (f->bufsize == 0)
		return false;
	// x_setvbuf keeps the size 0 or 1 to 0x7fffffff
	KORVI_BOUND(f->bufsize > 0);
	f->buf = (char *)korvi::sys_malloc((size_t)f->bufsize);
	if (f->buf == nullptr)
		return false;
	f->next = f->buf;
	return true;
}

// Does nothing while unread bytes remain, since a refill would overwrite them. End of file, a
// failed read and a missing buffer all leave bufused at 0, which the callers take as the end.
void x_fillbuf(XFILE *f)
{
	if (f->bufused != 0)
		return;
	if (!x_allocate_buffer(f))
		return;
	ssize_t n = read(f->fd, f->buf, (size_t)f->bufsize);
	if (n <= 0)
		return;
	KORVI_BOUND(n <= f->bufsize);
	f->bufused = (int)n;
	f->next = f->buf;
}

} // namespace

extern "C" {

XFILE *x_stdin = &stdin_record;
XFILE *x_stdout = &stdout_record;
XFILE *x_stderr = &stderr_record;

// The buffer argument is ignored; the stream allocates its own on first use. Fails while bytes are
// still held, so a reader with unread data cannot change its buffer.
KORVI_EXPORT int x_setvbuf(XFILE *f, char *, int mode, size_t size) noexcept
{
	x_fflush(f);
	if (f->bufused != 0)
		return -1;

	free(f->buf);
	f->buf = nullptr;
	f->next = nullptr;
	f->bufsize = 0;
	f->bufused = 0;

	// Reads go through the buffer, so an unbuffered reader would have size 0 and never get any
	// data.
	if ((f->open_flags & O_ACCMODE) == O_RDONLY)
		mode = X_BUF_FULL;
	f->buftype = mode;
	if (mode != X_BUF_NONE)
		f->bufsize = size != 0 && size <= 0x7fffffff ? (int)size : X_FILE_BUFFER_SIZE;
	return 0;
}

KORVI_EXPORT XFILE *x_fopen(const char *fname, int flags, int mode) noexcept
{
	XFILE *ret = (XFILE *)korvi::sys_calloc(1, sizeof(XFILE));
	if (ret == nullptr)
		return nullptr;
	// One buffer and one count cannot hold read-ahead and pending output at once.
	if ((flags & O_ACCMODE) == O_RDWR) {
		free(ret);
		errno = EINVAL;
		return nullptr;
	}
	ret->open_flags = flags;
	ret->fd = open(fname, flags, mode);
	if (ret->fd == -1) {
		free(ret);
		return nullptr;
	}
	x_setvbuf(ret, nullptr, X_BUF_FULL, X_FILE_BUFFER_SIZE);
	return ret;
}

// The copy starts with an empty buffer and full buffering, whatever f uses. Bytes held in f stay
// with f, while the file offset is shared, as dup does.
KORVI_EXPORT XFILE *x_fdup(const XFILE *f) noexcept
{
	int fd = dup(x_fileno(f));
	if (fd < 0)
		return nullptr;
	XFILE *ret = (XFILE *)korvi::sys_calloc(1, sizeof(XFILE));
	if (ret == nullptr) {
		close(fd);
		return nullptr;
	}
	ret->fd = fd;
	ret->open_flags = f->open_flags;
	x_setvbuf(ret, nullptr, X_BUF_FULL, X_FILE_BUFFER_SIZE);
	return ret;
}

KORVI_EXPORT int x_fclose(XFILE *f) noexcept
{
	// Bytes still buffered that cannot be written are lost: the close
	// says so, with the write's errno, even when the descriptor closes.
	bool lost = (f->open_flags & O_ACCMODE) == O_WRONLY && f->bufused != 0 && x_fflush(f) != 0;
	int lost_errno = errno;
	int ret = close(f->fd);
	if (lost) {
		ret = -1;
		errno = lost_errno;
	}
	f->fd = -1;
	if (f->buf != nullptr) {
		// The buffer may have held anything, passwords included.
		KORVI_BOUND(f->bufsize > 0);
		memset(f->buf, 0, (size_t)f->bufsize);
		free(f->buf);
		f->buf = nullptr;
		f->next = nullptr;
		f->bufused = 0;
	}
	if (!is_standard(f))
		free(f);
	return ret;
}

KORVI_EXPORT int x_setbuffer(XFILE *f, char *buf, size_t size) noexcept
{
	return x_setvbuf(f, buf, buf != nullptr ? X_BUF_FULL : X_BUF_NONE, size);
}

KORVI_EXPORT int x_setbuf(XFILE *f, char *buf) noexcept
{
	return x_setbuffer(f, buf, X_FILE_BUFFER_SIZE);
}

KORVI_EXPORT int x_setlinebuf(XFILE *f) noexcept
{
	return x_setvbuf(f, nullptr, X_BUF_LINE, 0);
}

KORVI_EXPORT size_t x_fwrite(const void *p, size_t size, size_t nmemb, XFILE *f) noexcept
{
	if (size == 0)
		return 0;
	size_t total = size * nmemb;
	// Dividing back detects a product that wrapped, before it is used as a byte count.
	if (nmemb != 0 && total / nmemb != size) {
		errno = EINVAL;
		return (size_t)-1;
	}

	// Without a buffer the data goes straight to the descriptor, so failing to allocate one does
	// not fail the write.
	if (f->buftype == X_BUF_NONE || !x_allocate_buffer(f)) {
		ssize_t ret = write(f->fd, p, total);
		if (ret == -1)
			return (size_t)-1;
		return (size_t)ret / size;
	}

	const char *data = (const char *)p;
	size_t done = 0;
	while (done < total) {
		size_t room = (size_t)(f->bufsize - f->bufused);
		size_t n = total - done < room ? total - done : room;
		memcpy(f->buf + f->bufused, data + done, n);
		KORVI_BOUND(n <= INT_MAX);
		f->bufused += (int)n;
		done += n;
		if (f->bufused == f->bufsize) {
			// A flush that cannot empty the buffer stops the copy rather
			// than retrying for ever.
			if (x_fflush(f) != 0 && f->bufused == f->bufsize)
				break;
		}
	}

	// The search runs backwards over the copied bytes only. One newline is enough to flush the
	// whole buffer, including text after it: "a\nb" sends all three bytes.
	if (f->buftype == X_BUF_LINE && f->bufused != 0) {
		for (size_t i = done; i > 0; i--) {
			if (data[i - 1] == '\n') {
				x_fflush(f);
				break;
			}
		}
	}
	return done / size;
}

KORVI_EXPORT int x_vfprintf(XFILE *f, const char *format, va_list ap) noexcept
{
	return korvi::util::format_and_write(format, ap, [f](const char *p, size_t len) {
		size_t n = x_fwrite(p, 1, len, f);
		// at most len, the int length of one formatted string
		KORVI_BOUND(n <= INT_MAX);
		return (int)n;
	});
}

KORVI_EXPORT int x_fprintf(XFILE *f, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	int ret = x_vfprintf(f, format, ap);
	va_end(ap);
	return ret;
}

KORVI_EXPORT int x_fflush(XFILE *f) noexcept
{
	if (f->flags & X_ERROR_FLAG)
		return -1;
	if ((f->open_flags & O_ACCMODE) != O_WRONLY) {
		errno = EINVAL;
		return -1;
	}
	if (f->bufused == 0 || f->buf == nullptr)
		return 0;

	ssize_t ret = write(f->fd, f->buf, (size_t)f->bufused);
	// A write that fails outright leaves the buffer and the flags alone, so a later flush can try
	// again.
	if (ret == -1)
		return -1;
	KORVI_BOUND(ret >= 0 && ret <= f->bufused);
	f->bufused -= (int)ret;
	// After a short write the rest moves to the front, keeping the writer's layout: 4 of 10 bytes
	// written leaves 6 at the start of buf. The error flag then blocks further flushes.
	if (f->bufused > 0) {
		f->flags |= X_ERROR_FLAG;
		memmove(f->buf, f->buf + ret, (size_t)f->bufused);
		return -1;
	}
	return 0;
}

KORVI_EXPORT int x_fgetc(XFILE *f) noexcept
{
	if (f->flags & (X_EOF_FLAG | X_ERROR_FLAG))
		return -1;
	if (f->bufused == 0)
		x_fillbuf(f);
	if (f->bufused == 0) {
		f->flags |= X_EOF_FLAG;
		return -1;
	}
	// Reading through unsigned char makes the byte 0xFF return 255, distinct from the -1 for the
	// end.
	int ret = *(unsigned char *)f->next;
	f->next++;
	f->bufused--;
	return ret;
}

// Returns whole items, though bytes of an incomplete last item are copied and consumed: 10 bytes
// left with size 4 gives 2.
KORVI_EXPORT size_t x_fread(void *p, size_t size, size_t nmemb, XFILE *f) noexcept
{
	if (size == 0)
		return 0;
	size_t remaining = size * nmemb;
	if (nmemb != 0 && remaining / nmemb != size)
		return 0;
	size_t total = 0;
	while (remaining > 0) {
		x_fillbuf(f);
		if (f->bufused == 0) {
			f->flags |= X_EOF_FLAG;
			break;
		}
		size_t n = (size_t)f->bufused < remaining ? (size_t)f->bufused : remaining;
		memcpy((char *)p + total, f->next, n);
		f->next += n;
		KORVI_BOUND(n <= INT_MAX);
		f->bufused -= (int)n;
		total += n;
		remaining -= n;
	}
	return total / size;
}

KORVI_EXPORT char *x_fgets(char *s, int size, XFILE *stream) noexcept
{
	char *s0 = s;
	int l = size;
	while (l > 1) {
		int c = x_fgetc(stream);
		if (c == -1)
			break;
		*s++ = (char)(unsigned char)(c & 0xff);
		l--;
		if (c == '\n')
			break;
	}
	// Null means that nothing was read, that size left no room for a character, or that the stream
	// has an error. A last line without a newline is still returned.
	if (l == size || x_ferror(stream))
		return nullptr;
	*s = '\0';
	return s0;
}

KORVI_EXPORT off_t x_tseek(XFILE *f, off_t offset, int whence) noexcept
{
	if (f->flags & X_ERROR_FLAG)
		return -1;
	// SEEK_CUR is refused: a reader's descriptor is ahead of the caller by the unread bytes.
	if (whence != SEEK_SET && whence != SEEK_END) {
		f->flags |= X_EOF_FLAG | X_ERROR_FLAG;
		errno = EINVAL;
		return -1;
	}
	int accmode = f->open_flags & O_ACCMODE;
	if (accmode == O_RDONLY) {
		// Read-ahead belongs to the old position and is dropped. A writer instead flushes first,
		// so that pending bytes land before the move.
		f->bufused = 0;
		f->next = f->buf;
	} else if (accmode == O_WRONLY) {
		if (x_fflush(f) != 0)
			return -1;
	} else {
		errno = EINVAL;
		return -1;
	}
	f->flags &= ~X_EOF_FLAG;
	return lseek(f->fd, offset, whence);
}

KORVI_EXPORT int x_fileno(const XFILE *f) noexcept
{
	return f->fd;
}

KORVI_EXPORT int x_feof(XFILE *f) noexcept
{
	return (f->flags & X_EOF_FLAG) ? 1 : 0;
}

KORVI_EXPORT int x_ferror(XFILE *f) noexcept
{
	return (f->flags & X_ERROR_FLAG) ? 1 : 0;
}

} // extern "C"
