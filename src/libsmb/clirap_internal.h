// Reading and writing helpers of the LANMAN remote administration calls.
// Every reader takes the end of the block it reads and never reads at or
// beyond it.
#pragma once

#include <korvi/cli_rap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "smb/wire.h"

namespace korvi::rap {

// Little-endian fields of the request and reply blocks, which the calls
// handle as char buffers.
inline uint16_t le16(const char *p)
{
	return korvi::smb::le16(reinterpret_cast<const uint8_t *>(p));
}
inline void put16(char *p, uint16_t v)
{
	korvi::smb::put_le16(reinterpret_cast<uint8_t *>(p), v);
}
inline void put32(char *p, uint32_t v)
{
	korvi::smb::put_le32(reinterpret_cast<uint8_t *>(p), v);
}

constexpr int WERR_MORE_DATA_RAP = 234;

// First reply parameter word, or -1 when the block is shorter than 2 bytes.
int rap_status(const char *rparam, unsigned int rprcnt);
// Guarded reads: the destination is left as it was when the field does not
// lie wholly inside [.., end); the cursor advances in either case.
const char *rap_getword(const char *p, const char *end, uint16_t *out);
const char *rap_getdword(const char *p, const char *end, uint32_t *out);

size_t rap_pull_fixed_string(const char *p, char *dest, size_t width, size_t dest_size, const char *end);
size_t rap_pull_string(HPOOL_CTX *ctx, const char *p, char **out, const char *end);
size_t rap_pull_string_pointer(HPOOL_CTX *ctx, const char *p, char **out, const char *start, uint16_t converter,
                               const char *end);
char *rap_build_header(char *p, uint16_t opcode, const char *param_desc, const char *data_desc);
// Writes s (the empty string when absent or unconvertible) NUL-terminated
// within limit bytes; returns the position after it.
char *rap_put_string(char *p, const char *s, size_t limit);

// The reply buffers of one cli_api call, released on every path.
struct rap_reply {
	char *param = nullptr;
	char *data = nullptr;
	unsigned int nparam = 0;
	unsigned int ndata = 0;
	rap_reply() = default;
	// A view of buffers someone else owns (the reply walks, the fuzz
	// target): never released here.
	rap_reply(const char *p, unsigned int np, const char *d, unsigned int nd)
	    : param(const_cast<char *>(p)), data(const_cast<char *>(d)), nparam(np), ndata(nd), owned(false)
	{}
	rap_reply(const rap_reply &) = delete;
	rap_reply &operator=(const rap_reply &) = delete;
	~rap_reply()
	{
		if (owned)
			release();
	}
	void release()
	{
		free(param);
		free(data);
		param = data = nullptr;
		nparam = ndata = 0;
	}
	const char *pend() const { return param + nparam; }
	const char *dend() const { return data + ndata; }
	int status() const { return rap_status(param, nparam); }
	// The guarded word of the reply parameters at ofs; fallback when it does
	// not lie wholly inside them.
	uint16_t pword(size_t ofs, uint16_t fallback = 0) const
	{
		uint16_t v = fallback;
		if (param != nullptr && ofs < nparam)
			rap_getword(param + ofs, pend(), &v);
		return v;
	}

private:
	bool owned = true;
};

// Runs cli_api with the parameter bytes [param, p) into r (released first).
bool rap_call(struct cli_state *cli, char *param, char *p, int mprcnt, char *data, int drcnt, int mdrcnt, rap_reply &r);

// A read position in a reply data block kept as an offset, so that walks
// which the record counts alone bound may run past the block's end: every
// field there reads as absent (numbers keep their cleared value, fixed
// texts are empty, pointers resolve to offset 0).
struct rap_cursor {
	const char *start;
	size_t len;
	size_t at = 0;
	rap_cursor(const char *s, size_t n) : start(s), len(n) {}
	const char *end() const { return start + len; }
	const char *ptr() const { return at < len ? start + at : end(); }
	bool inside() const { return at < len; }
	void skip(size_t n) { at += n; }
	uint16_t word()
	{
		uint16_t v = 0;
		rap_getword(ptr(), end(), &v);
		at += 2;
		return v;
	}
	uint32_t dword()
	{
		uint32_t v = 0;
		rap_getdword(ptr(), end(), &v);
		at += 4;
		return v;
	}
	void fixed(char *dest, size_t width, size_t dest_size)
	{
		at += rap_pull_fixed_string(ptr(), dest, width, dest_size, end());
	}
	char *pointer(HPOOL_CTX *ctx, uint16_t converter)
	{
		char *s = nullptr;
		at += rap_pull_string_pointer(ctx, ptr(), &s, start, converter, end());
		return s;
	}
};

// One reply of the share enumeration: calls fn for each resolvable record
// and returns the count the server reported.
int rap_walk_shares(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                    void (*fn)(const char *, uint32_t, const char *, void *), void *state);
// One reply of the server enumeration: returns the records it counts (a
// repeat of last_entry excluded); *seen is the last record walked, or none.
uint32_t rap_walk_servers(const char *param, unsigned int nparam, const char *data, unsigned int ndata,
                          const char *last_entry, const char **seen,
                          void (*fn)(const char *, uint32_t, const char *, void *), void *state);

// The texts of a list call's messages: "<error> gave error %d" (level 1;
// more replaces it for status 234 when given), "<nodata> no data returned"
// and "<res> res=%d" (level 4).
struct rap_list_texts {
	const char *error;
	const char *more;
	const char *nodata;
	const char *res;
};

// The frame every list call shares after its exchange: *res becomes the
// status (stored as the connection's last RAP status when store is set, -1
// when nothing was sent) and is logged; true when the records are to be
// walked (there is reply data and the status is 0 or 234).
bool rap_list_begin(struct cli_state *cli, bool sent, const rap_reply &r, bool store, const rap_list_texts &t,
                    int *res);

// One reply of the job listing: the number of jobs walked, -1 for a status
// other than 0. fn gets one record reused for every job.
int rap_walk_print_jobs(const rap_reply &r, int zone_offset, void (*fn)(struct rap_print_job *, void *), void *state);
// One reply of the queue calls with status 0 or 234 (single: the one queue
// of cli_NetPrintQGetInfo, its jobs bounded by the byte total of the reply
// parameters). False when memory ran out before the walk ended.
bool rap_walk_print_queues(const rap_reply &r, bool single, rap_printq_fn qfn, rap_printjob_fn jfn);

} // namespace korvi::rap
