// Hand-written pieces of the secure-channel records: the compressed label
// string (nbt_string), the name buffers of the schannel negotiation message
// and the diagnostic dump of a signature trailer.
//
//   nbt_string: labels "len byte, bytes" ended by a zero byte, or by a
//   2-byte pointer (0xC0 | high 6 bits, low 8 bits) to an earlier ending
#include <korvi/ndr_secchan.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <cstring>

#include "ndr/ndr_gen.h"
#include "ndr/typed_fn.h"

namespace {

// Labels a text may have: one more and the reader refuses it, so the
// writer does too (a label read with dots in it is written as several).
constexpr int NBT_MAX_LABELS = 127;

// The length of the label that starts the text: up to the next dot, or
// with the dot when it ends the text.
size_t nbt_label_len(const char *s)
{
	const char *dot = strchr(s, '.');
	return dot ? (size_t)(dot - s) + (dot[1] == '\0') : strlen(s);
}

// The text after the label that starts it, of length len.
const char *nbt_after_label(const char *s, size_t len)
{
	s += len;
	return *s == '.' ? s + 1 : s;
}

// The labels ndr_push_nbt_string writes for s, however they are
// compressed: the reader counts those behind a pointer too.
int nbt_label_count(const char *s)
{
	int n = 0;
	for (; s != nullptr && *s != '\0' && n <= NBT_MAX_LABELS; n++) {
		size_t len = nbt_label_len(s);
		s = nbt_after_label(s, len == 0 ? 1 : len); // an empty label is refused as it is written
	}
	return n;
}

int nbt_string_cmp(const void *node_key, const void *key)
{
	return strcmp((const char *)node_key, (const char *)key);
}

// One label at *offset; the end mark is the furthest byte seen. Returns
// false in *more when the text ends.
enum ndr_err_code pull_component(struct ndr_pull *ndr, uint8_t **component, uint32_t *offset, uint32_t *max_offset,
                                 bool *more)
{
	for (int loops = 0; loops < 5; loops++) {
		if (*offset >= ndr->data_size) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME component");
		}
		uint8_t len = ndr->data[*offset];
		if (len == 0) {
			*offset += 1;
			*max_offset = *max_offset > *offset ? *max_offset : *offset;
			*component = nullptr;
			*more = false;
			return NDR_ERR_SUCCESS;
		}
		if ((len & 0xC0) == 0xC0) {
			if (ndr->data_size - *offset <= 1) {
				return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME component");
			}
			*max_offset = *max_offset > *offset + 2 ? *max_offset : *offset + 2;
			*offset = ((len & 0x3F) << 8) | ndr->data[*offset + 1];
			*max_offset = *max_offset > *offset ? *max_offset : *offset;
			continue;
		}
		if ((len & 0xC0) != 0) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME component");
		}
		if ((uint32_t)len + 1 > ndr->data_size - *offset) {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME component");
		}
		*component = (uint8_t *)hpool_strndup(ndr->current_mem_ctx, (const char *)&ndr->data[1 + *offset], len);
		if (*component == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull nbt name component");
		}
		*offset += len + 1;
		*max_offset = *max_offset > *offset ? *max_offset : *offset;
		*more = true;
		return NDR_ERR_SUCCESS;
	}
	// a chain of pointers is a loop or an attack
	return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME component");
}

} // namespace

enum ndr_err_code ndr_pull_nbt_string(struct ndr_pull *ndr, int ndr_flags, const char **s) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t offset = ndr->offset, max_offset = offset;
	char *name = nullptr;
	int num_components = 0;
	for (num_components = 0; num_components <= NBT_MAX_LABELS; num_components++) {
		uint8_t *component = nullptr;
		bool more = false;
		enum ndr_err_code err = pull_component(ndr, &component, &offset, &max_offset, &more);
		if (err != NDR_ERR_SUCCESS) {
			hpool_free(name);
			return err;
		}
		if (!more) {
			break;
		}
		if (name != nullptr) {
			char *n = hpool_asprintf_append_buffer(name, ".%s", (const char *)component);
			hpool_free(component);
			if (n == nullptr) {
				hpool_free(name);
				return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to append to nbt name");
			}
			name = n;
		} else {
			name = (char *)component;
		}
	}
	if (num_components > NBT_MAX_LABELS) {
		hpool_free(name);
		return ndr_pull_error(ndr, NDR_ERR_STRING, "BAD NBT NAME too many components");
	}
	if (name == nullptr) {
		name = hpool_strdup(ndr->current_mem_ctx, "");
		if (name == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "Failed to pull nbt name");
		}
	}
	// names met through compression pointers are copied again each time
	enum ndr_err_code err = korvi::ndr::pull_charge(ndr, hpool_get_size(name), __location__);
	if (err != NDR_ERR_SUCCESS) {
		hpool_free(name);
		return err;
	}
	*s = name;
	ndr->offset = max_offset;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_nbt_string(struct ndr_push *ndr, int ndr_flags, const char *s) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	if (nbt_label_count(s) > NBT_MAX_LABELS) {
		return ndr_push_error(ndr, NDR_ERR_STRING, "more than %d labels in nbt string", NBT_MAX_LABELS);
	}
	while (s != nullptr && *s != '\0') {
		uint32_t offset = 0;
		if (ndr_token_retrieve_cmp_fn(&ndr->nbt_string_list, s, &offset, nbt_string_cmp, false) ==
		    NDR_ERR_SUCCESS) {
			if (offset > 0x3FFF) {
				return ndr_push_error(ndr, NDR_ERR_STRING,
				                      "offset for nbt string label pointer %u[%08X] > 0x00003FFF",
				                      offset, offset);
			}
			uint8_t b[2] = {(uint8_t)(0xC0 | (offset >> 8)), (uint8_t)(offset & 0xFF)};
			return ndr_push_bytes(ndr, b, 2);
		}
		size_t complen = nbt_label_len(s);
		if (complen == 0) {
			// a zero length byte would end the text here on the wire
			return ndr_push_error(ndr, NDR_ERR_STRING, "empty component in nbt string");
		}
		if (complen > 0x3F) {
			return ndr_push_error(ndr, NDR_ERR_STRING, "component length %zu[%08zX] > 0x0000003F",
			                      complen, complen);
		}
		// the key is a copy: the caller's text need not outlive the context
		char *key = hpool_strdup(ndr, s);
		if (key == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_ALLOC, "no memory for an nbt string label");
		}
		NDR_CHECK(ndr_token_store(ndr, &ndr->nbt_string_list, key, ndr->offset));
		uint8_t len = (uint8_t)complen;
		NDR_CHECK(ndr_push_bytes(ndr, &len, 1));
		NDR_CHECK(ndr_push_bytes(ndr, (const uint8_t *)s, (uint32_t)complen));
		s = nbt_after_label(s, complen);
	}
	uint8_t zero = 0;
	return ndr_push_bytes(ndr, &zero, 1);
}

