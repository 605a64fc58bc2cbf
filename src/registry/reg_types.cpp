// Registry value types, the REG_SZ and REG_MULTI_SZ coding and the
// registry_value constructors.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include <korvi/charset.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/ndr.h>
#include <korvi/registry.h>
#include <korvi/util_string.h>

#include "ndr/typed_fn.h"
#include "registry/registry_internal.h"

namespace {

constexpr const char *type_names[] = {"REG_NONE",
                                      "REG_SZ",
                                      "REG_EXPAND_SZ",
                                      "REG_BINARY",
                                      "REG_DWORD",
                                      "REG_DWORD_BIG_ENDIAN",
                                      "REG_LINK",
                                      "REG_MULTI_SZ",
                                      "REG_RESOURCE_LIST",
                                      "REG_FULL_RESOURCE_DESCRIPTOR",
                                      "REG_RESOURCE_REQUIREMENTS_LIST",
                                      "REG_QWORD"};
constexpr int num_type_names = (int)(sizeof(type_names) / sizeof(type_names[0]));

constexpr auto push_data = korvi::ndr::push_fn<ndr_push_winreg_Data>;
constexpr auto pull_data = korvi::ndr::pull_fn<ndr_pull_winreg_Data>;

template <typename Fill>
struct registry_value *new_value(HPOOL_CTX *mem_ctx, uint32_t type, Fill fill)
{
	auto *v = hpool_zero(mem_ctx, struct registry_value);
	if (v == nullptr) {
		return nullptr;
	}
	v->type = type;
	if (!fill(v)) {
		hpool_free(v);
		return nullptr;
	}
	return v;
}

} // namespace

const char *str_regtype(int type) noexcept
{
	if (type < 0 || type >= num_type_names) {
		return "Unknown";
	}
	return type_names[type];
}

int regtype_by_string(const char *str) noexcept
{
	if (str == nullptr) {
		return -1;
	}
	for (int i = 0; i < num_type_names; i++) {
		if (strequal(type_names[i], str)) {
			return i;
		}
	}
	return -1;
}

bool push_reg_sz(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char *s) noexcept
{
	if (blob == nullptr || s == nullptr) {
		return false;
	}
	union winreg_Data data;
	data.string = s;
	return ndr_push_union_blob(blob, mem_ctx, &data, REG_SZ, push_data) == NDR_ERR_SUCCESS;
}

bool push_reg_multi_sz(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char **a) noexcept
{
	if (blob == nullptr || a == nullptr) {
		return false;
	}
	union winreg_Data data;
	data.string_array = a;
	return ndr_push_union_blob(blob, mem_ctx, &data, REG_MULTI_SZ, push_data) == NDR_ERR_SUCCESS;
}

namespace {

// The pull leaves partial results under its context on failure: pull under
// a context of our own and hand the result over only on success.
// *nomem (when given) tells a failure for want of memory from data that
// does not decode.
template <typename T>
bool pull_arm(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, uint32_t type, T winreg_Data::*arm, T *out,
              bool *nomem = nullptr)
{
	if (blob == nullptr || out == nullptr) {
		return false;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		if (nomem != nullptr) {
			*nomem = true;
		}
		return false;
	}
	union winreg_Data data;
	memset(&data, 0, sizeof(data));
	enum ndr_err_code err = ndr_pull_union_blob(blob, tmp, &data, type, pull_data);
	if (err != NDR_ERR_SUCCESS || data.*arm == nullptr) {
		if (nomem != nullptr) {
			*nomem = err == NDR_ERR_ALLOC;
		}
		hpool_free(tmp);
		return false;
	}
	*out = (T)hpool_steal(mem_ctx, data.*arm);
	hpool_free(tmp);
	return true;
}

} // namespace

bool pull_reg_sz(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char **s) noexcept
{
	return pull_arm(mem_ctx, blob, REG_SZ, &winreg_Data::string, s);
}

