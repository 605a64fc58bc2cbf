// Relative pointers (forward and reverse layouts), relative bases and
// sub-contexts.
#include "os/narrow.h"
#include "os/wrap.h"
#include "ndr/ndr_gen.h"

#include <cstring>

using namespace korvi::ndr;

// A caller that enters a structure with a base of its own reads the current base here first and
// hands it to the restore function afterwards, so nested structures do not disturb the outer one.
uint32_t ndr_push_get_relative_base_offset(struct ndr_push *ndr) noexcept
{
	return ndr->relative_base_offset;
}

void ndr_push_restore_relative_base_offset(struct ndr_push *ndr, uint32_t offset) noexcept
{
	ndr->relative_base_offset = offset;
}

// Makes offset the current base and also files it under p, so that a later pass over the same
// structure can bring it back with the second setup call.
enum ndr_err_code ndr_push_setup_relative_base_offset1(struct ndr_push *ndr, const void *p, uint32_t offset) noexcept
{
	ndr->relative_base_offset = offset;
	return ndr_token_store(ndr, &ndr->relative_base_list, p, offset);
}

// Needs an earlier first setup call with the same p; the lookup's error is returned otherwise. The
// base it finds replaces the current one.
enum ndr_err_code ndr_push_setup_relative_base_offset2(struct ndr_push *ndr, const void *p) noexcept
{
	return ndr_token_retrieve(&ndr->relative_base_list, p, &ndr->relative_base_offset);
}

uint32_t ndr_pull_get_relative_base_offset(struct ndr_pull *ndr) noexcept
{
	return ndr->relative_base_offset;
}

void ndr_pull_restore_relative_base_offset(struct ndr_pull *ndr, uint32_t offset) noexcept
{
	ndr->relative_base_offset = offset;
}

// The pull side mirrors the push side: the base takes effect at once and is remembered under p for
// the later pass.
enum ndr_err_code ndr_pull_setup_relative_base_offset1(struct ndr_pull *ndr, const void *p, uint32_t offset) noexcept
{
	ndr->relative_base_offset = offset;
	return ndr_token_store(ndr, &ndr->relative_base_list, p, offset);
}

enum ndr_err_code ndr_pull_setup_relative_base_offset2(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_retrieve(&ndr->relative_base_list, p, &ndr->relative_base_offset);
}

// Relative offsets are 32 bits on the wire in both transfer syntaxes.
enum ndr_err_code ndr_push_relative_ptr1(struct ndr_push *ndr, const void *p) noexcept
{
	// A null pointer is written as 0 and leaves no token, so the second step has nothing to patch
	// and returns early for it.
	if (p == nullptr) {
		return ndr_push_uint32(ndr, NDR_SCALARS, 0);
	}
	// Alignment comes before the offset is stored, so the token names the place where the
	// placeholder really lands. Stored first, it could point at the padding and the patch would
	// hit the wrong bytes.
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(relative_token_store(ndr, p, ndr->offset));
	// Holds the place until the target's position is known; push_relative_ptr2 overwrites it.
	return ndr_push_uint32(ndr, NDR_SCALARS, 0xFFFFFFFF);
}

enum ndr_err_code ndr_push_short_relative_ptr1(struct ndr_push *ndr, const void *p) noexcept
{
	if (p == nullptr) {
		return ndr_push_uint16(ndr, NDR_SCALARS, 0);
	}
	// The same order as for the long pointer, with two bytes of alignment to match the two-byte
	// placeholder.
	NDR_CHECK(ndr_push_align(ndr, 2));
	NDR_CHECK(relative_token_store(ndr, p, ndr->offset));
	return ndr_push_uint16(ndr, NDR_SCALARS, 0xFFFF);
}

// Patches the placeholder of p with the distance of the current position
// from the relative base.
static enum ndr_err_code push_relative_ptr2(struct ndr_push *ndr, const void *p)
{
	// The target starts here. The offset moves back to the placeholder for the write and then
	// returns, so output goes on as if nothing had happened.
	uint32_t save_offset = ndr->offset;
	uint32_t ptr_offset = 0;
	NDR_CHECK(relative_token_take(ndr, p, &ptr_offset));
	if (ptr_offset > ndr->offset) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "ndr_push_relative_ptr2 ptr_offset(%u) > ndr->offset(%u)",
		                      ptr_offset, ndr->offset);
	}
	ndr->offset = ptr_offset;
	// The distance is unsigned, so a target before the base would wrap to a huge value.
	if (save_offset < ndr->relative_base_offset) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
		                      "ndr_push_relative_ptr2 save_offset(%u) < ndr->relative_base_offset(%u)",
		                      save_offset, ndr->relative_base_offset);
	}
	// With base 100, the placeholder at 108 and the target at 140, the value 40 is written at 108.
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, save_offset - ndr->relative_base_offset));
	ndr->offset = save_offset;
	return NDR_ERR_SUCCESS;
}

