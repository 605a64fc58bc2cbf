// Hand-written marshalling of the NetBIOS records: the name with its
// first-level encoding and scope, the resource record (WACK shape), the
// SAM logon request, the version-5 and extended logon responses whose names
// are compressed label strings, the whole-response coders that pick the
// form by version, and the WINS replication name.
//
//   first-level encoding: 16 raw bytes (name filled to 15, type) become 32
//   letters 'A'+high nibble, 'A'+low nibble; ".scope" follows.
#include <korvi/nbt.h>

#include <korvi/hpool.h>
#include <korvi/ndr_secchan.h>
#include <korvi/ndr_sid.h>
#include <korvi/util_net.h>
#include <korvi/charset.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "os/narrow.h"
#include "ndr/ndr_gen.h"
#include "ndr/ndr_nbt_int.h"
#include "ndr/typed_fn.h"

namespace {

// Runs f with the flags word extended by extra, restoring it afterwards
// whether f fails or not.
template <typename Ndr, typename F>
enum ndr_err_code with_flags(Ndr *ndr, uint32_t extra, F f)
{
	// The whole word is saved and put back, so flag changes that f makes itself are dropped as
	// well. Callers put their steps in a lambda because NDR_CHECK returns at the first error:
	// inside a lambda it leaves only f, and the restore below still runs.
	uint32_t saved = ndr->flags;
	ndr_set_flags(&ndr->flags, extra);
	enum ndr_err_code err = f();
	ndr->flags = saved;
	return err;
}

// Both kinds of string end with a terminator. kUtf16 sets no charset flag, while kDos adds the DOS
// one; push_str and pull_str apply either set to a single string only.
constexpr uint32_t kUtf16 = NDR_FLAG_STR_NULLTERM;
constexpr uint32_t kDos = NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM;

enum ndr_err_code push_str(struct ndr_push *ndr, uint32_t flags, const char *s)
{
	return with_flags(ndr, flags, [&] { return ndr_push_string(ndr, NDR_SCALARS, s); });
}

enum ndr_err_code pull_str(struct ndr_pull *ndr, uint32_t flags, const char **s)
{
	return with_flags(ndr, flags, [&] { return ndr_pull_string(ndr, NDR_SCALARS, s); });
}

} // namespace

// Builds the 16 raw bytes, spells them as 32 letters, adds the scope and leaves the label form to
// ndr_push_nbt_string. A null name is encoded like an empty one, as 15 spaces and the type.
// Letters keep the case they have, so a caller that needs upper case must convert first, as
// nbt_choose_called_name does.
enum ndr_err_code ndr_push_nbt_name(struct ndr_push *ndr, int ndr_flags, const struct nbt_name *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	const char *name = r->name != nullptr ? r->name : "";
	size_t len = strlen(name);
	// Byte 16 belongs to the type, so 15 characters are the limit. The memcpy into raw below
	// relies on this check.
	if (len > 15) {
		return ndr_push_error(ndr, NDR_ERR_STRING, "nbt_name longer as 15 chars: %s", name);
	}
	uint8_t raw[16];
	// the type is the name's last byte: one past it would go out as another
	if (!korvi::narrow_to(static_cast<uint32_t>(r->type), &raw[15])) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "nbt_name type 0x%x past a byte", (unsigned)r->type);
	}
	// The wildcard name "*" is filled with zero bytes, other names with spaces. The fill covers 15
	// bytes only, so the type already stored in raw[15] survives.
	uint8_t fill = strcmp(name, "*") == 0 ? 0 : ' ';
	memset(raw, fill, 15);
	memcpy(raw, name, len);
	char encoded[33];
	// Each byte gives two letters from A to P. For example 'S' is 0x53 and becomes "FD", a space
	// (0x20) becomes "CA", and a zero byte becomes "AA".
	for (int i = 0; i < 16; i++) {
		encoded[2 * i] = (char)('A' + (raw[i] >> 4));
		encoded[2 * i + 1] = (char)('A' + (raw[i] & 0xF));
	}
	encoded[32] = '\0';
	if (r->scope == nullptr) {
		return ndr_push_nbt_string(ndr, NDR_SCALARS, encoded);
	}
	// The joined text is only needed for the call below, so it is freed on success and on failure
	// alike before the result is returned.
	char *full = hpool_asprintf(ndr, "%s.%s", encoded, r->scope);
	if (full == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "out of memory");
	}
	enum ndr_err_code err = ndr_push_nbt_string(ndr, NDR_SCALARS, full);
	hpool_free(full);
	return err;
}

