// Password prompt on the controlling terminal's standard streams.
#include <cstdint>
#include <climits>
#include <algorithm>
#include <korvi/util_proc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>
#include "hpool/sys_alloc.h"

namespace {

// Restores the terminal on every way out of the prompt.
class EchoOff {
public:
	EchoOff(bool wanted)
	{
		if (!wanted || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &old_) != 0)
			return;
		struct termios t = old_;
		t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
	}
	~EchoOff()
	{
		if (active_)
			tcsetattr(STDIN_FILENO, TCSANOW, &old_);
	}
	EchoOff(const EchoOff &) = delete;
	EchoOff &operator=(const EchoOff &) = delete;

private:
	struct termios old_ {};
	bool active_ = false;
};

bool read_line(char *line, size_t len)
{
	if (fgets(line, static_cast<int>(std::min<size_t>(len, INT_MAX)), stdin) == nullptr)
		return false;
	char *nl = strchr(line, '\n');
	if (nl != nullptr)
		*nl = '\0';
	return true;
}

void clear_free(char *p, size_t len)
{
	if (p == nullptr)
		return;
	explicit_bzero(p, len);
	free(p);
}

} // namespace

extern "C" int korvi_getpass(const char *prompt, char *buf, size_t len, bool echo, bool verify) noexcept
{
	if (prompt == nullptr || buf == nullptr || len < 2 || len > 0x7FFFFFFF)
		return -1;

	char *line = static_cast<char *>(korvi::sys_calloc(1, len));
	char *again = verify ? static_cast<char *>(korvi::sys_calloc(1, len)) : nullptr;
	bool ok = line != nullptr && (!verify || again != nullptr);
	{
		EchoOff guard(!echo);
		while (ok) {
			fputs(prompt, stdout);
			fflush(stdout);
			if (!read_line(line, len)) {
				ok = false;
				break;
			}
			fputs("\n", stdout);
			if (line[0] != '\0')
				memcpy(buf, line, strlen(line) + 1);
			if (!verify)
				break;

			fprintf(stdout, "\nVerifying, please re-enter. %s", prompt);
			fflush(stdout);
			if (!read_line(again, len)) {
				clearerr(stdin);
				continue;
			}
			fputs("\n", stdout);
			if (strcmp(again, buf) != 0) {
				fputs("\n\a\aMismatch - try again\n", stdout);
				fflush(stdout);
				continue;
			}
			break;
		}
	}
	clear_free(line, len);
	clear_free(again, len);
	if (!ok) {
		memset(buf, 0, len);
		return -1;
	}
	buf[len - 1] = '\0';
	return 0;
}
