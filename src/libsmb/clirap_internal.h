// Reading and writing helpers of the LANMAN remote administration calls.
// Every reader takes the end of the block it reads and never reads at or
// beyond it.
#pragma once

#include <korvi/cli_rap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "smb/wire.h"
#include "os/assert.h"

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

// A fixed-width field of width bytes into dest (dest_size bytes, always
// terminated; "" when the field lies outside [p, end) or does not
// convert); returns width, the cursor's step, in every case.
size_t rap_pull_fixed_string(const char *p, char *dest, size_t width, size_t dest_size, const char *end);
// The NUL-terminated string at p, or all up to end when it has no NUL,
// into *out on ctx (null when nothing lies before end); returns the bytes
// taken.
size_t rap_pull_string(HPOOL_CTX *ctx, const char *p, char **out, const char *end);
// The string a 4-byte pointer field at p names: its low word less
// converter is an offset into [start, end). A pointer outside the block
// gives "", never a read outside it; returns 4, the field's width.
size_t rap_pull_string_pointer(HPOOL_CTX *ctx, const char *p, char **out, const char *start, uint16_t converter,
                               const char *end);
// Writes the opcode and the two descriptors (each NUL-terminated, at most
// 256 bytes, "" when absent) at p, which must have room for them; returns
// the position after.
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

// A fixed text field of a data block: src (at most width bytes, NUL or
// not) in the DOS character set, NUL-terminated within the field, the rest
// of the field zero; the empty field when it does not fit.
void rap_put_fixed(char *dest, const char *src, size_t width);

// Appends the present strings of a creation data block at *len, each
// NUL-terminated in the DOS character set, and writes its offset into its
// dword field; false when one does not fit the block (which then must not
// be sent: strings are never cut).
bool rap_append_strings(char *data, size_t size, size_t *len,
                        std::initializer_list<std::pair<const char *, size_t>> strings);

// A change call's status message.
struct rap_status_text {
	int status;
	const char *text;
};
// The result of a change call: -1 and "<name> failed" (level 4) when
// nothing was sent, else the status, a non-zero one logged with its text
// (level 1) or as "<name> res=%d" (level 4).
int rap_change_result(bool sent, const rap_reply &r, const char *name, const rap_status_text *texts, size_t ntexts);

// The list walks of the user and group calls over one reply with status 0
// or 234: 21-byte names (level 0), level-1 groups (name, comment) and
// level-1 users (name, comment, home directory, logon script).
void rap_walk_names(const rap_reply &r, void (*fn)(const char *, void *), void *state);
void rap_walk_groups(const rap_reply &r, void (*fn)(const char *, const char *, void *), void *state);
void rap_walk_users(const rap_reply &r, void (*fn)(const char *, const char *, const char *, const char *, void *),
                    void *state);

// The list calls: the level and receive size after the header (and a
// name first, within name_limit bytes), the status stored on the
// connection; walk runs on a reply with status 0 or 234.
template <typename Walk>
inline int rap_list_call(struct cli_state *cli, uint16_t opcode, const char *pdesc, const char *ddesc,
                         const char *account, size_t name_limit, uint16_t level, uint16_t recv_size, int mprcnt,
                         int mdrcnt, const rap_list_texts &t, Walk walk)
{
	char param[2 + 7 + 14 + 21 + 4];
	KORVI_ASSERT(name_limit <= 21);
	char *p = rap_build_header(param, opcode, pdesc, ddesc);
	if (name_limit != 0)
		p = rap_put_string(p, account, name_limit);
	put16(p, level);
	put16(p + 2, recv_size);
	p += 4;
	rap_reply r;
	// p is in param, a fixed array of a few dozen bytes.
	ptrdiff_t used = p - param;
	KORVI_BOUND(used >= 0 && used <= 1024);
	bool sent = rap_call(cli, param, p, mprcnt != 0 ? mprcnt : int(used), nullptr, 0, mdrcnt, r);
	int res = -1;
	if (rap_list_begin(cli, sent, r, true, t, &res))
		walk(r);
	return res;
}

// Callbacks that get the connection in place of a state.
template <typename Fn>
struct with_cli {
	Fn fn;
	struct cli_state *cli;
};

// Hands a (name, comment) record to a callback that takes the connection.
inline void pair_to_cli(const char *name, const char *comment, void *s)
{
	auto *w = static_cast<with_cli<void (*)(const char *, const char *, struct cli_state *)> *>(s);
	w->fn(name, comment, w->cli);
}

// The walks of the file, session, connection and service calls over one
// reply with status 0 or 234 (single: the one record of an information
// call).
void rap_walk_files(const rap_reply &r, bool single, rap_file_fn fn);
void rap_walk_sessions(const rap_reply &r, bool single, rap_session_fn fn);
void rap_walk_connections(const rap_reply &r, rap_connection_fn fn);
void rap_walk_services(const rap_reply &r, void (*fn)(const char *, const char *, void *), void *state);

// One reply of the job listing: the number of jobs walked, -1 for a status
// other than 0. fn gets one record reused for every job.
int rap_walk_print_jobs(const rap_reply &r, int zone_offset, void (*fn)(struct rap_print_job *, void *), void *state);
// One reply of the queue calls with status 0 or 234 (single: the one queue
// of cli_NetPrintQGetInfo, its jobs bounded by the byte total of the reply
// parameters). False when memory ran out before the walk ended.
bool rap_walk_print_queues(const rap_reply &r, bool single, rap_printq_fn qfn, rap_printjob_fn jfn);

} // namespace korvi::rap