// Reverses the push: the text up to the first dot is decoded, the rest is the scope. Encoded names
// shorter than 32 letters are accepted too and then get the type NBT_NAME_CLIENT, as they hold no
// type byte. Name and scope are copied to current_mem_ctx.
enum ndr_err_code ndr_pull_nbt_name(struct ndr_pull *ndr, int ndr_flags, struct nbt_name *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	const char *text = nullptr;
	NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, &text));
	const char *dot = strchr(text, '.');
	size_t clen = dot != nullptr ? (size_t)(dot - text) : strlen(text);
	r->scope = nullptr;
	if (dot != nullptr) {
		// strlen(dot) counts the dot but no terminator, which is the same number as the scope with
		// its terminator, the size the copy takes.
		NDR_PULL_CHARGE(ndr, strlen(dot));
		r->scope = hpool_strdup(ndr->current_mem_ctx, dot + 1);
		if (r->scope == nullptr) {
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
		}
	}
	// At most 32 letters, so at most 16 decoded bytes. This keeps the loop within raw[17] and
	// leaves room for the closing zero.
	if (clen > 32) {
		return ndr_pull_error(ndr, NDR_ERR_STRING, "NBT NAME cname > 32");
	}
	if (clen % 2 != 0) {
		return ndr_pull_error(ndr, NDR_ERR_STRING, "NBT NAME failed to decompress");
	}
	uint8_t raw[17];
	size_t n = clen / 2;
	for (size_t i = 0; i < n; i++) {
		uint8_t hi = (uint8_t)text[2 * i], lo = (uint8_t)text[2 * i + 1];
		// Only A to P are valid, and lower case is refused. Without this test the subtraction
		// could give more than 4 bits and spoil the other half: "FD" gives 5 and 3, thus 0x53, but
		// 'Q' would give 16.
		if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') {
			return ndr_pull_error(ndr, NDR_ERR_STRING, "NBT NAME failed to decompress");
		}
		raw[i] = (uint8_t)(((hi - 'A') << 4) | (lo - 'A'));
	}
	// The type has to be taken out here, because with n set to 15 the closing zero lands on
	// raw[15].
	if (n == 16) {
		r->type = (enum nbt_name_type)raw[15];
		n = 15;
	} else {
		r->type = NBT_NAME_CLIENT;
	}
	raw[n] = 0;
	// strnlen stops at the first zero byte, which removes the fill of the wildcard name, and the
	// loop removes space fill. A name that really ended in spaces comes back without them, and one
	// made of spaces alone comes back empty.
	size_t len = strnlen((const char *)raw, n);
	while (len > 0 && raw[len - 1] == ' ') {
		len--;
	}
	KORVI_BOUND(len < sizeof(raw));
	NDR_PULL_CHARGE(ndr, len + 1);
	r->name = hpool_strndup(ndr->current_mem_ctx, (const char *)raw, len);
	if (r->name == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
	}
	return NDR_ERR_SUCCESS;
}

void ndr_print_nbt_name(struct ndr_print *ndr, const char *name, const struct nbt_name *r) noexcept
{
	ndr_print_struct(ndr, name, "nbt_name");
	if (r == nullptr) {
		ndr_print_null(ndr);
		return;
	}
	ndr->depth++;
	ndr_print_string(ndr, "name", r->name);
	ndr_print_string(ndr, "scope", r->scope);
	ndr_print_nbt_name_type(ndr, "type", r->type);
	ndr->depth--;
}

enum ndr_err_code ndr_push_nbt_res_rec(struct ndr_push *ndr, int ndr_flags, const struct nbt_res_rec *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	return with_flags(
	        ndr, NDR_FLAG_PRINT_ARRAY_HEX, [&]() -> enum ndr_err_code {
		        NDR_CHECK(ndr_push_align(ndr, 4));
		        NDR_CHECK(ndr_push_nbt_name(ndr, NDR_SCALARS, &r->name));
		        NDR_CHECK(ndr_push_nbt_qtype(ndr, NDR_SCALARS, r->rr_type));
		        NDR_CHECK(ndr_push_nbt_qclass(ndr, NDR_SCALARS, r->rr_class));
		        NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->ttl));
		        // Address entries of a NETBIOS record take 6 bytes each, so a length of 2 cannot
		        // hold one. It is written as a length and two raw bytes, bypassing
		        // ndr_push_nbt_rdata. ndr_pull_nbt_res_rec leaves rdata.data in exactly this
		        // shape.
		        if (r->rr_type == NBT_QTYPE_NETBIOS && r->rdata.data.length == 2) {
			        // the WACK answer: two raw bytes, zero when none were read
			        static const uint8_t zero[2] = {0, 0};
			        NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, 2));
			        return ndr_push_bytes(ndr, r->rdata.data.data != nullptr ? r->rdata.data.data : zero,
			                              2);
		        }
		        // The record type selects the arm of rdata, and it must be attached to &r->rdata
		        // before the union is coded.
		        NDR_CHECK(ndr_push_set_switch_value(ndr, &r->rdata, r->rr_type));
		        return ndr_push_nbt_rdata(ndr, NDR_SCALARS, &r->rdata);
	        });
}

