// Shared internals of the identity-mapping client: the runtime-heap calls
// (behind a test seam), the record layout checks, and the bounded readers
// and writers of the records' fixed fields and extra-data text.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <korvi/nssgated.h>
#include <korvi/xgclient.h>
#include "os/narrow.h"

static_assert(sizeof(struct nssgated_request) == 2096);
static_assert(sizeof(struct nssgated_response) == 3496);
static_assert(offsetof(struct nssgated_request, length) == 0x000);
static_assert(offsetof(struct nssgated_request, cmd) == 0x004);
static_assert(offsetof(struct nssgated_request, reserved_cmd) == 0x008);
static_assert(offsetof(struct nssgated_request, pid) == 0x00C);
static_assert(offsetof(struct nssgated_request, transport_flags) == 0x010);
static_assert(offsetof(struct nssgated_request, flags) == 0x014);
static_assert(offsetof(struct nssgated_request, domain_name) == 0x018);
static_assert(offsetof(struct nssgated_request, data) == 0x118);
static_assert(sizeof(((struct nssgated_request *)nullptr)->data) == 1800);
static_assert(offsetof(struct nssgated_request, extra_data) == 0x820);
static_assert(sizeof(union nssgated_extra) == 8);
static_assert(offsetof(struct nssgated_request, extra_len) == 0x828);
static_assert(offsetof(struct nssgated_request, reserved) == 0x82C);
static_assert(offsetof(struct nssgated_response, length) == 0x000);
static_assert(offsetof(struct nssgated_response, result) == 0x004);
static_assert(offsetof(struct nssgated_response, data) == 0x008);
static_assert(sizeof(((struct nssgated_response *)nullptr)->data) == 3480);
static_assert(offsetof(struct nssgated_response, extra_data) == 0xDA0);