void ndr_print_nbt_string(struct ndr_print *ndr, const char *name, const char *s) noexcept
{
	ndr_print_string(ndr, name, s);
}

enum ndr_err_code ndr_push_NL_AUTH_MESSAGE_BUFFER(struct ndr_push *ndr, int ndr_flags,
                                                  const union NL_AUTH_MESSAGE_BUFFER *r) noexcept
{
	uint32_t level = ndr_push_get_switch_value(ndr, r);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	switch (level) {
	case NL_FLAG_OEM_NETBIOS_DOMAIN_NAME:
	case NL_FLAG_OEM_NETBIOS_COMPUTER_NAME: {
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM);
		enum ndr_err_code err = ndr_push_string(ndr, NDR_SCALARS, r->a);
		ndr->flags = saved;
		return err;
	}
	case NL_FLAG_UTF8_DNS_DOMAIN_NAME:
	case NL_FLAG_UTF8_DNS_HOST_NAME:
	case NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME:
		return ndr_push_nbt_string(ndr, NDR_SCALARS, r->u);
	default:
		return NDR_ERR_SUCCESS;
	}
}

enum ndr_err_code ndr_pull_NL_AUTH_MESSAGE_BUFFER(struct ndr_pull *ndr, int ndr_flags,
                                                  union NL_AUTH_MESSAGE_BUFFER *r) noexcept
{
	uint32_t level = ndr_pull_get_switch_value(ndr, r);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	switch (level) {
	case NL_FLAG_OEM_NETBIOS_DOMAIN_NAME:
	case NL_FLAG_OEM_NETBIOS_COMPUTER_NAME: {
		uint32_t saved = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM);
		enum ndr_err_code err = ndr_pull_string(ndr, NDR_SCALARS, &r->a);
		ndr->flags = saved;
		return err;
	}
	case NL_FLAG_UTF8_DNS_DOMAIN_NAME:
	case NL_FLAG_UTF8_DNS_HOST_NAME:
	case NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME:
		return ndr_pull_nbt_string(ndr, NDR_SCALARS, &r->u);
	default:
		return NDR_ERR_SUCCESS;
	}
}

void ndr_print_NL_AUTH_MESSAGE_BUFFER(struct ndr_print *ndr, const char *name,
                                      const union NL_AUTH_MESSAGE_BUFFER *r) noexcept
{
	switch (ndr_print_get_switch_value(ndr, r)) {
	case NL_FLAG_OEM_NETBIOS_DOMAIN_NAME:
	case NL_FLAG_OEM_NETBIOS_COMPUTER_NAME:
		ndr_print_string(ndr, name, r->a);
		break;
	case NL_FLAG_UTF8_DNS_DOMAIN_NAME:
	case NL_FLAG_UTF8_DNS_HOST_NAME:
	case NL_FLAG_UTF8_NETBIOS_COMPUTER_NAME:
		ndr_print_nbt_string(ndr, name, r->u);
		break;
	default:
		break;
	}
}

void ndr_print_NL_AUTH_MESSAGE_BUFFER_REPLY(struct ndr_print *ndr, const char *name,
                                            const union NL_AUTH_MESSAGE_BUFFER_REPLY *r) noexcept
{
	if (ndr_print_get_switch_value(ndr, r) == NL_NEGOTIATE_RESPONSE) {
		ndr_print_uint32(ndr, name, r->dummy);
	}
}

void dump_NL_AUTH_SIGNATURE(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob) noexcept
{
	if (blob == nullptr || blob->data == nullptr || blob->length < 2) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return;
	}
	uint16_t alg = (uint16_t)(blob->data[0] | (blob->data[1] << 8));
	if (alg == NL_SIGN_HMAC_MD5) {
		struct NL_AUTH_SIGNATURE r = {};
		if (ndr_pull_struct_blob(blob, tmp, &r, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_SIGNATURE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_NL_AUTH_SIGNATURE>, "&r", &r);
		}
	} else if (alg == NL_SIGN_HMAC_SHA256) {
		struct NL_AUTH_SHA2_SIGNATURE r = {};
		if (ndr_pull_struct_blob(blob, tmp, &r, korvi::ndr::pull_fn<ndr_pull_NL_AUTH_SHA2_SIGNATURE>) ==
		    NDR_ERR_SUCCESS) {
			ndr_print_debug(korvi::ndr::print_fn<ndr_print_NL_AUTH_SHA2_SIGNATURE>, "&r", &r);
		}
	}
	hpool_free(tmp);
}