enum ndr_err_code ndr_pull_nbt_res_rec(struct ndr_pull *ndr, int ndr_flags, struct nbt_res_rec *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	return with_flags(
	        ndr, NDR_FLAG_PRINT_ARRAY_HEX, [&]() -> enum ndr_err_code {
		        NDR_CHECK(ndr_pull_align(ndr, 4));
		        NDR_CHECK(ndr_pull_nbt_name(ndr, NDR_SCALARS, &r->name));
		        NDR_CHECK(ndr_pull_nbt_qtype(ndr, NDR_SCALARS, &r->rr_type));
		        NDR_CHECK(ndr_pull_nbt_qclass(ndr, NDR_SCALARS, &r->rr_class));
		        NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->ttl));
		        NDR_CHECK(ndr_pull_set_switch_value(ndr, &r->rdata, r->rr_type));
		        NDR_CHECK(ndr_pull_nbt_rdata(ndr, NDR_SCALARS, &r->rdata));
		        // Tested after the union was decoded, since only then is the length known. The
		        // result is moved into rdata.data, so readers of a NETBIOS record with length 2
		        // must use that member and not the address list.
		        if (r->rr_type == NBT_QTYPE_NETBIOS && r->rdata.netbios.length == 2) {
			        // The two bytes of a WACK stay unread (they belong to what
			        // follows), but a copy lets the record be written back as read.
			        struct nbt_rdata_data wack = {2, nullptr};
			        // With fewer than two bytes left the pull still succeeds: wack.data stays null
			        // with length 2, and a later push writes two zeros for it.
			        if (ndr->data_size - ndr->offset >= 2) {
				        wack.data = (uint8_t *)hpool_memdup(ndr->current_mem_ctx,
				                                            ndr->data + ndr->offset, 2);
				        if (wack.data == nullptr) {
					        return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
				        }
			        }
			        r->rdata.data = wack;
		        }
		        return NDR_ERR_SUCCESS;
	        });
}

// ---------------------------------------------------------------------
// NETLOGON SAM logon request

enum ndr_err_code ndr_push_NETLOGON_SAM_LOGON_REQUEST(struct ndr_push *ndr, int ndr_flags,
                                                      const struct NETLOGON_SAM_LOGON_REQUEST *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->request_count));
	NDR_CHECK(push_str(ndr, kUtf16, r->computer_name));
	NDR_CHECK(push_str(ndr, kUtf16, r->user_name));
	NDR_CHECK(push_str(ndr, kDos, r->mailslot_name));
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->acct_control));
	// The length is measured from the SID itself, so the caller's sid_size and _pad play no part
	// in a push. The measurement uses the stream's flags, like the push that follows.
	uint32_t sid_size = 0;
	if (!korvi::narrow_to(ndr_size_dom_sid0(&r->sid, ndr->flags), &sid_size)) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
	}
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, sid_size));
	if (sid_size != 0) {
		// Fills up to a multiple of 4 between the length and the SID. At offset 30 this is (4 - 2)
		// & 3 = 2 bytes; at offset 32 it is 4 & 3 = 0. No padding is written when there is no SID,
		// and the pull skips it under the same condition.
		NDR_CHECK(ndr_push_zero(ndr, (4 - (ndr->offset & 3)) & 3));
		// The sub-stream has the measured size, so the SID occupies exactly the number of bytes
		// announced before it.
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, sid_size));
		NDR_CHECK(ndr_push_dom_sid0(sub, NDR_SCALARS | NDR_BUFFERS, &r->sid));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, sid_size));
	}
	NDR_CHECK(ndr_push_netlogon_nt_version_flags(ndr, NDR_SCALARS, r->nt_version));
	NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->lmnt_token));
	return ndr_push_uint16(ndr, NDR_SCALARS, r->lm20_token);
}

enum ndr_err_code ndr_pull_NETLOGON_SAM_LOGON_REQUEST(struct ndr_pull *ndr, int ndr_flags,
                                                      struct NETLOGON_SAM_LOGON_REQUEST *r) noexcept
{
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->request_count));
	NDR_CHECK(pull_str(ndr, kUtf16, &r->computer_name));
	NDR_CHECK(pull_str(ndr, kUtf16, &r->user_name));
	NDR_CHECK(pull_str(ndr, kDos, &r->mailslot_name));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->acct_control));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->sid_size));
	// Set to empty first, so that a request without a SID does not keep an old padding value.
	r->_pad = data_blob_null;
	if (r->sid_size != 0) {
		// Under NDR_FLAG_ALIGN4 the blob takes just the bytes up to the next multiple of 4, the
		// counterpart of the ndr_push_zero call in the push. The flag must not reach the fields
		// that follow, hence with_flags around this one read.
		NDR_CHECK(with_flags(ndr, NDR_FLAG_ALIGN4,
		                     [&] { return ndr_pull_DATA_BLOB(ndr, NDR_SCALARS, &r->_pad); }));
		if (r->sid_size > (uint32_t)INT32_MAX) {
			return ndr_pull_error(ndr, NDR_ERR_RANGE, "value out of range");
		}
		struct ndr_pull *sub = nullptr;
		NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 0, r->sid_size));
		NDR_CHECK(ndr_pull_dom_sid0(sub, NDR_SCALARS | NDR_BUFFERS, &r->sid));
		NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, r->sid_size));
	} else {
		// A length of 0 is a valid request without a SID. The structure is cleared so that callers
		// do not see leftover content.
		memset(&r->sid, 0, sizeof(r->sid));
	}
	NDR_CHECK(ndr_pull_netlogon_nt_version_flags(ndr, NDR_SCALARS, &r->nt_version));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->lmnt_token));
	return ndr_pull_uint16(ndr, NDR_SCALARS, &r->lm20_token);
}

// ---------------------------------------------------------------------
// NETLOGON responses with label strings

