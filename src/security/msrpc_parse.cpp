// The format-driven builder and parser of NTLMSSP-style messages: a fixed
// header in which variable fields appear as (length, max length, offset)
// descriptors, followed by the payload those descriptors point into.
//
//   descriptor (8 bytes, little-endian): uint16 length, uint16 max length,
//   uint32 offset of the bytes from the start of the message
#include <korvi/ntlm.h>

#include <korvi/charset.h>
#include <korvi/hpool.h>
#include <korvi/status.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "os/narrow.h"
#include "util/blob/byteorder.h"

using korvi::load_le16;
using korvi::load_le32;
using korvi::store_le16;
using korvi::store_le32;

namespace {

struct gen_item {
	const uint8_t *data;
	size_t length;
	uint32_t value;
};

// the 16-bit length fields cannot describe more
constexpr size_t max_item = 0xFFFF;

} // namespace

NTSTATUS msrpc_gen(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const char *format, ...) noexcept
{
	if (blob == nullptr || format == nullptr) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	size_t nitems = strlen(format);
	HPOOL_CTX *scratch = hpool_new(mem_ctx);
	if (scratch == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	auto *items = hpool_zero_array(scratch, struct gen_item, nitems ? nitems : 1);
	if (items == nullptr) {
		hpool_free(scratch);
		return NT_STATUS_NO_MEMORY;
	}

	NTSTATUS status = NT_STATUS_OK;
	size_t head_size = 0, data_size = 0;
	va_list ap;
	va_start(ap, format);
	for (size_t i = 0; i < nitems && NT_STATUS_IS_OK(status); i++) {
		struct gen_item *it = &items[i];
		switch (format[i]) {
		case 'U':
		case 'a':
		case 'A': {
			if (format[i] == 'a') {
				// the pair's id is a 16-bit field
				int id = va_arg(ap, int);
				if (!korvi::fits<uint16_t>(id)) {
					status = NT_STATUS_INVALID_PARAMETER;
					break;
				}
				it->value = (uint32_t)id;
			}
			const char *s = va_arg(ap, const char *);
			void *out = nullptr;
			size_t n = 0;
			bool ok;
			if (format[i] == 'A') {
				ok = push_ascii_hpool(scratch, (char **)&out, s ? s : "", &n);
			} else {
				ok = push_ucs2_hpool(scratch, (smb_ucs2_t **)&out, s ? s : "", &n);
			}
			if (!ok) {
				status = map_nt_error_from_unix_common(errno ? errno : ENOMEM);
				break;
			}
			size_t term = (format[i] == 'A') ? 1 : 2;
			n = n >= term ? n - term : 0;
			if (n > max_item) {
				status = NT_STATUS_INVALID_PARAMETER;
				break;
			}
			it->data = (const uint8_t *)out;
			it->length = n;
			if (format[i] == 'a') {
				data_size += 4 + n;
			} else {
				head_size += 8;
				data_size += n;
			}
			break;
		}
		case 'B':
		case 'b': {
			it->data = va_arg(ap, const uint8_t *);
			int n = va_arg(ap, int);
			if (n < 0 || (format[i] == 'B' && (size_t)n > max_item)) {
				status = NT_STATUS_INVALID_PARAMETER;
				break;
			}
			it->length = (size_t)n;
			if (format[i] == 'B') {
				head_size += 8;
				data_size += it->length;
			} else {
				head_size += it->length;
			}
			break;
		}
		case 'd':
			it->value = (uint32_t)va_arg(ap, int);
			head_size += 4;
			break;
		case 'C': {
			const char *s = va_arg(ap, const char *);
			if (s == nullptr) {
				status = NT_STATUS_INVALID_PARAMETER;
				break;
			}
			it->data = (const uint8_t *)s;
			it->length = strlen(s) + 1;
			head_size += it->length;
			break;
		}
		default:
			status = NT_STATUS_INVALID_PARAMETER;
			break;
		}
	}
	va_end(ap);
	if (NT_STATUS_IS_OK(status) && head_size + data_size == 0) {
		status = NT_STATUS_INVALID_PARAMETER;
	}
	// the payload offsets are 32 bits
	if (NT_STATUS_IS_OK(status) && (head_size > UINT32_MAX || data_size > UINT32_MAX - head_size)) {
		status = NT_STATUS_INVALID_PARAMETER;
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(scratch);
		return status;
	}

	DATA_BLOB out = data_blob_hpool_zero(mem_ctx, head_size + data_size);
	if (out.data == nullptr) {
		hpool_free(scratch);
		return NT_STATUS_NO_MEMORY;
	}
	size_t head_ofs = 0, data_ofs = head_size;
	for (size_t i = 0; i < nitems; i++) {
		const struct gen_item *it = &items[i];
		switch (format[i]) {
		case 'U':
		case 'A':
		case 'B': {
			// each U, A and B length was held to max_item when read, and
			// every offset is below head_size + data_size, held to UINT32_MAX
			KORVI_BOUND(it->length <= max_item);
			KORVI_BOUND(data_ofs <= UINT32_MAX);
			store_le16(out.data + head_ofs, (uint16_t)it->length);
			store_le16(out.data + head_ofs + 2, (uint16_t)it->length);
			store_le32(out.data + head_ofs + 4, (uint32_t)data_ofs);
			head_ofs += 8;
			if (it->data != nullptr && it->length != 0) {
				memcpy(out.data + data_ofs, it->data, it->length);
			}
			data_ofs += it->length;
			break;
		}
		case 'a': {
			// the id and the length were held to 16 bits when read
			KORVI_BOUND(it->value <= UINT16_MAX);
			KORVI_BOUND(it->length <= max_item);
			store_le16(out.data + data_ofs, (uint16_t)it->value);
			store_le16(out.data + data_ofs + 2, (uint16_t)it->length);
			if (it->length != 0) {
				memcpy(out.data + data_ofs + 4, it->data, it->length);
			}
			data_ofs += 4 + it->length;
			break;
		}
		case 'd':
			store_le32(out.data + head_ofs, it->value);
			head_ofs += 4;
			break;
		case 'b':
		case 'C':
			if (it->data != nullptr && it->length != 0) {
				memcpy(out.data + head_ofs, it->data, it->length);
			}
			head_ofs += it->length;
			break;
		}
	}
	hpool_free(scratch);
	*blob = out;
	return NT_STATUS_OK;
}

bool msrpc_parse(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, const char *format, ...) noexcept
{
	if (blob == nullptr || format == nullptr || (blob->data == nullptr && blob->length != 0)) {
		return false;
	}
	const size_t blen = blob->length;
	size_t head_ofs = 0;
	bool ok = true;
	va_list ap;
	va_start(ap, format);
	for (const char *f = format; *f != '\0' && ok; f++) {
		switch (*f) {
		case 'U':
		case 'A':
		case 'B': {
			void *out = va_arg(ap, void *);
			if (blen < 8 || head_ofs > blen - 8) {
				ok = false;
				break;
			}
			uint16_t len1 = load_le16(blob->data + head_ofs);
			uint16_t len2 = load_le16(blob->data + head_ofs + 2);
			uint32_t ptr = load_le32(blob->data + head_ofs + 4);
			head_ofs += 8;
			if (len1 == 0 && len2 == 0) {
				if (*f == 'B') {
					*(DATA_BLOB *)out = data_blob_hpool_named(mem_ctx, nullptr, 0, "msrpc_parse");
				} else {
					*(char **)out = hpool_strdup(mem_ctx, "");
					ok = *(char **)out != nullptr;
				}
				break;
			}
			// every bound is checked before the bytes are looked at
			if (len1 != len2 || (size_t)ptr > blen || (size_t)len1 > blen - ptr ||
			    (*f == 'U' && (len1 & 1))) {
				ok = false;
				break;
			}
			if (*f == 'B') {
				DATA_BLOB b = data_blob_hpool_named(mem_ctx, blob->data + ptr, len1, "msrpc_parse");
				ok = b.data != nullptr;
				*(DATA_BLOB *)out = b;
				break;
			}
			char *s = nullptr;
			size_t n = 0;
			ok = convert_string_hpool(mem_ctx, *f == 'U' ? CHARSET_UTF16LE : CHARSET_DOS, CHARSET_UNIX,
			                          blob->data + ptr, len1, &s, &n);
			if (ok) {
				// the converted text carries no terminator of its own
				char *t = hpool_strndup(mem_ctx, s, n);
				hpool_free(s);
				s = t;
				ok = s != nullptr;
			}
			*(char **)out = s;
			break;
		}
		case 'b': {
			auto *b = va_arg(ap, DATA_BLOB *);
			unsigned len = va_arg(ap, unsigned) & 0xFFFF;
			if (head_ofs > blen || len > blen - head_ofs) {
				ok = false;
				break;
			}
			*b = data_blob_hpool_named(mem_ctx, blob->data + head_ofs, len, "msrpc_parse");
			ok = len == 0 || b->data != nullptr;
			head_ofs += len;
			break;
		}
		case 'd': {
			auto *v = va_arg(ap, uint32_t *);
			if (head_ofs > blen || blen - head_ofs < 4) {
				ok = false;
				break;
			}
			*v = load_le32(blob->data + head_ofs);
			head_ofs += 4;
			break;
		}
		case 'C': {
			const char *s = va_arg(ap, const char *);
			size_t n = s ? strlen(s) + 1 : 0;
			if (s == nullptr || head_ofs > blen || n > blen - head_ofs ||
			    memcmp(blob->data + head_ofs, s, n) != 0) {
				ok = false;
				break;
			}
			head_ofs += n;
			break;
		}
		default:
			break;
		}
	}
	va_end(ap);
	return ok;
}
