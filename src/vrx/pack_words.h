// The little-endian 32-bit words and the element layout of packed records,
// for the packer and for the code that builds or checks packed records
// directly.
#pragma once

#include <cstdint>
#include <cstring>

#include <korvi/vrx.h>

#include "util/blob/byteorder.h"

namespace korvi::vrx {

inline void put32(uint8_t *p, uint32_t v)
{
	store_le32(p, v);
}

inline uint32_t get32(const uint8_t *p)
{
	return load_le32(p);
}

// The packed size of an element: its name and NUL, the value count, and
// each value's length word, bytes and NUL (64 bits: the caller checks it
// against a record's 32-bit length).
inline uint64_t element_size(const struct vrx_message_element *el)
{
	uint64_t size = 5 + (uint64_t)strlen(el->name);
	for (uint32_t j = 0; j < el->num_values; j++)
		size += 5 + (uint64_t)el->values[j].length;
	return size;
}

// Writes an element at p as element_size() counts it; returns the byte
// after it.
inline uint8_t *put_element(uint8_t *p, const struct vrx_message_element *el)
{
	size_t n = strlen(el->name) + 1;
	memcpy(p, el->name, n);
	p += n;
	put32(p, el->num_values);
	p += 4;
	for (uint32_t j = 0; j < el->num_values; j++) {
		const struct vrx_val *v = &el->values[j];
		put32(p, v->length);
		p += 4;
		if (v->length > 0)
			memcpy(p, v->data, v->length);
		p[v->length] = 0;
		p += (size_t)v->length + 1;
	}
	return p;
}

} // namespace korvi::vrx