enum ndr_err_code ndr_push_NETLOGON_SAM_LOGON_RESPONSE(struct ndr_push *ndr, int ndr_flags,
                                                       const struct NETLOGON_SAM_LOGON_RESPONSE *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// NDR_FLAG_NOALIGN packs the fields without gaps: the strings vary in length, and the GUIDs
	// and numbers start wherever the previous field ended. The closing nt_version and the two
	// tokens take 4 + 2 + 2 bytes, and ndr_pull_netlogon_samlogon_response counts on finding them
	// at the very end.
	return with_flags(
	        ndr, NDR_FLAG_NOALIGN, [&]() -> enum ndr_err_code {
		        NDR_CHECK(ndr_push_netlogon_command(ndr, NDR_SCALARS, r->command));
		        NDR_CHECK(push_str(ndr, kUtf16, r->pdc_name));
		        NDR_CHECK(push_str(ndr, kUtf16, r->user_name));
		        NDR_CHECK(push_str(ndr, kUtf16, r->domain_name));
		        NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->domain_uuid));
		        NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->zero_uuid));
		        NDR_CHECK(ndr_push_nbt_string(ndr, NDR_SCALARS, r->forest));
		        NDR_CHECK(ndr_push_nbt_string(ndr, NDR_SCALARS, r->dns_domain));
		        NDR_CHECK(ndr_push_nbt_string(ndr, NDR_SCALARS, r->pdc_dns_name));
		        NDR_CHECK(ndr_push_ipv4address(ndr, NDR_SCALARS, r->pdc_ip));
		        NDR_CHECK(ndr_push_nbt_server_type(ndr, NDR_SCALARS, r->server_type));
		        NDR_CHECK(ndr_push_netlogon_nt_version_flags(ndr, NDR_SCALARS, r->nt_version));
		        NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->lmnt_token));
		        return ndr_push_uint16(ndr, NDR_SCALARS, r->lm20_token);
	        });
}

enum ndr_err_code ndr_pull_NETLOGON_SAM_LOGON_RESPONSE(struct ndr_pull *ndr, int ndr_flags,
                                                       struct NETLOGON_SAM_LOGON_RESPONSE *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	// Reads in the order of the push. With no alignment and no field lengths to resynchronise on,
	// one field read in the wrong place shifts everything behind it.
	return with_flags(
	        ndr, NDR_FLAG_NOALIGN, [&]() -> enum ndr_err_code {
		        NDR_CHECK(ndr_pull_netlogon_command(ndr, NDR_SCALARS, &r->command));
		        NDR_CHECK(pull_str(ndr, kUtf16, &r->pdc_name));
		        NDR_CHECK(pull_str(ndr, kUtf16, &r->user_name));
		        NDR_CHECK(pull_str(ndr, kUtf16, &r->domain_name));
		        NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, &r->domain_uuid));
		        NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, &r->zero_uuid));
		        NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, &r->forest));
		        NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, &r->dns_domain));
		        NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, &r->pdc_dns_name));
		        NDR_CHECK(ndr_pull_ipv4address(ndr, NDR_SCALARS, &r->pdc_ip));
		        NDR_CHECK(ndr_pull_nbt_server_type(ndr, NDR_SCALARS, &r->server_type));
		        NDR_CHECK(ndr_pull_netlogon_nt_version_flags(ndr, NDR_SCALARS, &r->nt_version));
		        NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->lmnt_token));
		        return ndr_pull_uint16(ndr, NDR_SCALARS, &r->lm20_token);
	        });
}

namespace {

// The extended form; which optional fields travel is told by v (or, for
// the generated-shape coders, by "all of them").
constexpr uint32_t kAllOptional = NETLOGON_NT_VERSION_5EX_WITH_IP | NETLOGON_NT_VERSION_WITH_CLOSEST_SITE;

// Writes the extended response; v decides whether the address and the closest site go out. The
// record's own nt_version is written at the end whatever v is, so a reader that decides by that
// field needs v to agree with it, as it does in the _with_flags push.
enum ndr_err_code push_ex(struct ndr_push *ndr, int ndr_flags, const struct NETLOGON_SAM_LOGON_RESPONSE_EX *r,
                          uint32_t v)
{
	return with_flags(
	        ndr, NDR_FLAG_NOALIGN, [&]() -> enum ndr_err_code {
		        if (!(ndr_flags & NDR_SCALARS)) {
			        return NDR_ERR_SUCCESS;
		        }
		        NDR_CHECK(ndr_push_netlogon_command(ndr, NDR_SCALARS, r->command));
		        NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->sbz));
		        NDR_CHECK(ndr_push_nbt_server_type(ndr, NDR_SCALARS, r->server_type));
		        NDR_CHECK(ndr_push_GUID(ndr, NDR_SCALARS, &r->domain_uuid));
		        // The order of these eight names is the wire order and has to match the list in
		        // pull_ex. All are label strings, and a swap would still decode without an error
		        // but put names into the wrong members.
		        for (const char *s : {r->forest, r->dns_domain, r->pdc_dns_name, r->domain_name, r->pdc_name,
		                              r->user_name, r->server_site, r->client_site}) {
			        NDR_CHECK(ndr_push_nbt_string(ndr, NDR_SCALARS, s));
		        }
		        if (v & NETLOGON_NT_VERSION_5EX_WITH_IP) {
			        // the size is a trial push, which can only fail for memory: an
			        // address takes 8 bytes at least
			        size_t size = ndr_size_nbt_sockaddr(&r->sockaddr, ndr->flags);
			        if (size == 0) {
				        return ndr_push_error(ndr, NDR_ERR_ALLOC, "out of memory");
			        }
			        // One byte holds the length on the wire, so a larger size is refused before
			        // the cast could cut it. The record's sockaddr_size is not used here.
			        if (size > 0xFF) {
				        return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");
			        }
			        NDR_CHECK(ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)size));
			        struct ndr_push *sub = nullptr;
			        NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, (ssize_t)size));
			        NDR_CHECK(ndr_push_nbt_sockaddr(sub, NDR_SCALARS | NDR_BUFFERS, &r->sockaddr));
			        NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, (ssize_t)size));
		        }
		        if (v & NETLOGON_NT_VERSION_WITH_CLOSEST_SITE) {
			        NDR_CHECK(ndr_push_nbt_string(ndr, NDR_SCALARS, r->next_closest_site));
		        }
		        NDR_CHECK(ndr_push_netlogon_nt_version_flags(ndr, NDR_SCALARS, r->nt_version));
		        NDR_CHECK(ndr_push_uint16(ndr, NDR_SCALARS, r->lmnt_token));
		        return ndr_push_uint16(ndr, NDR_SCALARS, r->lm20_token);
	        });
}

