// WERROR, HRESULT and DOS error names and messages.
#include <stdio.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

#include "os/assert.h"
#include "status/tables.h"

using namespace korvi::status;

namespace {

// Fallbacks are texts for logging: one buffer per function, overwritten by
// that function's next fallback.
char win_errstr_buf[40];
char hresult_errstr_buf[32];

const dos_class_row *find_class(uint8_t e_class)
{
	for (const dos_class_row *r = dos_error_class_table; r->name != nullptr; r++) {
		if (r->dos_class == e_class) {
			return r;
		}
	}
	return nullptr;
}

const hresult_row *find_hresult(HRESULT err_code)
{
	for (size_t i = 0; i < hresult_table_count; i++) {
		if (HRES_IS_EQUAL(hresult_table[i].code, err_code)) {
			return &hresult_table[i];
		}
	}
	return nullptr;
}

// An allocation failure here leaves nothing sensible to return: the caller
// was promised a text.
const char *must_have(const char *result, const char *file, int line)
{
	if (result == nullptr) {
		DEBUG(0, ("PANIC: assert failed at %s(%d): %s\n", file, line, "result != NULL"));
		smb_panic("assert failed: result != NULL");
	}
	return result;
}

#define MUST_HAVE(x) must_have((x), __FILE__, __LINE__)

} // namespace

KORVI_BEGIN_DECLS

KORVI_EXPORT const char *win_errstr(WERROR werror) noexcept
{
	for (const werror_name_row *r = werror_name_table; r->name != nullptr; r++) {
		if (W_ERROR_EQUAL(r->code, werror)) {
			return r->name;
		}
	}
	const int n = snprintf(win_errstr_buf, sizeof(win_errstr_buf), "DOS code 0x%08x", (unsigned)W_ERROR_V(werror));
	// The buffer is sized for the longest fallback text.
	KORVI_ASSERT(n > 0 && (size_t)n < sizeof(win_errstr_buf));
	(void)n;
	return win_errstr_buf;
}

KORVI_EXPORT const char *get_friendly_werror_msg(WERROR werror) noexcept
{
	for (size_t i = 0; i < dos_err_strs_count; i++) {
		if (W_ERROR_EQUAL(dos_err_strs[i].code, werror)) {
			return dos_err_strs[i].message;
		}
	}
	return win_errstr(werror);
}

KORVI_EXPORT const char *hresult_errstr(HRESULT err_code) noexcept
{
	const hresult_row *r = find_hresult(err_code);
	if (r != nullptr) {
		return r->name;
	}
	const int n = snprintf(hresult_errstr_buf, sizeof(hresult_errstr_buf), "HRES code 0x%08x", (unsigned)HRES_ERROR_V(err_code));
	// The buffer is sized for the longest fallback text.
	KORVI_ASSERT(n > 0 && (size_t)n < sizeof(hresult_errstr_buf));
	(void)n;
	return hresult_errstr_buf;
}

KORVI_EXPORT const char *hresult_errstr_const(HRESULT err_code) noexcept
{
	const hresult_row *r = find_hresult(err_code);
	if (r != nullptr) {
		return r->message;
	}
	if ((HRES_ERROR_V(err_code) & 0xffff0000U) == 0x80070000U) {
		return get_friendly_werror_msg(W_ERROR(HRES_ERROR_V(err_code) & 0xffffU));
	}
	return nullptr;
}

KORVI_EXPORT const char *smb_dos_err_class(uint8_t e_class) noexcept
{
	const dos_class_row *c = find_class(e_class);
	if (c != nullptr) {
		return c->name;
	}
	return MUST_HAVE(hpool_asprintf(_hpool_tos(__location__), "Error: Unknown class (%d)", (int)e_class));
}

KORVI_EXPORT const char *smb_dos_err_name(uint8_t e_class, uint16_t num) noexcept
{
	const dos_class_row *c = find_class(e_class);
	if (c == nullptr) {
		return MUST_HAVE(hpool_asprintf(_hpool_tos(__location__), "Error: Unknown error class (%d,%d)",
		                                (int)e_class, (int)num));
	}
	if (c->codes != nullptr) {
		for (const dos_code_row *r = c->codes; r->name != nullptr; r++) {
			if (r->code == num) {
				return r->name;
			}
		}
	}
	return MUST_HAVE(hpool_asprintf(_hpool_tos(__location__), "%d", (int)num));
}

KORVI_EXPORT const char *get_dos_error_msg(uint16_t code) noexcept
{
	return smb_dos_err_name(ERRDOS, code);
}

KORVI_END_DECLS