// Patches a 16-bit placeholder straight away. It does no padding and has no reverse layout, so the
// caller must already stand where the target begins.
enum ndr_err_code ndr_push_short_relative_ptr2(struct ndr_push *ndr, const void *p) noexcept
{
	if (p == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t save_offset = ndr->offset;
	uint32_t ptr_offset = 0;
	NDR_CHECK(relative_token_take(ndr, p, &ptr_offset));
	if (ptr_offset > ndr->offset) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
		                      "ndr_push_short_relative_ptr2 ptr_offset(%u) > ndr->offset(%u)", ptr_offset,
		                      ndr->offset);
	}
	ndr->offset = ptr_offset;
	if (save_offset < ndr->relative_base_offset) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
		                      "ndr_push_relative_ptr2 save_offset(%u) < ndr->relative_base_offset(%u)",
		                      save_offset, ndr->relative_base_offset);
	}
	// Checked above not to wrap; the largest distance that can be written is 65535.
	uint32_t distance = save_offset - ndr->relative_base_offset;
	// a short pointer cannot carry a larger distance; truncating it would
	// point the reader at the wrong data
	if (distance > 0xFFFF) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_short_relative_ptr2 distance %u does not fit in 16 bits", distance);
	}
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)distance));
	ndr->offset = save_offset;
	return NDR_ERR_SUCCESS;
}

