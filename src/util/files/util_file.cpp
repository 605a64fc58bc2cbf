// Loading, splitting and saving whole files.
#include <korvi/util_file.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/util_general.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/sys/format_write.h"
#include "hpool/sys_alloc.h"
#include "os/narrow.h"

#include <climits>

extern "C" {

// Reads lines and whole files into memory and writes buffers or formatted text out. fgets_slash
// works on an XFILE and may return a buffer to be released with free, while the loaders return
// hpool memory under the caller's context. The line loaders chain file_load or fd_load into
// file_lines_parse, which takes the buffer over and cuts it up in place. Saving makes a single
// write and treats a short count as failure.
char *fgets_slash(char *s2, size_t maxlen, XFILE *f) noexcept
{
	if (x_feof(f) || maxlen < 2)
		return nullptr;
	char *s = s2;
	bool allocated = false;
	// Without a caller's buffer, maxlen is only a starting size, cut to 8 at most, and the buffer
	// grows with the line. With one, maxlen is a hard limit that includes the terminator.
	if (s == nullptr) {
		if (maxlen > 8)
			maxlen = 8;
		s = static_cast<char *>(korvi::sys_malloc(maxlen));
		if (s == nullptr)
			return nullptr;
		allocated = true;
	}
	*s = '\0';
	size_t len = 0;
	bool start_of_line = true;
	while (len < maxlen - 1) {
		int c = x_fgetc(f);
		switch (c) {
		case '\r':
			break;
		case '\n':
			// Trailing spaces go first, so a backslash followed by spaces still continues the
			// line. The lines "ab\" and "  cd" come back as "abcd", because the backslash is
			// dropped and start_of_line skips the next line's leading spaces.
			while (len > 0 && s[len - 1] == ' ')
				s[--len] = '\0';
			if (len > 0 && s[len - 1] == '\\') {
				s[--len] = '\0';
				start_of_line = true;
				break;
			}
			return s;
		case EOF:
			// Null means that nothing was collected; a last line without a line feed is still
			// returned.
			if (len == 0) {
				if (allocated)
					free(s);
				return nullptr;
			}
			return s;
		case ' ':
			if (start_of_line)
				break;
			[[fallthrough]];
		default:
			start_of_line = false;
			s[len++] = static_cast<char>(static_cast<unsigned char>(c & 0xff));
			s[len] = '\0';
		}
		// A buffer of 8 bytes grows to 16 once len reaches 6, as 6 + 3 > 8.
		if (allocated && len + 3 > maxlen) {
			// Doubling keeps at least two bytes of room ahead of the
			// line for the next character and its terminator.
			unsigned doubled = 0;
			auto *grown = korvi::narrow_to(maxlen * 2, &doubled)
			                      ? static_cast<char *>(realloc_array(s, 1, doubled, false))
			                      : nullptr;
			if (grown == nullptr) {
				DEBUG(0, ("fgets_slash: failed to expand buffer!\n"));
				free(s);
				return nullptr;
			}
			s = grown;
			maxlen *= 2;
		}
	}
	// The caller's buffer is full. The rest of the line stays in the stream for the next call.
	return s;
}

char *afdgets(int fd, void *mem_ctx, size_t hint) noexcept
{
	char *data = nullptr;
	size_t alloc_size = 0;
	size_t offset = 0;
	if (hint == 0)
		hint = 0x100;
	while (true) {
		// The loop repeats only after a full read, so offset equals the old alloc_size and the
		// read below has exactly hint bytes of room.
		size_t new_size = 0;
		if (__builtin_add_overflow(alloc_size, hint, &new_size) || new_size > 0xFFFFFFFEu)
			return nullptr;
		auto *grown = static_cast<char *>(_hpool_realloc_array(mem_ctx, data, 1, new_size, "char"));
		if (grown == nullptr)
			return nullptr;
		data = grown;
		alloc_size = new_size;
		ssize_t ret = read(fd, data + offset, hint);
		if (ret == 0)
			return nullptr;
		if (ret == -1) {
			hpool_free(data);
			return nullptr;
		}
		auto got = static_cast<size_t>(ret);
		// With 10 bytes read and the line feed at index 3, the seek is 3 - 10 + 1 = -6, which puts
		// the next read at index 4.
		for (size_t i = 0; i < got; i++) {
			if (data[offset + i] == '\n') {
				data[offset + i] = '\0';
				// Leave the descriptor just behind the line feed.
				lseek(fd, static_cast<off_t>(i) - static_cast<off_t>(got) + 1, SEEK_CUR);
				return data;
			}
		}
		offset += got;
		// A short read ends the loop and leaves at least one spare byte for the terminator.
		if (got < hint)
			break;
	}
	data[offset] = '\0';
	return data;
}

char *fd_load(int fd, size_t *psize, size_t maxsize, void *mem_ctx) noexcept
{
	struct stat sbuf;
	if (fstat(fd, &sbuf) != 0)
		return nullptr;
	if (sbuf.st_size < 0)
		return nullptr;
	auto size = static_cast<size_t>(sbuf.st_size);
	// A larger file is cut to maxsize bytes, not refused; zero means no limit.
	if (maxsize != 0 && maxsize < size)
		size = maxsize;
	if (size >= 0xFFFFFFFEu)
		return nullptr;
	auto *p = static_cast<char *>(_hpool_array(mem_ctx, 1, size + 1, "char"));
	if (p == nullptr)
		return nullptr;
	ssize_t got = read(fd, p, size);
	// The size comes from fstat but reading starts at the current offset, so a descriptor already
	// advanced can come up short, which fails the load.
	if (got < 0 || static_cast<size_t>(got) != size) {
		hpool_free(p);
		return nullptr;
	}
	p[size] = '\0';
	if (psize != nullptr)
		*psize = size;
	return p;
}

char *file_load(const char *fname, size_t *size, size_t maxsize, void *mem_ctx) noexcept
{
	if (fname == nullptr || *fname == '\0')
		return nullptr;
	int fd = open(fname, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return nullptr;
	char *p = fd_load(fd, size, maxsize, mem_ctx);
	close(fd);
	return p;
}

// Takes ownership of p, which must be an hpool allocation with a terminator at p[size]. It is
// freed on failure and otherwise becomes a child of the returned array, so freeing the array
// releases the text too.
char **file_lines_parse(char *p, size_t size, int *numlines, void *mem_ctx) noexcept
{
	if (p == nullptr)
		return nullptr;
	size_t newlines = 0;
	for (size_t i = 0; i < size; i++)
		if (p[i] == '\n')
			newlines++;
	if (newlines > 0x7FFFFFFFu - 2) {
		hpool_free(p);
		return nullptr;
	}
	// n line feeds make n + 1 pieces, and the last slot stays null to end the array.
	auto **ret = hpool_zero_array(mem_ctx, char *, newlines + 2);
	if (ret == nullptr) {
		hpool_free(p);
		return nullptr;
	}
	hpool_steal(ret, p);
	ret[0] = p;
	size_t line = 0;
	for (size_t i = 0; i < size; i++) {
		// When the line feed is the last byte, the new entry points at p[size], which is why the
		// terminator must be there.
		if (p[i] == '\n') {
			p[i] = '\0';
			ret[++line] = p + i + 1;
		}
		// This cuts the line at a carriage return wherever it stands, not only before a line feed.
		if (p[i] == '\r')
			p[i] = '\0';
	}
	// Empty lines at the end are left out of the count: "a\nb\n\n" has 3 line feeds, and the count
	// drops to 2. Their entries stay in the array.
	size_t count = newlines;
	while (count > 0 && ret[count - 1][0] == '\0')
		count--;
	KORVI_BOUND(count <= INT_MAX);
	if (numlines != nullptr)
		*numlines = static_cast<int>(count);
	return ret;
}

char **file_lines_load(const char *fname, int *numlines, size_t maxsize, void *mem_ctx) noexcept
{
	size_t size = 0;
	char *p = file_load(fname, &size, maxsize, mem_ctx);
	if (p == nullptr)
		return nullptr;
	return file_lines_parse(p, size, numlines, mem_ctx);
}

char **fd_lines_load(int fd, int *numlines, size_t maxsize, void *mem_ctx) noexcept
{
	size_t size = 0;
	char *p = fd_load(fd, &size, maxsize, mem_ctx);
	if (p == nullptr)
		return nullptr;
	return file_lines_parse(p, size, numlines, mem_ctx);
}

bool file_save_mode(const char *fname, const void *packet, size_t length, mode_t mode) noexcept
{
	// The old content is gone once this open succeeds, so a write that fails later does not bring
	// it back. The mode applies only when the file is created.
	int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd == -1)
		return false;
	ssize_t n = write(fd, packet, length);
	// A file system may report a failed write only at the close.
	int closed = close(fd);
	return n >= 0 && static_cast<size_t>(n) == length && closed == 0;
}

bool file_save(const char *fname, const void *packet, size_t length) noexcept
{
	return file_save_mode(fname, packet, length, 0644);
}

int vfdprintf(int fd, const char *format, va_list ap) noexcept
{
	return korvi::util::format_and_write(format, ap, [fd](const char *p, size_t len) {
		ssize_t n = write(fd, p, len);
		// at most len, the int length of one formatted string, or -1
		KORVI_BOUND(n >= -1 && n <= INT_MAX);
		return static_cast<int>(n);
	});
}

int fdprintf(int fd, const char *format, ...) noexcept
{
	va_list ap;
	va_start(ap, format);
	int ret = vfdprintf(fd, format, ap);
	va_end(ap);
	return ret;
}

// A file that cannot be loaded makes the result false, even against itself, while two empty files
// compare equal. Both buffers hang off mem_ctx, so one free covers each outcome.
bool file_compare(const char *path1, const char *path2) noexcept
{
	void *mem_ctx = hpool_named_const(nullptr, 0, "file_compare");
	if (mem_ctx == nullptr)
		return false;
	size_t size1 = 0, size2 = 0;
	char *p1 = file_load(path1, &size1, 0, mem_ctx);
	char *p2 = file_load(path2, &size2, 0, mem_ctx);
	bool same = p1 != nullptr && p2 != nullptr && size1 == size2 && memcmp(p1, p2, size1) == 0;
	hpool_free(mem_ctx);
	return same;
}

} // extern "C"
