// NTSTATUS names and messages, and the reverse lookup from a name.
#include <stdio.h>

#include <korvi/hpool.h>
#include <korvi/status.h>

#include "os/assert.h"
#include "status/tables.h"

namespace {

// Fallbacks are texts for logging: one buffer, overwritten by the next one.
char nt_errstr_buf[20];

const char *nt_name_of(NTSTATUS code)
{
	for (const nt_err_row *r = nt_errs; r->name != nullptr; r++) {
		if (NT_STATUS_EQUAL(r->code, code)) {
			return r->name;
		}
	}
	return nullptr;
}

// Names are compared ignoring ASCII letter case only: the runtime's
// strcasecmp follows the locale, which may fold 'I' to a non-ASCII letter.
unsigned char ascii_lower(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

bool ascii_case_equal(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char ca = ascii_lower((unsigned char)*a), cb = ascii_lower((unsigned char)*b);
		if (ca != cb) {
			return false;
		}
		if (ca == '\0') {
			return true;
		}
	}
}

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT const char *nt_errstr(NTSTATUS nt_code) noexcept
{
	const char *name = nt_name_of(nt_code);
	if (name != nullptr) {
		return name;
	}
	// Some layers carry an HRESULT in an NTSTATUS (the NTLMSSP downgrade
	// refusal 0x80090302): name it from the HRESULT table.
	if (hresult_errstr_const(HRES_ERROR(NT_STATUS_V(nt_code))) != nullptr &&
	    (NT_STATUS_V(nt_code) & 0xffff0000U) != 0x80070000U) {
		return hresult_errstr(HRES_ERROR(NT_STATUS_V(nt_code)));
	}
	const int n = snprintf(nt_errstr_buf, sizeof(nt_errstr_buf), "NT code 0x%08x", (unsigned)NT_STATUS_V(nt_code));
	// The buffer is sized for the longest fallback text.
	KORVI_ASSERT(n > 0 && (size_t)n < sizeof(nt_errstr_buf));
	(void)n;
	return nt_errstr_buf;
}

KORVI_EXPORT const char *get_friendly_nt_error_msg(NTSTATUS nt_code) noexcept
{
	for (const nt_err_desc_row *r = nt_err_desc; r->message != nullptr; r++) {
		if (NT_STATUS_EQUAL(r->code, nt_code)) {
			return r->message;
		}
	}
	return nt_errstr(nt_code);
}

KORVI_EXPORT char *get_nt_error_c_code(const void *mem_ctx, NTSTATUS nt_code) noexcept
{
	const char *name = nt_name_of(nt_code);
	if (name != nullptr) {
		return hpool_strdup(mem_ctx, name);
	}
	return hpool_asprintf(mem_ctx, "NT_STATUS(0x%08x)", (unsigned)NT_STATUS_V(nt_code));
}

KORVI_EXPORT NTSTATUS nt_status_string_to_code(const char *nt_status_str) noexcept
{
	if (nt_status_str == nullptr) {
		return NT_STATUS_UNSUCCESSFUL;
	}
	for (const nt_err_row *r = nt_errs; r->name != nullptr; r++) {
		if (ascii_case_equal(r->name, nt_status_str)) {
			return r->code;
		}
	}
	return NT_STATUS_UNSUCCESSFUL;
}

KORVI_END_DECLS