// Called just before the target is written. In the forward layout the target stays where it is
// written, so the pointer can be patched now. In the reverse layout its final place depends on its
// length, so only the start is noted and the end function does the rest.
enum ndr_err_code ndr_push_relative_ptr2_start(struct ndr_push *ndr, const void *p) noexcept
{
	if (p == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	if (!(ndr->flags & NDR_FLAG_RELATIVE_REVERSE)) {
		if (ndr->offset < ndr->relative_base_offset) {
			return ndr_push_error(
			        ndr, NDR_ERR_BUFSIZE,
			        "ndr_push_relative_ptr2_start ndr->offset(%u) < ndr->relative_base_offset(%u)",
			        ndr->offset, ndr->relative_base_offset);
		}
		uint32_t align = relative_alignment(ndr->flags);
		// Alignment counts from the relative base, not from the start of the buffer. With base 6,
		// offset 15 and alignment 4 the difference is 9, so 3 zero bytes follow and the target
		// starts at 18, a distance of 12.
		uint32_t pad = align_pad(ndr->offset - ndr->relative_base_offset, align);
		NDR_CHECK(ndr_push_zero(ndr, pad));
		return push_relative_ptr2(ndr, p);
	}
	// This value means that no end has been set, and without an end there is nothing to pack the
	// targets against.
	if (ndr->relative_end_offset == 0xFFFFFFFF) {
		return ndr_push_error(
		        ndr, NDR_ERR_RELATIVE,
		        "ndr_push_relative_ptr2_start RELATIVE_REVERSE flag set and relative_end_offset %d",
		        (int)ndr->relative_end_offset);
	}
	return ndr_token_store(ndr, &ndr->relative_begin_list, p, ndr->offset);
}

// Finishes a target in the reverse layout: the bytes written since the start call move to the end
// of the free area, the pointer is patched to their new place, and the offset goes back to where
// the target began. Targets thus fill the area from its end downwards while the fixed part grows
// upwards. In the forward layout there is nothing left to do.
enum ndr_err_code ndr_push_relative_ptr2_end(struct ndr_push *ndr, const void *p) noexcept
{
	if (p == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	if (!(ndr->flags & NDR_FLAG_RELATIVE_REVERSE)) {
		return NDR_ERR_SUCCESS;
	}
	if (ndr->flags & NDR_FLAG_NO_NDR_SIZE) {
		// a measurement: never report less than the packed data needs
		if (ndr->flags & NDR_FLAG_NOALIGN) {
			return NDR_ERR_SUCCESS;
		}
		// Seven bytes at most; the alignment of the real push is not yet applied when sizes are
		// only measured.
		return ndr_push_zero(ndr, align_pad(ndr->offset, 8));
	}
	// The target was written into the free area, so it must not have run into targets already
	// packed at the end.
	if (ndr->relative_end_offset < ndr->offset) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_relative_ptr2_end:relative_end_offset %u < offset %u",
		                      ndr->relative_end_offset, ndr->offset);
	}
	// The area ends inside the buffer when a sub-context of fixed size set
	// it; a caller may have set it anywhere
	if (ndr->relative_end_offset > ndr->alloc_size) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_relative_ptr2_end:relative_end_offset %u past the buffer %u",
		                      ndr->relative_end_offset, ndr->alloc_size);
	}
	uint32_t begin_offset = 0;
	NDR_CHECK(ndr_token_retrieve(&ndr->relative_begin_list, p, &begin_offset));
	if (ndr->offset < begin_offset) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_relative_ptr2_end:offset %u - begin_offset %u < 0", ndr->offset,
		                      begin_offset);
	}
	uint32_t len = ndr->offset - begin_offset;
	// Keeps the subtraction that finds the new place from going below zero.
	if (len > ndr->relative_end_offset) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_relative_ptr2_end:relative_end_offset %u < len %lld",
		                      ndr->relative_end_offset, (long long)len);
	}
	// refused above otherwise: what moves stays below the area's end
	KORVI_ASSERT(ndr->relative_end_offset <= ndr->alloc_size);
	uint32_t align = relative_alignment(ndr->flags);
	uint32_t correct_offset = ndr->relative_end_offset - len;
	// Rounds down, which needs an alignment that is a power of two. With end 100, length 10 and
	// alignment 4, 90 becomes 88 and the target fills 88 to 97.
	correct_offset &= ~(align - 1);
	// Targets move only towards the end. A place before the start means that rounding left too
	// little room.
	if (correct_offset < begin_offset) {
		return ndr_push_error(ndr, NDR_ERR_RELATIVE,
		                      "ndr_push_relative_ptr2_end: correct_offset %u < begin_offset %u", correct_offset,
		                      begin_offset);
	}
	if (len > 0) {
		// Just the vacated bytes are cleared, not those that the moved target now covers. Moving
		// 10 bytes from 40 to 88 clears all 10; moving them from 84 to 88 overlaps and clears only
		// the first 4.
		uint32_t clear = correct_offset - begin_offset;
		if (clear > len) {
			clear = len;
		}
		KORVI_BOUND(begin_offset <= ndr->offset);
		// Source and destination can overlap, as in a short move, so memcpy would not do.
		memmove(ndr->data + correct_offset, ndr->data + begin_offset, len);
		memset(ndr->data + begin_offset, 0, clear);
	}
	// The next target is packed below this one.
	ndr->relative_end_offset = correct_offset;
	// push_relative_ptr2 takes the current offset as the target's position, so it has to stand on
	// the moved data during that call.
	ndr->offset = correct_offset;
	NDR_CHECK(push_relative_ptr2(ndr, p));
	// The space the target was first written to is free again and the next data goes there.
	ndr->offset = begin_offset;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_relative_ptr1(struct ndr_pull *ndr, const void *p, uint32_t rel_offset) noexcept
{
	// Added in 64 bits, so a large offset from the data cannot wrap round to a small valid one.
	// Base 100 and offset 40 give 140, which may equal data_size but not exceed it.
	uint64_t abs = (uint64_t)rel_offset + ndr->relative_base_offset;
	if (abs > ndr->data_size) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE,
		                      "ndr_pull_relative_ptr1 rel_offset(%u) > ndr->data_size(%u)",
		                      (uint32_t)(abs > UINT32_MAX ? UINT32_MAX : abs), ndr->data_size);
	}
	// Stored as a position in the buffer, with the base already added, so a later change of base
	// does not affect it.
	return ndr_token_store(ndr, &ndr->relative_list, p, (uint32_t)abs);
}

// Moves the read position to the target noted for p by the first step. It does not come back by
// itself: the caller saves its offset before and restores it after.
enum ndr_err_code ndr_pull_relative_ptr2(struct ndr_pull *ndr, const void *p) noexcept
{
	uint32_t rel_offset = 0;
	NDR_CHECK(ndr_token_retrieve(&ndr->relative_list, p, &rel_offset));
	return pull_set_offset(ndr, rel_offset);
}