// The counterpart of push_ex. The stream has no marker for the optional fields, so v must be known
// beforehand. Fields that v leaves out are not touched, which is why the _with_flags caller clears
// the record first.
enum ndr_err_code pull_ex(struct ndr_pull *ndr, int ndr_flags, struct NETLOGON_SAM_LOGON_RESPONSE_EX *r, uint32_t v,
                          bool check_version)
{
	return with_flags(
	        ndr, NDR_FLAG_NOALIGN, [&]() -> enum ndr_err_code {
		        if (!(ndr_flags & NDR_SCALARS)) {
			        return NDR_ERR_SUCCESS;
		        }
		        NDR_CHECK(ndr_pull_netlogon_command(ndr, NDR_SCALARS, &r->command));
		        NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->sbz));
		        NDR_CHECK(ndr_pull_nbt_server_type(ndr, NDR_SCALARS, &r->server_type));
		        NDR_CHECK(ndr_pull_GUID(ndr, NDR_SCALARS, &r->domain_uuid));
		        for (const char **s : {&r->forest, &r->dns_domain, &r->pdc_dns_name, &r->domain_name,
		                               &r->pdc_name, &r->user_name, &r->server_site, &r->client_site}) {
			        NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, s));
		        }
		        if (v & NETLOGON_NT_VERSION_5EX_WITH_IP) {
			        NDR_CHECK(ndr_pull_uint8(ndr, NDR_SCALARS, &r->sockaddr_size));
			        struct ndr_pull *sub = nullptr;
			        // The sub-stream confines the address to the announced number of bytes, and
			        // the main stream goes on behind them whatever the address coder used.
			        NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, 0, r->sockaddr_size));
			        NDR_CHECK(ndr_pull_nbt_sockaddr(sub, NDR_SCALARS | NDR_BUFFERS, &r->sockaddr));
			        NDR_CHECK(ndr_pull_subcontext_end(ndr, sub, 0, r->sockaddr_size));
		        }
		        if (v & NETLOGON_NT_VERSION_WITH_CLOSEST_SITE) {
			        NDR_CHECK(ndr_pull_nbt_string(ndr, NDR_SCALARS, &r->next_closest_site));
		        }
		        NDR_CHECK(ndr_pull_netlogon_nt_version_flags(ndr, NDR_SCALARS, &r->nt_version));
		        // By now the optional fields were read as v told. If the version found here
		        // differs from v, the layout was chosen on a wrong assumption, and the record is
		        // refused.
		        if (check_version && r->nt_version != v) {
			        return NDR_ERR_VALIDATE;
		        }
		        NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->lmnt_token));
		        return ndr_pull_uint16(ndr, NDR_SCALARS, &r->lm20_token);
	        });
}

} // namespace

// This pair always codes both optional fields, whatever nt_version says. Data with either field
// absent needs the _with_flags pair.
enum ndr_err_code ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX(struct ndr_push *ndr, int ndr_flags,
                                                          const struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	return push_ex(ndr, ndr_flags, r, kAllOptional);
}

enum ndr_err_code ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX(struct ndr_pull *ndr, int ndr_flags,
                                                          struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	return pull_ex(ndr, ndr_flags, r, kAllOptional, false);
}

enum ndr_err_code
ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(struct ndr_push *ndr, int ndr_flags,
                                                   const struct NETLOGON_SAM_LOGON_RESPONSE_EX *r) noexcept
{
	// The version that is written also selects the optional fields, so a reader can work out the
	// layout from the version alone.
	return push_ex(ndr, ndr_flags, r, r->nt_version);
}

enum ndr_err_code ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(struct ndr_pull *ndr, int ndr_flags,
                                                                     struct NETLOGON_SAM_LOGON_RESPONSE_EX *r,
                                                                     uint32_t nt_version_flags) noexcept
{
	// Clearing first gives null or zero for the optional fields the version leaves out.
	memset(r, 0, sizeof(*r));
	return pull_ex(ndr, ndr_flags, r, nt_version_flags, true);
}

