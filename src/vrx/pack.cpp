// The packed record: how backends store one message as flat bytes.
// Little-endian 32-bit integers, no padding; see README.md for the layout.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "vrx/pack_words.h"
#include "vrx/vrx_private.h"

using namespace korvi::vrx;

namespace {

constexpr uint32_t format_dn = 0x26011967;
constexpr uint32_t format_nodn = 0x26011966;

bool stored(const struct vrx_message_element *el)
{
	return el->num_values > 0 && strcasecmp(el->name, "distinguishedName") != 0;
}

} // namespace

int vrx_pack_data(struct vrx_context *vrx, const struct vrx_message *message, struct vrx_val *data) noexcept
{
	const char *dn = message != nullptr ? vrx_dn_get_linearized(message->dn) : nullptr;
	if (dn == nullptr || data == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	if (!korvi::vrx::msg_shape_ok(message)) {
		errno = EINVAL;
		return -1;
	}
	// Sizes in 64 bits: a record must fit the 32-bit length of a value.
	uint64_t size = 8 + 1 + (uint64_t)strlen(dn);
	uint32_t count = 0;
	for (uint32_t i = 0; i < message->num_elements; i++) {
		const struct vrx_message_element *el = &message->elements[i];
		if (!stored(el))
			continue;
		count++;
		size += element_size(el);
		if (size > UINT32_MAX) {
			errno = ENOMEM;
			return -1;
		}
	}
	if (size > UINT32_MAX) {
		errno = ENOMEM;
		return -1;
	}
	auto *buf = (uint8_t *)hpool_named_const(vrx, (size_t)size, "uint8_t");
	if (buf == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	uint8_t *p = buf;
	put32(p, format_dn);
	put32(p + 4, count);
	p += 8;
	size_t n = strlen(dn) + 1;
	memcpy(p, dn, n);
	p += n;
	for (uint32_t i = 0; i < message->num_elements; i++) {
		const struct vrx_message_element *el = &message->elements[i];
		if (stored(el))
			p = put_element(p, el);
	}
	KORVI_ASSERT((uint64_t)(p - buf) == size);
	data->data = buf;
	data->length = (uint32_t)size;
	return 0;
}

int vrx_unpack_data(struct vrx_context *vrx, const struct vrx_val *data, struct vrx_message *message) noexcept
{
	return vrx_unpack_data_only_attr_list(vrx, data, message, nullptr, 0, nullptr);
}

int vrx_unpack_data_only_attr_list(struct vrx_context *vrx, const struct vrx_val *data, struct vrx_message *message,
                                   const char *const *list, unsigned int list_size,
                                   unsigned int *nb_attributes_indb) noexcept
{
	if (message == nullptr || data == nullptr || (data->data == nullptr && data->length != 0)) {
		errno = EIO;
		return -1;
	}
	message->elements = nullptr;
	message->num_elements = 0;
	if (data->length < 8) {
		errno = EIO;
		return -1;
	}
	const uint8_t *p = data->data;
	uint64_t remaining = data->length - 8;
	uint32_t format = get32(p);
	uint32_t count = get32(p + 4);
	if (nb_attributes_indb != nullptr)
		*nb_attributes_indb = count;
	p += 8;
	int err = EIO;
	uint32_t kept = 0, matches = 0;
	bool filtering = list != nullptr && list_size > 0;

	if (format == format_nodn) {
		message->dn = nullptr;
	} else if (format == format_dn) {
		size_t n = strnlen((const char *)p, (size_t)remaining);
		if (n == remaining) {
			errno = EIO;
			return -1;
		}
		uint32_t dnlen = 0;
		if (!korvi::narrow_to(n, &dnlen)) {
			errno = EIO;
			return -1;
		}
		struct vrx_val text = {const_cast<uint8_t *>(p), dnlen};
		message->dn = vrx_dn_from_vrx_val(message, vrx, &text);
		if (message->dn == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		p += n + 1;
		remaining -= n + 1;
	} else {
		errno = EIO;
		return -1;
	}
	if (count == 0)
		return 0;
	if (count > remaining / 6) {
		errno = EIO;
		return -1;
	}
	message->elements = hpool_zero_array(message, struct vrx_message_element, count);
	if (message->elements == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	for (uint32_t i = 0; i < count; i++) {
		if (remaining < 10)
			goto failed;
		size_t nlen = strnlen((const char *)p, (size_t)(remaining - 6));
		if (nlen == remaining - 6 || nlen == 0)
			goto failed;
		const char *name = (const char *)p;
		bool keep = true;
		if (filtering) {
			keep = false;
			for (unsigned j = 0; matches < list_size && j < list_size && list[j] != nullptr; j++) {
				if (strcasecmp(list[j], name) == 0) {
					keep = true;
					matches++;
					break;
				}
			}
		}
		p += nlen + 1;
		remaining -= nlen + 1;
		if (remaining < 4)
			goto failed;
		uint32_t nvals = get32(p);
		p += 4;
		remaining -= 4;
		if (!keep) {
			for (uint32_t j = 0; j < nvals; j++) {
				if (remaining < 5)
					goto failed;
				remaining -= 5;
				uint32_t len = get32(p);
				if (len > remaining)
					goto failed;
				remaining -= len;
				p += (uint64_t)len + 5;
			}
			continue;
		}
		struct vrx_message_element *el = &message->elements[kept];
		el->flags = 0;
		el->name = hpool_strndup(message->elements, name, nlen);
		if (el->name == nullptr) {
			err = ENOMEM;
			goto failed;
		}
		kept++;
		// Each value takes at least 5 bytes: a count the rest cannot hold is
		// refused before the array is made.
		if (nvals > remaining / 5)
			goto failed;
		if (nvals > 0) {
			el->values = hpool_array(message->elements, struct vrx_val, nvals);
			if (el->values == nullptr) {
				err = ENOMEM;
				goto failed;
			}
		}
		for (uint32_t j = 0; j < nvals; j++) {
			if (remaining < 5)
				goto failed;
			remaining -= 5;
			uint32_t len = get32(p);
			if (len > remaining || len == UINT32_MAX)
				goto failed;
			auto *v = (uint8_t *)hpool_size(el->values, (size_t)len + 1);
			if (v == nullptr) {
				err = ENOMEM;
				goto failed;
			}
			memcpy(v, p + 4, len);
			v[len] = 0;
			el->values[j] = {v, len};
			el->num_values = j + 1;
			remaining -= len;
			p += (uint64_t)len + 5;
		}
	}
	message->num_elements = kept;
	if (kept == 0) {
		hpool_free(message->elements);
		message->elements = nullptr;
	} else if (kept < count) {
		auto *els = hpool_realloc_array(message, message->elements, struct vrx_message_element, kept);
		if (els != nullptr)
			message->elements = els;
	}
	if (remaining > 0)
		debug_fmt(vrx, 1, "Error: %zu bytes unread in vrx_unpack_data_only_attr_list", (size_t)remaining);
	return 0;
failed:
	hpool_free(message->elements);
	message->elements = nullptr;
	message->num_elements = 0;
	errno = err;
	return -1;
}
