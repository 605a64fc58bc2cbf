// Small fixtures shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include <string>
#include <vector>

namespace ndrtest {

using Bytes = std::vector<uint8_t>;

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

class Mem {
public:
	Mem() : ctx(hpool_new(nullptr)) {}
	~Mem() { hpool_free(ctx); }
	Mem(const Mem &) = delete;
	Mem &operator=(const Mem &) = delete;
	HPOOL_CTX *ctx;
};

inline Bytes pushed(const struct ndr_push *ndr)
{
	return Bytes(ndr->data, ndr->data + ndr->offset);
}

// The bytes are copied under mem, so a temporary vector may be passed.
inline struct ndr_pull *pull_over(HPOOL_CTX *mem, const Bytes &b, uint32_t flags = 0)
{
	void *copy = b.empty() ? nullptr : hpool_memdup(mem, b.data(), b.size());
	DATA_BLOB blob = data_blob_const(copy, b.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr != nullptr) {
		ndr->flags = flags;
	}
	return ndr;
}

inline struct ndr_push *push_with(HPOOL_CTX *mem, uint32_t flags = 0)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	if (ndr != nullptr) {
		ndr->flags = flags;
	}
	return ndr;
}

} // namespace ndrtest
