// Every log line, collected while a LogCapture is alive.
#pragma once

#include <korvi/debug.h>

#include <string>

namespace korvi::test {

// Collects every log line while alive (all classes at level 10).
class LogCapture {
public:
	LogCapture()
	{
		debug_parse_levels("10");
		debug_set_callback(this, &LogCapture::cb);
	}
	~LogCapture()
	{
		debug_set_callback(nullptr, nullptr);
		debug_parse_levels("0");
	}
	bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
	void clear() { text.clear(); }
	std::string text;

private:
	static void cb(void *p, int, const char *msg)
	{
		static_cast<LogCapture *>(p)->text += msg;
		static_cast<LogCapture *>(p)->text += "\n";
	}
};

} // namespace korvi::test
