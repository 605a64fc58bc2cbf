// GUIDs, syntax identifiers and policy handles: text forms, ordering,
// random GUIDs and the GUID print line. Their marshalling is generated
// from idl/misc.idl.
#include <cstdio>
#include <cstring>

#include <korvi/gen/ndr_misc.h>
#include <korvi/util_general.h>
#include <korvi/util_genrand.h>

#include "ndr/ndr_gen.h"
#include "ndr/typed_fn.h"

namespace {

// The numbers a scan of the text form gave. A group of few digits holds
// its field, but the scan also takes a sign ("-001" is 0xffffffff): a
// number its field cannot hold makes the text no GUID, and *guid is left
// as it was.
bool guid_from_numbers(struct GUID *guid, const unsigned v[11])
{
	struct GUID g;
	// The first group needs no range check because time_low takes any value the scan can store in
	// v[0].
	g.time_low = v[0];
	// A sign uses up one character of the group's width, so "-1" read by %02x arrives as
	// 0xffffffff and fails here, while "+1" arrives as 1 and passes.
	if (!korvi::narrow_to(v[1], &g.time_mid) || !korvi::narrow_to(v[2], &g.time_hi_and_version) ||
	    !korvi::narrow_to(v[3], &g.clock_seq[0]) || !korvi::narrow_to(v[4], &g.clock_seq[1])) {
		return false;
	}
	for (int i = 0; i < 6; i++) {
		if (!korvi::narrow_to(v[5 + i], &g.node[i])) {
			return false;
		}
	}
	*guid = g;
	return true;
}

} // namespace

NTSTATUS GUID_to_ndr_blob(const struct GUID *guid, HPOOL_CTX *mem_ctx, DATA_BLOB *b) noexcept
{
	enum ndr_err_code err = ndr_push_struct_blob(b, mem_ctx, guid, korvi::ndr::push_fn<ndr_push_GUID>);
	return ndr_map_error2ntstatus(err);
}

NTSTATUS GUID_from_ndr_blob(const DATA_BLOB *b, struct GUID *guid) noexcept
{
	enum ndr_err_code err = ndr_pull_struct_blob_all(b, nullptr, guid, korvi::ndr::pull_fn<ndr_pull_GUID>);
	return ndr_map_error2ntstatus(err);
}