namespace {

enum class Form {
	nt4,
	nt5,
	nt5_ex,
	none
};

// The order of the tests matters. NETLOGON_NT_VERSION_1 must stand alone to select nt4; with
// further bits the others decide. The 5EX bit is tested before the 5 bit, so a version with both
// takes the extended form. Anything else is none, which both callers turn into NDR_ERR_BAD_SWITCH.
Form choose_form(uint32_t v)
{
	if (v == NETLOGON_NT_VERSION_1) {
		return Form::nt4;
	}
	if (v & NETLOGON_NT_VERSION_5EX) {
		return Form::nt5_ex;
	}
	if (v & NETLOGON_NT_VERSION_5) {
		return Form::nt5;
	}
	return Form::none;
}

} // namespace

enum ndr_err_code ndr_push_netlogon_samlogon_response(struct ndr_push *ndr, int ndr_flags,
                                                      const struct netlogon_samlogon_response *r) noexcept
{
	// response_version only picks the member of data and is not written here itself. The pull goes
	// by the version at the end of the message, so the nt_version inside the chosen record has to
	// lead to the same form.
	switch (choose_form(r->response_version)) {
	case Form::nt4:
		return ndr_push_NETLOGON_SAM_LOGON_RESPONSE_NT40(ndr, ndr_flags, &r->data.nt4);
	case Form::nt5_ex:
		return ndr_push_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, ndr_flags, &r->data.nt5_ex);
	case Form::nt5:
		return ndr_push_NETLOGON_SAM_LOGON_RESPONSE(ndr, ndr_flags, &r->data.nt5);
	case Form::none:
		break;
	}
	return NDR_ERR_BAD_SWITCH;
}

// The version that tells the form stands near the end of the message, so it is read from there
// first, without moving the offset, and the matching coder then runs from the front. This requires
// the response to end exactly where the buffer ends.
enum ndr_err_code ndr_pull_netlogon_samlogon_response(struct ndr_pull *ndr, int ndr_flags,
                                                      struct netlogon_samlogon_response *r) noexcept
{
	// The tail is 8 bytes, and the negative indexes below would leave the buffer if it were
	// shorter.
	if (ndr->data_size < 8) {
		return NDR_ERR_BUFSIZE;
	}
	const uint8_t *end = ndr->data + ndr->data_size;
	uint16_t lmnt = (uint16_t)(end[-4] | (end[-3] << 8));
	uint16_t lm20 = (uint16_t)(end[-2] | (end[-1] << 8));
	// Both tokens must be 0xFFFF. This confirms that the last bytes really are the tail of such a
	// response before the four bytes ahead of them are taken as a version.
	if (lmnt != 0xFFFF || lm20 != 0xFFFF) {
		return NDR_ERR_TOKEN;
	}
	// Little-endian: 0B 00 00 20 gives 0x2000000B. The casts come before the shifts, because a
	// byte would otherwise be promoted to int, and shifting it by 24 could reach the sign bit.
	r->response_version =
	        (uint32_t)end[-8] | ((uint32_t)end[-7] << 8) | ((uint32_t)end[-6] << 16) | ((uint32_t)end[-5] << 24);
	switch (choose_form(r->response_version)) {
	case Form::nt4:
		return ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_NT40(ndr, ndr_flags, &r->data.nt4);
	case Form::nt5:
		return ndr_pull_NETLOGON_SAM_LOGON_RESPONSE(ndr, ndr_flags, &r->data.nt5);
	case Form::nt5_ex:
		NDR_CHECK(ndr_pull_NETLOGON_SAM_LOGON_RESPONSE_EX_with_flags(ndr, ndr_flags, &r->data.nt5_ex,
		                                                             r->response_version));
		// For the extended form the fields must use up the message, as bytes left over show that
		// the chosen layout does not fit.
		if (ndr->offset < ndr->data_size) {
			return ndr_pull_error(ndr, NDR_ERR_UNREAD_BYTES, "not all bytes consumed ofs[%u] size[%u]",
			                      ndr->offset, ndr->data_size);
		}
		return NDR_ERR_SUCCESS;
	case Form::none:
		break;
	}
	return NDR_ERR_BAD_SWITCH;
}

// ---------------------------------------------------------------------
// WINS replication name