namespace korvi::xgc {

// The library's block limit; answers and extra data above it are refused
// before anything is allocated.
constexpr size_t block_limit = 33554432;
constexpr size_t max_answer_length = NSSGATE_RESPONSE_SIZE + block_limit;

// ---- runtime heap (the test tree can make the Nth call fail) ----
void *heap_malloc(size_t size) noexcept;
void *heap_calloc(size_t count, size_t size) noexcept;
void *heap_realloc(void *ptr, size_t size) noexcept;
char *heap_strdup(const char *s) noexcept;
char *heap_strndup(const char *s, size_t n) noexcept;
void heap_free(void *ptr) noexcept;
// Overwrites secrets so that no copy survives the call.
void wipe(void *p, size_t n) noexcept;
// Frees a heap text after wiping it (passwords, responses).
void heap_free_secret(void *p, size_t n) noexcept;

namespace detail {
// Test seam: the socket directory instead of the built-in default (NULL
// restores it); the privileged directory still comes from the daemon.
void set_socket_dir(const char *dir) noexcept;
const char *socket_dir() noexcept;
// Only root may have placed the daemon's directory and its socket: fills the
// socket's address, or fails with errno ENOENT (ENAMETOOLONG for a path that
// does not fit).
bool root_socket_address(const char *dir, const char *name, struct sockaddr_un *sa) noexcept;
// Test seam: milliseconds of one wait of the read and write loops (5000);
// an exchange gives up 61 of them after it began.
void set_wait_ms(int ms) noexcept;
// When an exchange on the loop gives up: as long from now as the read and
// write loops wait for a silent daemon.
struct timeval exchange_end() noexcept;
// Test seam: an in-memory transport instead of the socket (fuzzing). The
// hook answers one exchange into the response and returns the status.
using exchange_hook_fn = int (*)(int cmd, bool priv, struct nssgated_request *request,
                                 struct nssgated_response *response);
extern exchange_hook_fn exchange_hook;
} // namespace detail

// A caller's SID holds at most XGC_MAXSUBAUTHS sub-authorities: a count
// above it would go to the daemon as the text of a shorter SID, another
// account's.
inline bool sid_in_range(const xgcDomainSid *sid) noexcept
{
	return sid->num_auths <= XGC_MAXSUBAUTHS;
}

// ---- fixed fields ----
inline void put_u32(void *area, size_t off, uint32_t v) noexcept
{
	memcpy(static_cast<uint8_t *>(area) + off, &v, 4);
}
inline uint32_t get_u32(const void *area, size_t off) noexcept
{
	uint32_t v;
	memcpy(&v, static_cast<const uint8_t *>(area) + off, 4);
	return v;
}
inline uint64_t get_u64(const void *area, size_t off) noexcept
{
	uint64_t v;
	memcpy(&v, static_cast<const uint8_t *>(area) + off, 8);
	return v;
}
// Copies at most size - 1 characters of s into the field; it stays
// terminated (the record was cleared).
inline void put_str(void *area, size_t off, size_t size, const char *s) noexcept
{
	if (s == nullptr)
		return;
	char *dst = reinterpret_cast<char *>(static_cast<uint8_t *>(area) + off);
	size_t n = strnlen(s, size - 1);
	memcpy(dst, s, n);
	dst[n] = '\0';
}
// The text of a fixed answer field, or NULL when it has no terminator
// inside the field.
inline const char *get_str(const void *area, size_t off, size_t size) noexcept
{
	const char *p = reinterpret_cast<const char *>(static_cast<const uint8_t *>(area) + off);
	return memchr(p, '\0', size) != nullptr ? p : nullptr;
}

// Extra data of an answer: its bytes and count (0 and NULL for none).
inline size_t extra_len(const struct nssgated_response *r) noexcept
{
	return r->extra_data.data != nullptr && r->length > NSSGATE_RESPONSE_SIZE ? r->length - NSSGATE_RESPONSE_SIZE
	                                                                          : 0;
}
inline char *extra_text(const struct nssgated_response *r) noexcept
{
	return static_cast<char *>(r->extra_data.data);
}

// A cursor over received extra-data bytes: every read stays inside them.
class cursor {
public:
	cursor(char *p, size_t n) noexcept : p_(p), end_(p + n) {}
	bool at_end() const noexcept { return p_ >= end_; }
	size_t left() const noexcept { return static_cast<size_t>(end_ - p_); }
	char peek() const noexcept { return p_ < end_ ? *p_ : '\0'; }
	char *pos() const noexcept { return p_; }
	// An unsigned decimal number (no digits reads 0, as strtoul does);
	// false for a value above 2^32 - 1.
	bool number(uint32_t *out) noexcept
	{
		uint64_t v = 0;
		while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
			v = v * 10 + static_cast<uint64_t>(*p_ - '0');
			if (v > UINT32_MAX)
				return false;
			p_++;
		}
		KORVI_BOUND(v <= UINT32_MAX);
		*out = static_cast<uint32_t>(v);
		return true;
	}
	bool expect(char c) noexcept
	{
		if (p_ >= end_ || *p_ != c)
			return false;
		p_++;
		return true;
	}
	// The text up to the next sep, which is overwritten with a zero and
	// skipped; NULL when no sep follows inside the data.
	char *take(char sep) noexcept
	{
		char *start = p_;
		char *hit = static_cast<char *>(memchr(p_, sep, left()));
		if (hit == nullptr)
			return nullptr;
		*hit = '\0';
		p_ = hit + 1;
		return start;
	}
	// The text up to sep or to the first zero byte or the end, whichever
	// comes first; sets *last when no sep ended it. The text is terminated
	// in place (a text that runs to the end is terminated only when a zero
	// byte is there, so callers of this form first check the last byte).
	char *take_or_end(char sep, bool *last) noexcept
	{
		char *start = p_;
		while (p_ < end_ && *p_ != sep && *p_ != '\0')
			p_++;
		if (p_ < end_ && *p_ == sep) {
			*p_++ = '\0';
			*last = false;
		} else {
			*last = true;
			p_ = end_;
		}
		return start;
	}

private:
	char *p_;
	char *end_;
};