enum ndr_err_code ndr_pull_relative_ptr_short(struct ndr_pull *ndr, uint16_t *v) noexcept
{
	uint16_t rel = 0;
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &rel));
	if (rel != 0) {
		// Counts the pointers that are set; the wrapping addition makes an overflow of the counter
		// defined.
		ndr->ptr_count = korvi::wrap_add<uint32_t>(ndr->ptr_count, 1);
	}
	if (rel == 0) {
		// no pointer, whatever the converter
		*v = 0;
		return NDR_ERR_SUCCESS;
	}
	if (rel < ndr->relative_rap_convert) {
		// it would point before the data the converter counts from
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "short relative pointer %u below the converter %u",
		                      (unsigned)rel, ndr->relative_rap_convert);
	}
	// The converter is the number of bytes that the sender counted before this data: a pointer of
	// 24 with converter 16 refers to offset 8.
	uint32_t rel_offset = rel - ndr->relative_rap_convert;
	KORVI_BOUND(rel_offset <= UINT16_MAX);
	*v = (uint16_t)rel_offset;
	return NDR_ERR_SUCCESS;
}

// Opens a separate buffer for a nested block. No header is written yet, because the length is
// known only when the block is complete; the end function writes the header and then the content.
enum ndr_err_code ndr_push_subcontext_start(struct ndr_push *ndr, struct ndr_push **_subndr, size_t header_size,
                                            ssize_t size_is) noexcept
{
	(void)header_size;
	struct ndr_push *subndr = ndr_push_init_ctx(ndr);
	if (subndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	// The content does not use the 64-bit transfer syntax even when the enclosing data does.
	subndr->flags = ndr->flags & ~NDR_FLAG_NDR64;
	if (size_is > 0) {
		uint32_t size = 0;
		if (!korvi::narrow_to(size_is, &size)) {
			hpool_free(subndr);
			return ndr_push_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PUSH) content_size %d is larger than size_is(%zd)", 0,
			                      size_is);
		}
		// The whole fixed size is filled with zeros first, so the part the content does not reach
		// is sent as zeros and the reverse layout has real bytes to move targets into.
		enum ndr_err_code err = ndr_push_zero(subndr, size);
		if (err != NDR_ERR_SUCCESS) {
			hpool_free(subndr);
			return err;
		}
		// Content is then written over the zeros from the start, while the reverse layout packs
		// from size downwards.
		subndr->offset = 0;
		subndr->relative_end_offset = size;
	}
	*_subndr = subndr;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_subcontext_end(struct ndr_push *ndr, struct ndr_push *subndr, size_t header_size,
                                          ssize_t size_is) noexcept
{
	// A size of zero or more is fixed and the content must not exceed it; a negative one means
	// that the content sets its own length.
	if (size_is >= 0) {
		// a size past 32 bits is not the one the start zero-filled
		uint32_t size = 0;
		if (!korvi::narrow_to(size_is, &size) || subndr->offset > size) {
			return ndr_push_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PUSH) content_size %u is larger than size_is(%zd)",
			                      subndr->offset, size_is);
		}
		// The full size is sent whatever was written: 40 bytes of content in a block of 64 are
		// followed by the 24 bytes left from the start's zero fill.
		subndr->offset = size;
	}
	// the bytes sent are the sub-context's buffer: an offset past it (a
	// size the start did not make room for, or one a caller set) has none
	if (subndr->offset > subndr->alloc_size) {
		return ndr_push_error(ndr, NDR_ERR_SUBCONTEXT,
		                      "Bad subcontext (PUSH) content_size %u past its buffer %u", subndr->offset,
		                      subndr->alloc_size);
	}
	switch (header_size) {
	case 0:
		break;
	case 2: {
		if (subndr->offset > 0xFFFF) {
			return ndr_push_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PUSH) content_size %d does not fit in 16 bits",
			                      (int)subndr->offset);
		}
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)subndr->offset));
		break;
	}
	case 4:
		NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, subndr->offset));
		break;
	case NDR_SUBCONTEXT_TYPE_SERIALIZATION: {
		// The padding belongs to the content and is counted in the length written below, so it has
		// to be added first: 20 bytes become 24.
		uint32_t padding = align_pad(subndr->offset, 8);
		NDR_CHECK(ndr_push_zero(subndr, padding));
		// Sixteen bytes of header follow: version, byte order, header length and filler, then the
		// content length and a reserved word. The pull side reads them in this order and checks
		// the version, byte order and header length.
		NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, 1));
		NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, is_bigendian(ndr->flags) ? 0x00 : 0x10));
		NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 8));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0xCCCCCCCC));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, subndr->offset));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, 0));
		break;
	}
	default:
		return ndr_push_error(ndr, NDR_ERR_SUBCONTEXT, "Bad subcontext header size %zu", header_size);
	}
	// The content is appended to the parent. The sub-context is not freed here and stays a child
	// of ndr.
	return ndr_push_bytes(ndr, subndr->data, subndr->offset);
}