enum ndr_err_code ndr_push_wrepl_nbt_name(struct ndr_push *ndr, int ndr_flags, const struct nbt_name *r) noexcept
{
	// The pointer is tested ahead of the flags, so a null name is an error in every pass.
	if (r == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "wrepl_nbt_name NULL pointer");
	}
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	const char *name = r->name != nullptr ? r->name : "";
	if (strlen(name) > 15) {
		return ndr_push_error(ndr, NDR_ERR_STRING, "wrepl_nbt_name longer as 15 chars: %s", name);
	}
	// 15 name bytes, the type, 238 of scope and the terminator make 255, the largest length
	// ndr_pull_wrepl_nbt_name accepts.
	if (r->scope != nullptr && strlen(r->scope) > 238) {
		return ndr_push_error(ndr, NDR_ERR_STRING, "wrepl_nbt_name scope longer as 238 chars: %s", r->scope);
	}
	uint8_t type = 0;
	if (!korvi::narrow_to(static_cast<uint32_t>(r->type), &type)) {
		return ndr_push_error(ndr, NDR_ERR_RANGE, "wrepl_nbt_name type 0x%x past a byte", (unsigned)r->type);
	}
	// The name is padded with spaces to 15, and 'X' holds the place of the type. The type goes in
	// only after strlen, because a type of 0 would end the text at byte 15 and hide the scope.
	char *buf = hpool_asprintf(ndr, "%-15s%c%s", name, 'X', r->scope != nullptr ? r->scope : "");
	if (buf == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "out of memory");
	}
	size_t text = strlen(buf);
	KORVI_BOUND(text <= 15 + 1 + 238); // name, type byte and scope, each checked above
	// The terminator is counted and sent. "HOST" without a scope gives 16 + 1 = 17; with the scope
	// "abc" it gives 16 + 3 + 1 = 20.
	uint32_t len = (uint32_t)text + 1;
	buf[15] = (char)type;
	// For this type the first name byte and the type byte change places on the wire. The pull
	// recognises the leading 0x1B and swaps them back.
	if (r->type == NBT_NAME_PDC) {
		char c = buf[0];
		buf[0] = buf[15];
		buf[15] = c;
	}
	// From here on errors are carried in err instead of leaving through NDR_CHECK, so that buf is
	// freed on each path.
	enum ndr_err_code err = ndr_push_align(ndr, 4);
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_uint32(ndr, NDR_SCALARS, len);
	}
	if (err == NDR_ERR_SUCCESS) {
		err = ndr_push_bytes(ndr, (const uint8_t *)buf, len);
	}
	// A length that is a multiple of 4 is followed by four more zero bytes: 20 bytes are sent as
	// 24, while 17 get nothing here. The pull consumes them under the same test.
	if (err == NDR_ERR_SUCCESS && len % 4 == 0) {
		err = ndr_push_zero(ndr, 4);
	}
	hpool_free(buf);
	return err;
}

enum ndr_err_code ndr_pull_wrepl_nbt_name(struct ndr_pull *ndr, int ndr_flags, struct nbt_name **_r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	uint32_t len = 0;
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &len));
	// The limit keeps the bytes within buf[256], and an empty record is refused since the code
	// below reads buf[0].
	if (len == 0 || len > 255) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "value out of range");
	}
	uint8_t buf[256];
	NDR_CHECK(ndr_pull_bytes(ndr, buf, len));
	if (len % 4 == 0) {
		uint32_t pad = 0;
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &pad));
	}
	struct nbt_name *r = hpool_zero(ndr->current_mem_ctx, struct nbt_name);
	if (r == nullptr) {
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
	}
	// Undoes the swap made for the PDC type. It needs at least 16 bytes, as otherwise buf[15] was
	// not filled from the stream.
	if (buf[0] == 0x1B && len >= 16) {
		buf[0] = buf[15];
		buf[15] = 0x1B;
	}
	// Fewer than 17 bytes cannot hold the padded name, the type and the terminator. What came is
	// taken as the name as it stands, with neither type nor scope read from it.
	if (len < 17) {
		r->name = hpool_strndup(r, (const char *)buf, len);
		if (r->name == nullptr) {
			hpool_free(r);
			return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
		}
		*_r = r;
		return NDR_ERR_SUCCESS;
	}
	// The full form: 15 name bytes, the type, the scope from byte 16 and a terminator. The padding
	// is trimmed here so that the name comes back as it was before the push.
	r->type = (enum nbt_name_type)buf[15];
	size_t n = strnlen((const char *)buf, 15);
	while (n > 0 && buf[n - 1] == ' ') {
		n--;
	}
	KORVI_BOUND(n <= 15);
	r->name = hpool_strndup(r, (const char *)buf, n);
	// 17 bytes are used without a scope, so the scope has len - 17 characters: a length of 20
	// gives 3. A length of exactly 17 leaves the scope unset.
	if (len > 17) {
		r->scope = hpool_strndup(r, (const char *)buf + 16, len - 17);
	}
	// Both copies are checked together. They are allocated under r, so freeing r releases
	// whichever of them succeeded, and the caller's pointer is set only on success.
	if (r->name == nullptr || (len > 17 && r->scope == nullptr)) {
		hpool_free(r);
		return ndr_pull_error(ndr, NDR_ERR_ALLOC, "out of memory");
	}
	*_r = r;
	return NDR_ERR_SUCCESS;
}

void ndr_print_wrepl_nbt_name(struct ndr_print *ndr, const char *name, const struct nbt_name *r) noexcept
{
	// The text is a temporary one on the print context and is released as soon as it is printed. A
	// null record is printed as a null string.
	char *s = r != nullptr ? nbt_name_string(ndr, r) : nullptr;
	ndr_print_string(ndr, name, s);
	hpool_free(s);
}

// ---------------------------------------------------------------------
// Name helpers

