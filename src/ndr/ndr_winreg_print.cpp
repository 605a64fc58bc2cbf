// Prints of the two registry calls whose value buffer travels with its
// capacity and length in separate unique pointers: a buffer whose length
// pointer is missing has no count to print by, so the print of the whole
// record stops there. The depth is put back to where the print found it,
// so the lines a caller prints next keep their indentation.
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_winreg.h>

namespace {

void print_u32_ptr(struct ndr_print *ndr, const char *name, const uint32_t *v) noexcept
{
	ndr_print_ptr(ndr, name, v);
	ndr->depth++;
	if (v != nullptr) {
		ndr_print_uint32(ndr, name, *v);
	}
	ndr->depth--;
}

void print_type_ptr(struct ndr_print *ndr, const enum winreg_Type *type) noexcept
{
	ndr_print_ptr(ndr, "type", type);
	ndr->depth++;
	if (type != nullptr) {
		ndr_print_winreg_Type(ndr, "type", *type);
	}
	ndr->depth--;
}

void print_handle_ptr(struct ndr_print *ndr, const char *name, const struct policy_handle *h) noexcept
{
	ndr_print_ptr(ndr, name, h);
	ndr->depth++;
	if (h == nullptr) {
		ndr_print_null(ndr);
	} else {
		ndr_print_policy_handle(ndr, name, h);
	}
	ndr->depth--;
}

// The buffer, then its size and length pointers; false when the print
// must stop (a buffer without a length).
bool print_value_buffer(struct ndr_print *ndr, const char *name, const uint8_t *buf, const char *size_name,
                        const uint32_t *size, const char *length_name, const uint32_t *length) noexcept
{
	ndr_print_ptr(ndr, name, buf);
	ndr->depth++;
	if (buf != nullptr) {
		if (length == nullptr) {
			return false;
		}
		ndr_print_array_uint8(ndr, name, buf, *length);
	}
	ndr->depth--;
	print_u32_ptr(ndr, size_name, size);
	print_u32_ptr(ndr, length_name, length);
	return true;
}

// The record line, then each section the flags ask for; a section body
// that stops the print (false) ends it with the depth given back.
template <typename R, typename In, typename Out>
void print_call(struct ndr_print *ndr, const char *name, int flags, const char *call, const R *r, In in,
                Out out) noexcept
{
	const uint32_t depth = ndr->depth;
	ndr_print_struct(ndr, name, call);
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	if (flags & NDR_SET_VALUES) {
		ndr->flags |= NDR_FLAG_PRINT_SET_VALUES;
	}
	if (flags & NDR_IN) {
		ndr_print_struct(ndr, "in", call);
		ndr->depth++;
		if (!in()) {
			ndr->depth = depth;
			return;
		}
		ndr->depth--;
	}
	if (flags & NDR_OUT) {
		ndr_print_struct(ndr, "out", call);
		ndr->depth++;
		if (!out()) {
			ndr->depth = depth;
			return;
		}
		ndr_print_WERROR(ndr, "result", r->out.result);
		ndr->depth--;
	}
	ndr->depth--;
}

void print_name_buf(struct ndr_print *ndr, const struct winreg_ValNameBuf *name) noexcept
{
	ndr_print_ptr(ndr, "name", name);
	ndr->depth++;
	if (name == nullptr) {
		ndr_print_null(ndr);
	} else {
		ndr_print_winreg_ValNameBuf(ndr, "name", name);
	}
	ndr->depth--;
}

} // namespace

void ndr_print_winreg_EnumValue(struct ndr_print *ndr, const char *name, int flags,
                                const struct winreg_EnumValue *r) noexcept
{
	print_call(
	        ndr, name, flags, "winreg_EnumValue", r,
	        [&] {
		        print_handle_ptr(ndr, "handle", r->in.handle);
		        ndr_print_uint32(ndr, "enum_index", r->in.enum_index);
		        print_name_buf(ndr, r->in.name);
		        print_type_ptr(ndr, r->in.type);
		        return print_value_buffer(ndr, "value", r->in.value, "size", r->in.size, "length",
		                                  r->in.length);
	        },
	        [&] {
		        print_name_buf(ndr, r->out.name);
		        print_type_ptr(ndr, r->out.type);
		        return print_value_buffer(ndr, "value", r->out.value, "size", r->out.size, "length",
		                                  r->out.length);
	        });
}

void ndr_print_winreg_QueryValue(struct ndr_print *ndr, const char *name, int flags,
                                 const struct winreg_QueryValue *r) noexcept
{
	print_call(
	        ndr, name, flags, "winreg_QueryValue", r,
	        [&] {
		        print_handle_ptr(ndr, "handle", r->in.handle);
		        ndr_print_ptr(ndr, "value_name", r->in.value_name);
		        ndr->depth++;
		        if (r->in.value_name == nullptr) {
			        ndr_print_null(ndr);
		        } else {
			        ndr_print_winreg_String(ndr, "value_name", r->in.value_name);
		        }
		        ndr->depth--;
		        print_type_ptr(ndr, r->in.type);
		        return print_value_buffer(ndr, "data", r->in.data, "data_size", r->in.data_size, "data_length",
		                                  r->in.data_length);
	        },
	        [&] {
		        print_type_ptr(ndr, r->out.type);
		        return print_value_buffer(ndr, "data", r->out.data, "data_size", r->out.data_size,
		                                  "data_length", r->out.data_length);
	        });
}