NTSTATUS GUID_from_data_blob(const DATA_BLOB *s, struct GUID *guid) noexcept
{
	if (s == nullptr || s->data == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// The length alone picks the form: 36 is 32 digits and four hyphens, 38 adds the braces, 32 is
	// bare hex and 16 is the marshalled bytes themselves.
	if (s->length == 36 || s->length == 38) {
		// A blob carries a length and need not end in a NUL, but sscanf needs a terminated string,
		// hence the short-lived copy.
		HPOOL_CTX *tmp = hpool_new(nullptr);
		if (tmp == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		// the copy stops at an embedded NUL, like the scan would
		char *text = hpool_strndup(tmp, (const char *)s->data, s->length);
		if (text == nullptr) {
			hpool_free(tmp);
			return NT_STATUS_NO_MEMORY;
		}
		unsigned v[11];
		// The widths split groups that have no separator: "80a1" under %02x%02x gives 0x80 and
		// 0xa1. They are upper limits, so a shorter group before a hyphen still scans.
		const char *fmt = s->length == 36 ? "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"
		                                  : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}";
		int n = sscanf(text, fmt, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
		hpool_free(tmp);
		// Text that breaks off early gives a smaller count and empty text gives EOF, so this one
		// test covers both before any unset v is read.
		if (n != 11) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		return guid_from_numbers(guid, v) ? NT_STATUS_OK : NT_STATUS_INVALID_PARAMETER;
	}
	if (s->length == 32) {
		// The digits spell the marshalled bytes in order, the form GUID_hexstring writes, so they
		// are decoded and unmarshalled rather than scanned field by field.
		uint8_t raw[16];
		size_t n = strhex_to_str((char *)raw, sizeof(raw), (const char *)s->data, s->length);
		// With a shorter result part of raw would still be unset, so it must not reach the
		// unmarshalling.
		if (n != sizeof(raw)) {
			return NT_STATUS_INVALID_PARAMETER;
		}
		DATA_BLOB b = {raw, sizeof(raw)};
		return GUID_from_ndr_blob(&b, guid);
	}
	if (s->length == 16) {
		return GUID_from_ndr_blob(s, guid);
	}
	return NT_STATUS_INVALID_PARAMETER;
}

NTSTATUS GUID_from_string(const char *s, struct GUID *guid) noexcept
{
	if (s == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	// The terminator is not counted, so the plain text form arrives with length 36. The blob
	// borrows the caller's string and lives only for this call.
	DATA_BLOB b = {(uint8_t *)s, strlen(s)};
	return GUID_from_data_blob(&b, guid);
}

struct GUID GUID_random(void) noexcept
{
	struct GUID guid;
	uint8_t raw[16];
	static_assert(sizeof(guid) == sizeof(raw), "GUID has no padding");
	generate_random_buffer(raw, sizeof(raw));
	memcpy(&guid, raw, sizeof(raw));
	// Keeps the low six bits and sets the top two to binary 10, the RFC 4122 variant: 0xFF becomes
	// 0xBF and 0x00 becomes 0x80.
	guid.clock_seq[0] = (guid.clock_seq[0] & 0x3F) | 0x80;
	// The top four bits become version 4, for random GUIDs: 0xABCD turns into 0x4BCD.
	guid.time_hi_and_version = (guid.time_hi_and_version & 0x0FFF) | 0x4000;
	return guid;
}

struct GUID GUID_zero(void) noexcept
{
	struct GUID guid;
	memset(&guid, 0, sizeof(guid));
	return guid;
}

bool GUID_all_zero(const struct GUID *u) noexcept
{
	if (u->time_low != 0 || u->time_mid != 0 || u->time_hi_and_version != 0 || u->clock_seq[0] != 0 ||
	    u->clock_seq[1] != 0) {
		return false;
	}
	for (int i = 0; i < 6; i++) {
		if (u->node[i] != 0) {
			return false;
		}
	}
	return true;
}

int GUID_compare(const struct GUID *u1, const struct GUID *u2) noexcept
{
	// Comparing field values rather than struct memory keeps the order the same on hosts of either
	// byte order.
	const uint32_t a[] = {u1->time_low, u1->time_mid, u1->time_hi_and_version, u1->clock_seq[0], u1->clock_seq[1]};
	const uint32_t b[] = {u2->time_low, u2->time_mid, u2->time_hi_and_version, u2->clock_seq[0], u2->clock_seq[1]};
	for (size_t i = 0; i < 5; i++) {
		if (a[i] != b[i]) {
			// Comparing instead of subtracting avoids wraparound: 0xffffffff against 1 gives 1.
			return a[i] > b[i] ? 1 : -1;
		}
	}
	// Reached only when the other fields are equal. Callers may rely on the sign only, as memcmp
	// need not return exactly 1 or -1.
	return memcmp(u1->node, u2->node, sizeof(u1->node));
}

bool GUID_equal(const struct GUID *u1, const struct GUID *u2) noexcept
{
	return GUID_compare(u1, u2) == 0;
}

char *GUID_buf_string(const struct GUID *guid, struct GUID_txt_buf *dst) noexcept
{
	if (guid == nullptr) {
		return nullptr;
	}
	snprintf(dst->buf, sizeof(dst->buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid->time_low,
	         guid->time_mid, guid->time_hi_and_version, guid->clock_seq[0], guid->clock_seq[1], guid->node[0],
	         guid->node[1], guid->node[2], guid->node[3], guid->node[4], guid->node[5]);
	// The result points into dst, so it lasts only as long as the caller's buffer.
	return dst->buf;
}

char *GUID_string(HPOOL_CTX *mem_ctx, const struct GUID *guid) noexcept
{
	struct GUID_txt_buf buf;
	if (GUID_buf_string(guid, &buf) == nullptr) {
		return nullptr;
	}
	// The text sits in a local buffer, so the caller gets a copy on mem_ctx.
	return hpool_strdup(mem_ctx, buf.buf);
}

char *GUID_string2(HPOOL_CTX *mem_ctx, const struct GUID *guid) noexcept
{
	char *plain = GUID_string(mem_ctx, guid);
	if (plain == nullptr) {
		return nullptr;
	}
	char *braced = hpool_asprintf(mem_ctx, "{%s}", plain);
	// The plain text is released whether or not the braced one could be made.
	hpool_free(plain);
	return braced;
}

char *GUID_hexstring(HPOOL_CTX *mem_ctx, const struct GUID *guid) noexcept
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	DATA_BLOB b = {nullptr, 0};
	// The loop below reads exactly 16 bytes, so any other length is refused.
	if (!NT_STATUS_IS_OK(GUID_to_ndr_blob(guid, tmp, &b)) || b.length != 16) {
		hpool_free(tmp);
		return nullptr;
	}
	char text[33];
	for (size_t i = 0; i < 16; i++) {
		// Each call writes two digits and a NUL that the next call overwrites; the last one puts
		// its NUL at text[32].
		snprintf(text + 2 * i, 3, "%02X", b.data[i]);
	}
	hpool_free(tmp);
	return hpool_strdup(mem_ctx, text);
}

bool ndr_syntax_id_equal(const struct ndr_syntax_id *i1, const struct ndr_syntax_id *i2) noexcept
{
	return GUID_equal(&i1->uuid, &i2->uuid) && i1->if_version == i2->if_version;
}

char *ndr_syntax_id_to_string(HPOOL_CTX *mem_ctx, const struct ndr_syntax_id *id) noexcept
{
	const struct GUID *g = &id->uuid;
	return hpool_asprintf(mem_ctx, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x/0x%08x", g->time_low,
	                      g->time_mid, g->time_hi_and_version, g->clock_seq[0], g->clock_seq[1], g->node[0],
	                      g->node[1], g->node[2], g->node[3], g->node[4], g->node[5], id->if_version);
}

bool ndr_syntax_id_from_string(const char *s, struct ndr_syntax_id *id) noexcept
{
	unsigned v[11];
	unsigned version;
	if (s == nullptr) {
		return false;
	}
	int n = sscanf(s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x/0x%08x", &v[0], &v[1], &v[2], &v[3], &v[4],
	               &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &version);
	// Eleven GUID numbers and the version: text without the "/0x" part stops at 11 and is refused.
	if (n != 12) {
		return false;
	}
	// This runs before the version is stored, so a failure leaves the whole of *id unchanged.
	if (!guid_from_numbers(&id->uuid, v)) {
		return false;
	}
	id->if_version = version;
	return true;
}

bool ndr_policy_handle_empty(const struct policy_handle *h) noexcept
{
	return h->handle_type == 0 && GUID_all_zero(&h->uuid);
}

bool ndr_policy_handle_equal(const struct policy_handle *hnd1, const struct policy_handle *hnd2) noexcept
{
	// A null handle equals nothing, not even another null.
	if (hnd1 == nullptr || hnd2 == nullptr) {
		return false;
	}
	return hnd1->handle_type == hnd2->handle_type && GUID_equal(&hnd1->uuid, &hnd2->uuid);
}

void ndr_print_GUID(struct ndr_print *ndr, const char *name, const struct GUID *guid) noexcept
{
	// Stays unset when guid is null; the null result then selects "NULL" and the buffer is not
	// read.
	struct GUID_txt_buf buf;
	// the fixed buffer stands in for a string under the print context:
	// the line is the same and nothing can fail
	ndr->print(ndr, "%-25s: %s", name, GUID_buf_string(guid, &buf) ? buf.buf : "NULL");
}
