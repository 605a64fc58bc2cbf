// Shared pieces of the kvf tests: a scratch directory, open helpers, string
// keys, and an independent reader of the file layout.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korvi/kvf.h>

#include "common/temp_dir.h"

namespace kvftest {

inline KVF_DATA d(const std::string &s)
{
	return KVF_DATA{(unsigned char *)s.data(), s.size()};
}

inline std::string fetch(kvf_context *db, const std::string &k)
{
	KVF_DATA v = kvf_fetch(db, d(k));
	if (v.dptr == nullptr) {
		return "<none>";
	}
	std::string r((const char *)v.dptr, v.dsize);
	free(v.dptr);
	return r;
}

inline int store(kvf_context *db, const std::string &k, const std::string &v, int flag = KVF_STORE_REPLACE)
{
	return kvf_store(db, d(k), d(v), flag);
}

inline std::map<std::string, std::string> dump(kvf_context *db)
{
	std::map<std::string, std::string> m;
	kvf_traverse_read(
	        db,
	        [](kvf_context *, KVF_DATA k, KVF_DATA v, void *p) {
		        (*(std::map<std::string, std::string> *)p)[std::string((char *)k.dptr, k.dsize)] =
		                std::string((char *)v.dptr, v.dsize);
		        return 0;
	        },
	        &m);
	return m;
}

inline uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
	return (uint32_t)b[off] | ((uint32_t)b[off + 1] << 8) | ((uint32_t)b[off + 2] << 16) |
	       ((uint32_t)b[off + 3] << 24);
}

class KvfTest : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"kvf"};
	std::string path(const std::string &n = "t.kvf") const { return dir.file(n); }
	kvf_context *open_db(const std::string &n = "t.kvf", int hash = 131, int flags = 0,
	                     int oflags = O_RDWR | O_CREAT)
	{
		return kvf_open(path(n).c_str(), hash, flags, oflags, 0600);
	}
};

} // namespace kvftest

namespace kvftest {
// Logs the engine's messages to stderr (for diagnosing a failing test).
inline void stderr_log(kvf_context *, enum kvf_debug_level level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "kvf[%d]: ", (int)level);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}
inline void log_to_stderr(kvf_context *db)
{
	struct kvf_logging_context l = {stderr_log, nullptr};
	if (getenv("KVF_TEST_LOG")) {
		kvf_set_logging_function(db, &l);
	}
}
// Appends the engine's error messages to the std::string that is the
// logging context's private pointer, for the checks of a test.
inline void keep_log(kvf_context *db, enum kvf_debug_level level, const char *fmt, ...)
{
	if (level > KVF_DEBUG_ERROR) {
		return;
	}
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	*(std::string *)kvf_get_logging_private(db) += buf;
}
} // namespace kvftest