// The cleared request and response records of one call, on the caller's
// stack. The answer's extra data is released on every path out; records
// that carried secrets are wiped as well.
struct exchange_records {
	struct nssgated_request req;
	struct nssgated_response resp;
	bool secret = false;
	exchange_records() noexcept
	{
		memset(&req, 0, sizeof(req));
		memset(&resp, 0, sizeof(resp));
	}
	~exchange_records()
	{
		nssgated_free_response(&resp);
		if (secret) {
			wipe(&req, sizeof(req));
			wipe(&resp, sizeof(resp));
		}
	}
	exchange_records(const exchange_records &) = delete;
	exchange_records &operator=(const exchange_records &) = delete;
};

// Writes the text of count SIDs, one per line, and the terminator into a
// new heap buffer; *len counts the terminator. XGC_ERR_NO_MEMORY or
// XGC_ERR_UNKNOWN_FAILURE (a text that did not fit).
xgcErr build_sid_lines(const xgcDomainSid *sids, size_t count, char **out, size_t *len) noexcept;
// Sends count SIDs as those lines in the extra data of cmd and takes the
// answer into r->resp (the lines are freed before it returns).
xgcErr exchange_sid_lines(xgcContext *ctx, int cmd, const xgcDomainSid *sids, size_t count,
                          exchange_records *r) noexcept;

// A fixed answer text as a heap copy (free) or a library block
// (xgcFreeMemory): XGC_ERR_INVALID_RESPONSE when the field has no
// terminator, XGC_ERR_NO_MEMORY when the copy fails.
xgcErr heap_copy_field(const void *area, size_t off, size_t size, char **out) noexcept;
xgcErr block_copy_field(const void *area, size_t off, size_t size, char **out) noexcept;

// The transport context behind an xgcContext (NULL: the default one).
struct nssgated_context *transport_of(xgcContext *ctx) noexcept;
// The authentication area's error information and password policy
// (shared with the password calls).
xgcErr build_error_info(const struct nssgated_response *resp, xgcAuthErrorInfo **out) noexcept;
xgcErr build_policy_info(const struct nssgated_response *resp, xgcUserPasswordPolicyInfo **out) noexcept;
// The authentication area's NT status: XGC_ERR_AUTH_ERROR (with the error
// information when asked for) when it is not zero, else the request status.
xgcErr judge_nt_status(const struct nssgated_response *resp, xgcErr request_status, xgcAuthErrorInfo **error) noexcept;
// Writes "domain<sep>account" into the user-name field after asking the
// daemon for the separator (an empty or NULL domain copies the account).
xgcErr put_qualified_name(xgcContext *ctx, void *area, size_t off, const char *domain, const char *account) noexcept;

// Offsets inside the authentication area of an answer.
namespace auth {
constexpr size_t nt_status = 0, nt_string = 4, error_string = 260, pam_error = 516, user_session_key = 520,
                 lm_session_key = 536, krb5ccname = 544, reject_reason = 800, policy_min_length = 808,
                 policy_history = 812, policy_properties = 816, policy_expire = 824, policy_min_age = 832,
                 logon_time = 840, logoff_time = 848, kickoff_time = 856, pass_last_set = 864, pass_can_change = 872,
                 pass_must_change = 880, logon_count = 888, bad_pw_count = 892, user_rid = 896, group_rid = 900,
                 num_groups = 904, user_flags = 908, acct_flags = 912, num_other_sids = 916, dom_sid = 920,
                 user_name = 1176, full_name = 1432, logon_script = 1688, profile_path = 1944, home_dir = 2200,
                 dir_drive = 2456, logon_srv = 2712, logon_dom = 2968, unix_username = 3224;
} // namespace auth

} // namespace korvi::xgc