// Opens a window on the parent's bytes without copying them. The header is read from the parent
// first, so its offset stands at the content when the window is made. It moves past the content
// only in the end function, which must be called with the same header_size and size_is.
enum ndr_err_code ndr_pull_subcontext_start(struct ndr_pull *ndr, struct ndr_pull **_subndr, size_t header_size,
                                            ssize_t size_is) noexcept
{
	uint32_t content_size = 0;
	// Replaced by the header's value for a serialized block; the other kinds keep the parent's
	// byte order.
	uint8_t drep = 0x10;
	switch (header_size) {
	case 0: {
		if (size_is >= 0) {
			if (!korvi::narrow_to(size_is, &content_size)) {
				return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", UINT32_MAX,
				                      __location__);
			}
		} else {
			// With neither a header nor a size the window takes all that is left: 30 bytes at
			// offset 10 of 40. An offset already past the data gives an empty window.
			content_size = ndr->offset < ndr->data_size ? ndr->data_size - ndr->offset : 0;
		}
		break;
	}
	case 2: {
		uint16_t content_size16 = 0;
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &content_size16));
		// The expected size and the one in the data must agree exactly; neither is preferred over
		// the other.
		if (size_is >= 0 && size_is != content_size16) {
			return ndr_pull_error(
			        ndr, NDR_ERR_SUBCONTEXT,
			        "Bad subcontext (PULL) size_is(%zd) (0x%04zx) mismatch content_size %d (0x%04x)",
			        size_is, size_is, content_size16, content_size16);
		}
		content_size = content_size16;
		break;
	}
	case 4: {
		NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &content_size));
		if (size_is >= 0 && (uint64_t)size_is != content_size) {
			return ndr_pull_error(
			        ndr, NDR_ERR_SUBCONTEXT,
			        "Bad subcontext (PULL) size_is(%zd) (0x%08zx) mismatch content_size %u (0x%08x)",
			        size_is, size_is, content_size, content_size);
		}
		break;
	}
	case NDR_SUBCONTEXT_TYPE_SERIALIZATION: {
		uint8_t version = 0;
		uint16_t hdrlen = 0;
		uint32_t filler = 0, reserved = 0;
		NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &version));
		if (version != 1) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) Common Type Header version %d != 1", (int)version);
		}
		NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &drep));
		if (drep != 0x10 && drep != 0x00) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) Common Type Header invalid drep 0x%02X",
			                      (unsigned)drep);
		}
		NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &hdrlen));
		if (hdrlen != 8) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) Common Type Header length %d != 8", (int)hdrlen);
		}
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &filler));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &content_size));
		if (size_is >= 0 && (uint64_t)size_is != content_size) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) size_is(%zd) mismatch content_size %u",
			                      size_is, content_size);
		}
		// The push side pads the content to 8 before it writes the length, so another length
		// cannot come from such a record.
		if ((content_size % 8) != 0) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) size_is(%zd) not padded to 8 content_size %u",
			                      size_is, content_size);
		}
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &reserved));
		// Our own records always state the enclosing byte order; the
		// content follows the byte order that the header names.
		break;
	}
	case NDR_SUBCONTEXT_PIPE_VIEW: {
		// sub-contexts stay with their parent until it goes: they are
		// part of what a pull costs
		NDR_CHECK(pull_charge(ndr, sizeof(struct ndr_pull), __location__));
		struct ndr_pull *subndr = pull_new(ndr);
		if (subndr == nullptr) {
			return NDR_ERR_ALLOC;
		}
		pull_window_open(ndr, subndr);
		// A pipe view continues the parent's own stream, so unlike the other kinds it keeps the
		// 64-bit transfer syntax.
		subndr->flags = ndr->flags;
		subndr->current_mem_ctx = ndr->current_mem_ctx;
		pull_share_budget(subndr, ndr);
		subndr->data = ndr->data;
		// Starts at the parent's position on the same data, so that the end function can tell what
		// was read from the difference of the two offsets.
		subndr->offset = ndr->offset;
		subndr->data_size = ndr->data_size;
		*_subndr = subndr;
		return NDR_ERR_SUCCESS;
	}
	default:
		return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT, "Bad subcontext (PULL) header_size %zu", header_size);
	}

	// Checked before the window exists, since content_size can come from the data and may claim
	// more than is there.
	NDR_PULL_NEED_BYTES(ndr, content_size);
	NDR_CHECK(pull_charge(ndr, sizeof(struct ndr_pull), __location__));

	struct ndr_pull *subndr = pull_new(ndr);
	if (subndr == nullptr) {
		return NDR_ERR_ALLOC;
	}
	pull_window_open(ndr, subndr);
	subndr->flags = ndr->flags & ~NDR_FLAG_NDR64;
	if (header_size == NDR_SUBCONTEXT_TYPE_SERIALIZATION) {
		if (drep == 0x10) {
			ndr_set_flags(&subndr->flags, NDR_FLAG_LITTLE_ENDIAN);
		} else {
			ndr_set_flags(&subndr->flags, NDR_FLAG_BIGENDIAN);
		}
	}
	subndr->current_mem_ctx = ndr->current_mem_ctx;
	pull_share_budget(subndr, ndr);
	// a window on the parent's bytes, never past them
	KORVI_ASSERT((uint64_t)ndr->offset + content_size <= ndr->data_size);
	subndr->data = ndr->data + ndr->offset;
	subndr->offset = 0;
	subndr->data_size = content_size;
	*_subndr = subndr;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_subcontext_end(struct ndr_pull *ndr, struct ndr_pull *subndr, size_t header_size,
                                          ssize_t size_is) noexcept
{
	// How far the parent moves depends on what fixes the length: the distance read for a pipe
	// view, else the given size, else the whole window if a header stated its length, else just
	// what was read. After reading 20 bytes of a 24-byte window, a block with a 4-byte header
	// moves the parent by 24, and one without header or size by 20.
	uint32_t advance;
	if (header_size == NDR_SUBCONTEXT_PIPE_VIEW) {
		if (subndr->offset < ndr->offset) {
			return ndr_pull_error(ndr, NDR_ERR_SUBCONTEXT,
			                      "Bad subcontext (PULL) offset %u behind parent %u", subndr->offset,
			                      ndr->offset);
		}
		advance = subndr->offset - ndr->offset;
	} else if (size_is >= 0) {
		// the start refused a size past 32 bits; an end given another
		// one is refused the same way
		if (!korvi::narrow_to(size_is, &advance)) {
			return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "Pull bytes %u (%s)", UINT32_MAX, __location__);
		}
	} else if (header_size > 0) {
		advance = subndr->data_size;
	} else {
		advance = subndr->offset;
	}
	if (subndr->flags & NDR_FLAG_SUBCONTEXT_NO_UNREAD_BYTES) {
		// Targets of relative pointers can lie beyond the final offset, so the farthest point
		// reached counts. With offset 8, highest offset 40 and 40 bytes to advance, everything was
		// read.
		uint32_t highest = subndr->offset > subndr->relative_highest_offset ? subndr->offset
		                                                                    : subndr->relative_highest_offset;
		if (highest < advance) {
			return ndr_pull_error(subndr, NDR_ERR_UNREAD_BYTES,
			                      "not all bytes consumed ofs[%u] advance[%u]", highest, advance);
		}
	}
	NDR_CHECK(ndr_pull_advance(ndr, advance));
	// ended: the parent's bytes may move again (a window kept past its
	// end must not be pulled from any more)
	pull_window_close(subndr);
	// Spent: what was pulled from it lives under the memory context it
	// shared with its parent, so its record goes now and gives back what
	// it cost, or a list of many small elements each in a block of its own
	// would pay a record for each out of the budget its bytes bring. One
	// that made a memory context of its own keeps it and stays.
	if (subndr->current_mem_ctx == ndr->current_mem_ctx) {
		// The caller's pointer is dead from here on.
		hpool_free(subndr);
		// The budget is shared by the parent and its windows, so the refund goes to the context
		// that owns it.
		pull_budget_owner(ndr)->budget_left += sizeof(struct ndr_pull) + NDR_PULL_BLOCK_COST;
	}
	return NDR_ERR_SUCCESS;
}