NTSTATUS nbt_name_dup(HPOOL_CTX *mem_ctx, const struct nbt_name *name, struct nbt_name *newname) noexcept
{
	// The copy is completed in a local variable, so newname stays unchanged if memory runs out. A
	// null name becomes an empty string, while a null scope stays null, because the encoder treats
	// a scope that is present differently from none.
	struct nbt_name copy = *name;
	copy.name = hpool_strdup(mem_ctx, name->name != nullptr ? name->name : "");
	if (copy.name == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	if (name->scope != nullptr) {
		copy.scope = hpool_strdup(mem_ctx, name->scope);
		if (copy.scope == nullptr) {
			hpool_free((void *)copy.name);
			return NT_STATUS_NO_MEMORY;
		}
	}
	*newname = copy;
	return NT_STATUS_OK;
}

NTSTATUS nbt_name_to_blob(HPOOL_CTX *mem_ctx, DATA_BLOB *blob, const struct nbt_name *name) noexcept
{
	// The error code of the coder is mapped to an NTSTATUS, so an overlong name or a type beyond a
	// byte fails here and gives no usable blob.
	enum ndr_err_code err = ndr_push_struct_blob(blob, mem_ctx, name, korvi::ndr::push_fn<ndr_push_nbt_name>);
	return err == NDR_ERR_SUCCESS ? NT_STATUS_OK : ndr_map_error2ntstatus(err);
}

NTSTATUS nbt_name_from_blob(HPOOL_CTX *mem_ctx, const DATA_BLOB *blob, struct nbt_name *name) noexcept
{
	enum ndr_err_code err = ndr_pull_struct_blob(blob, mem_ctx, name, korvi::ndr::pull_fn<ndr_pull_nbt_name>);
	return err == NDR_ERR_SUCCESS ? NT_STATUS_OK : ndr_map_error2ntstatus(err);
}

// Chooses the name to call a server by. Null, an IP address or a first label beyond 15 characters
// gives "*SMBSERVER", otherwise the name in upper case. The result may be a literal or a copy on
// mem_ctx, so callers must not free n->name themselves. After NT_STATUS_NO_MEMORY n->name is not
// set, though scope and type are.
NTSTATUS nbt_choose_called_name(HPOOL_CTX *mem_ctx, struct nbt_name *n, const char *name, int type) noexcept
{
	// the type is a byte of the name on the wire
	if (type < 0 || type > UINT8_MAX) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	n->scope = nullptr;
	n->type = (enum nbt_name_type)type;
	if (name == nullptr || is_ipaddress(name)) {
		n->name = "*SMBSERVER";
		return NT_STATUS_OK;
	}
	size_t len = strlen(name);
	// Only a name past 15 characters is cut at its first dot: "fileserver.example.com" becomes
	// "FILESERVER", while a shorter name keeps its dots. A dot at index 15 still leaves a label of
	// 15 characters, which fits.
	if (len > 15) {
		const char *dot = strchr(name, '.');
		if (dot == nullptr || dot - name > 15) {
			n->name = "*SMBSERVER";
			return NT_STATUS_OK;
		}
		len = (size_t)(dot - name);
	}
	KORVI_BOUND(len <= 15);
	char *copy = hpool_strndup(mem_ctx, name, len);
	char *upper = copy != nullptr ? hpool_strdup_upper(mem_ctx, copy) : nullptr;
	hpool_free(copy);
	if (upper == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	n->name = upper;
	return NT_STATUS_OK;
}

namespace {

// Makes text printable: ASCII letters, digits and a few harmless marks stay, and other bytes
// become % and two hex digits. The percent sign is itself escaped, so "a%b" turns into "a%25b" and
// the result stays unambiguous. Returns null when memory runs out.
char *escape(HPOOL_CTX *mem_ctx, const char *s)
{
	size_t len = strlen(s);
	// A byte can grow to three, plus the terminator. This test keeps len * 3 + 1 from wrapping
	// round to a small allocation.
	if (len > (SIZE_MAX - 1) / 3) {
		return nullptr;
	}
	char *out = (char *)hpool_size(mem_ctx, len * 3 + 1);
	if (out == nullptr) {
		return nullptr;
	}
	char *p = out;
	// Read as unsigned char, since isalnum must not get a negative value and the shift below has
	// to give an index from 0 to 15. isascii comes first so that the locale cannot let bytes above
	// 127 through.
	for (const unsigned char *c = (const unsigned char *)s; *c != 0; c++) {
		if (isascii(*c) && (isalnum(*c) || strchr("_-.$@ ", *c) != nullptr)) {
			*p++ = (char)*c;
		} else {
			static const char hex[] = "0123456789abcdef";
			*p++ = '%';
			*p++ = hex[*c >> 4];
			*p++ = hex[*c & 0xF];
		}
	}
	*p = '\0';
	return out;
}

} // namespace

// Gives "HOST<20>" for the name "HOST" of type 0x20, and "HOST<20>-corp" with the scope "corp". As
// escape also replaces '<' and '>', the brackets seen are those around the type. Null means memory
// ran out.
char *nbt_name_string(HPOOL_CTX *mem_ctx, const struct nbt_name *name) noexcept
{
	// The escaped parts live on a temporary context and go with it in one call, while the result
	// is allocated on mem_ctx and remains for the caller to free.
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	char *ret = nullptr;
	char *n = escape(tmp, name->name != nullptr ? name->name : "");
	if (n != nullptr) {
		if (name->scope != nullptr) {
			char *sc = escape(tmp, name->scope);
			if (sc != nullptr) {
				ret = hpool_asprintf(mem_ctx, "%s<%02x>-%s", n, (unsigned)name->type, sc);
			}
		} else {
			ret = hpool_asprintf(mem_ctx, "%s<%02x>", n, (unsigned)name->type);
		}
	}
	hpool_free(tmp);
	return ret;
}