bool korvi::registry::unix_charset_utf8() noexcept
{
	struct smb_iconv_handle *ic = get_iconv_handle();
	const char *name = ic != nullptr ? charset_name(ic, CHARSET_UNIX) : nullptr;
	return name != nullptr && (strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0);
}

// The string arm of the value's pull: the UTF-16LE units up to and including
// the first zero unit, or every whole unit when there is none, converted to
// the unix charset; no units at all read as "".
bool korvi::registry::reg_sz_text(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, char **s,
                                  bool unix_utf8) noexcept
{
	*s = nullptr;
	if (len > UINT32_MAX) {
		return true;
	}
	size_t bytes = 0;
	bool ascii = true;
	while (bytes + 2 <= len) {
		uint8_t lo = data[bytes], hi = data[bytes + 1];
		bytes += 2;
		ascii = ascii && lo < 0x80 && hi == 0;
		if ((lo | hi) == 0) {
			break;
		}
	}
	if (bytes == 0) {
		*s = hpool_strdup(mem_ctx, "");
		return *s != nullptr;
	}
	// ASCII converts to itself in UTF-8, the charset a configuration's
	// values nearly always take.
	if (ascii && unix_utf8) {
		size_t units = bytes / 2;
		char *text = (char *)hpool_size(mem_ctx, units + 1);
		if (text == nullptr) {
			return false;
		}
		for (size_t i = 0; i < units; i++) {
			text[i] = (char)data[2 * i];
		}
		text[units] = '\0';
		*s = text;
		return true;
	}
	char *text = nullptr;
	size_t converted = 0;
	errno = 0;
	if (!convert_string_hpool(mem_ctx, CHARSET_UTF16LE, CHARSET_UNIX, data, bytes, (void *)&text, &converted)) {
		return errno != ENOMEM;
	}
	*s = text;
	return true;
}

bool korvi::registry::reg_sz_text(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, char **s) noexcept
{
	return reg_sz_text(mem_ctx, data, len, s, unix_charset_utf8());
}

bool pull_reg_multi_sz(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char ***a) noexcept
{
	return pull_arm(mem_ctx, blob, REG_MULTI_SZ, &winreg_Data::string_array, a);
}

bool korvi::registry::reg_multi_sz_list(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char ***a) noexcept
{
	*a = nullptr;
	bool nomem = false;
	if (!pull_arm(mem_ctx, blob, REG_MULTI_SZ, &winreg_Data::string_array, a, &nomem)) {
		*a = nullptr;
		return !nomem;
	}
	return true;
}

struct registry_value *registry_value_dw(HPOOL_CTX *mem_ctx, uint32_t dw) noexcept
{
	return new_value(mem_ctx, REG_DWORD, [dw](struct registry_value *v) {
		v->data = data_blob_hpool(v, nullptr, 4);
		if (v->data.data == nullptr) {
			return false;
		}
		for (int i = 0; i < 4; i++) {
			v->data.data[i] = (uint8_t)((dw >> (8 * i)) & 0xff);
		}
		return true;
	});
}

struct registry_value *registry_value_sz(HPOOL_CTX *mem_ctx, const char *str) noexcept
{
	return new_value(mem_ctx, REG_SZ, [str](struct registry_value *v) { return push_reg_sz(v, &v->data, str); });
}

struct registry_value *registry_value_multi_sz(HPOOL_CTX *mem_ctx, const char **str) noexcept
{
	return new_value(mem_ctx, REG_MULTI_SZ,
	                 [str](struct registry_value *v) { return push_reg_multi_sz(v, &v->data, str); });
}

int registry_value_cmp(const struct registry_value *v1, const struct registry_value *v2) noexcept
{
	if (v1 == v2) {
		return 0;
	}
	if (v1 == nullptr) {
		return -1;
	}
	if (v2 == nullptr) {
		return 1;
	}
	if (v1->type != v2->type) {
		return (v1->type > v2->type) - (v1->type < v2->type);
	}
	return data_blob_cmp(&v1->data, &v2->data);
}
