// RPC binding strings, their accessors, the transport table and the
// conversion between bindings and endpoint-mapper towers.
#include "os/narrow.h"
#include "ndr/ndr_gen.h"

#include <korvi/dcerpc.h>
#include <korvi/debug.h>
#include <korvi/status.h>
#include <korvi/util_net.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

struct dcerpc_binding {
	enum dcerpc_transport_t transport;
	struct GUID object;
	const char *object_string;
	const char *host;
	const char *target_hostname;
	const char *target_principal;
	const char *endpoint;
	const char **options;
	uint32_t flags;
	uint32_t assoc_group_id;
	char assoc_group_string[11];
};

namespace {

struct transport_row {
	const char *name;
	enum dcerpc_transport_t transport;
	uint8_t num_protocols;
	enum epm_protocol protseq[10];
};

const transport_row transports[] = {
        {"ncacn_np", NCACN_NP, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_SMB, EPM_PROTOCOL_NETBIOS}},
        {"ncacn_ip_tcp", NCACN_IP_TCP, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_TCP, EPM_PROTOCOL_IP}},
        {"ncacn_http", NCACN_HTTP, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_HTTP, EPM_PROTOCOL_IP}},
        {"ncadg_ip_udp", NCADG_IP_UDP, 3, {EPM_PROTOCOL_NCADG, EPM_PROTOCOL_UDP, EPM_PROTOCOL_IP}},
        {"ncalrpc", NCALRPC, 2, {EPM_PROTOCOL_NCALRPC, EPM_PROTOCOL_NAMED_PIPE}},
        {"ncacn_unix_stream", NCACN_UNIX_STREAM, 2, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_UNIX_DS}},
        {"ncadg_unix_dgram", NCADG_UNIX_DGRAM, 2, {EPM_PROTOCOL_NCADG, EPM_PROTOCOL_UNIX_DS}},
        {"ncacn_at_dsp", NCACN_AT_DSP, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_APPLETALK, EPM_PROTOCOL_DSP}},
        {"ncadg_at_ddp", NCADG_AT_DDP, 3, {EPM_PROTOCOL_NCADG, EPM_PROTOCOL_APPLETALK, EPM_PROTOCOL_DDP}},
        {"ncacn_vns_ssp", NCACN_VNS_SPP, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_STREETTALK, EPM_PROTOCOL_VINES_SPP}},
        {"ncacn_vns_ipc", NCACN_VNS_IPC, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_STREETTALK, EPM_PROTOCOL_VINES_IPC}},
        {"ncadg_ipx", NCADG_IPX, 2, {EPM_PROTOCOL_NCADG, EPM_PROTOCOL_IPX}},
        {"ncacn_spx", NCACN_SPX, 3, {EPM_PROTOCOL_NCACN, EPM_PROTOCOL_NCALRPC, EPM_PROTOCOL_UUID}},
};

struct flag_row {
	const char *name;
	uint32_t flag;
};

const flag_row binding_flags[] = {
        {"sign", DCERPC_SIGN},
        {"seal", DCERPC_SEAL},
        {"connect", DCERPC_CONNECT},
        {"spnego", DCERPC_AUTH_SPNEGO},
        {"ntlm", DCERPC_AUTH_NTLM},
        {"krb5", DCERPC_AUTH_KRB5},
        {"schannel", DCERPC_SCHANNEL},
        {"validate", DCERPC_DEBUG_VALIDATE_BOTH},
        {"print", DCERPC_DEBUG_PRINT_BOTH},
        {"padcheck", DCERPC_DEBUG_PAD_CHECK},
        {"bigendian", DCERPC_PUSH_BIGENDIAN},
        {"smb2", DCERPC_SMB2},
        {"ndr64", DCERPC_NDR64},
};

const flag_row *flag_by_name(const char *name)
{
	for (const flag_row &f : binding_flags) {
		if (strcasecmp(f.name, name) == 0) {
			return &f;
		}
	}
	return nullptr;
}

const transport_row *transport_row_of(enum dcerpc_transport_t t)
{
	for (const transport_row &row : transports) {
		if (row.transport == t) {
			return &row;
		}
	}
	return nullptr;
}

// Texts that would parse back as something else inside a binding string.
bool binding_text_ok(const char *value)
{
	return strpbrk(value, ",[]") == nullptr;
}

// Replaces a field with a copy of value; the old text goes only after the
// copy succeeded. No value clears the field; an empty one is refused.
NTSTATUS set_field(struct dcerpc_binding *b, const char **field, const char *value)
{
	if (value == nullptr) {
		hpool_free(const_cast<char *>(*field));
		*field = nullptr;
		return NT_STATUS_OK;
	}
	if (value[0] == '\0') {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	char *copy = hpool_strdup(b, value);
	if (copy == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	hpool_free(const_cast<char *>(*field));
	*field = copy;
	return NT_STATUS_OK;
}

// A decimal port 0..65535 and nothing else.
bool valid_port(const char *s)
{
	if (s[0] == '\0' || strlen(s) > 5) {
		return false;
	}
	unsigned long v = 0;
	for (const char *p = s; *p != '\0'; p++) {
		if (*p < '0' || *p > '9') {
			return false;
		}
		v = v * 10 + (unsigned long)(*p - '0');
	}
	return v <= 65535;
}

// Endpoints that the transport itself gives a meaning.
NTSTATUS check_endpoint(const struct dcerpc_binding *b, const char *value)
{
	if (value == nullptr) {
		return NT_STATUS_OK;
	}
	if ((b->transport == NCACN_IP_TCP || b->transport == NCACN_HTTP || b->transport == NCADG_IP_UDP) &&
	    !valid_port(value)) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	if (b->transport == NCALRPC && strlen(value) > 107) {
		// a longer socket path cannot be reached, and is never cut
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	return NT_STATUS_OK;
}

} // namespace

enum dcerpc_transport_t dcerpc_transport_by_name(const char *name) noexcept
{
	if (name == nullptr) {
		return NCA_UNKNOWN;
	}
	for (const transport_row &row : transports) {
		if (strcasecmp(row.name, name) == 0) {
			return row.transport;
		}
	}
	return NCA_UNKNOWN;
}

const char *derpc_transport_string_by_transport(enum dcerpc_transport_t t) noexcept
{
	const transport_row *row = transport_row_of(t);
	return row != nullptr ? row->name : nullptr;
}

enum dcerpc_transport_t dcerpc_transport_by_endpoint_protocol(int prot) noexcept
{
	for (const transport_row &row : transports) {
		if (row.num_protocols >= 2 && static_cast<int>(row.protseq[1]) == prot) {
			return row.transport;
		}
	}
	return (enum dcerpc_transport_t) - 1;
}

enum dcerpc_transport_t dcerpc_transport_by_tower(const struct epm_tower *tower) noexcept
{
	for (const transport_row &row : transports) {
		if (row.num_protocols != tower->num_floors - 2) {
			continue;
		}
		bool match = true;
		for (int j = 0; j < row.num_protocols && j < 10; j++) {
			if (row.protseq[j] != tower->floors[j + 2].lhs.protocol) {
				match = false;
				break;
			}
		}
		if (match) {
			return row.transport;
		}
	}
	return (enum dcerpc_transport_t) - 1;
}

// ---- accessors ----

struct GUID dcerpc_binding_get_object(const struct dcerpc_binding *b) noexcept
{
	return b->object;
}

NTSTATUS dcerpc_binding_set_object(struct dcerpc_binding *b, struct GUID object) noexcept
{
	if (GUID_all_zero(&object)) {
		hpool_free(const_cast<char *>(b->object_string));
		b->object_string = nullptr;
		b->object = GUID_zero();
		return NT_STATUS_OK;
	}
	char *s = GUID_string(b, &object);
	if (s == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	hpool_free(const_cast<char *>(b->object_string));
	b->object_string = s;
	b->object = object;
	return NT_STATUS_OK;
}

enum dcerpc_transport_t dcerpc_binding_get_transport(const struct dcerpc_binding *b) noexcept
{
	return b->transport;
}

NTSTATUS dcerpc_binding_set_transport(struct dcerpc_binding *b, enum dcerpc_transport_t transport) noexcept
{
	if (transport == b->transport) {
		return NT_STATUS_OK;
	}
	set_field(b, &b->endpoint, nullptr);
	b->assoc_group_id = 0;
	b->transport = transport;
	return NT_STATUS_OK;
}

uint32_t dcerpc_binding_get_assoc_group_id(const struct dcerpc_binding *b) noexcept
{
	return b->assoc_group_id;
}

NTSTATUS dcerpc_binding_set_assoc_group_id(struct dcerpc_binding *b, uint32_t assoc_group_id) noexcept
{
	b->assoc_group_id = assoc_group_id;
	return NT_STATUS_OK;
}

uint32_t dcerpc_binding_get_flags(const struct dcerpc_binding *b) noexcept
{
	return b->flags;
}

NTSTATUS dcerpc_binding_set_flags(struct dcerpc_binding *b, uint32_t additional, uint32_t clear) noexcept
{
	b->flags = (b->flags & ~clear) | additional;
	return NT_STATUS_OK;
}

struct ndr_syntax_id dcerpc_binding_get_abstract_syntax(const struct dcerpc_binding *b) noexcept
{
	const char *s = dcerpc_binding_get_string_option(b, "abstract_syntax");
	struct ndr_syntax_id id;
	if (s == nullptr || !ndr_syntax_id_from_string(s, &id)) {
		return ndr_syntax_id_null;
	}
	return id;
}

NTSTATUS dcerpc_binding_set_abstract_syntax(struct dcerpc_binding *b, const struct ndr_syntax_id *syntax) noexcept
{
	if (syntax == nullptr || ndr_syntax_id_equal(syntax, &ndr_syntax_id_null)) {
		return dcerpc_binding_set_string_option(b, "abstract_syntax", nullptr);
	}
	char *s = ndr_syntax_id_to_string(b, syntax);
	if (s == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = dcerpc_binding_set_string_option(b, "abstract_syntax", s);
	hpool_free(s);
	return status;
}

void dcerpc_binding_get_auth_info(const struct dcerpc_binding *b, uint8_t *_auth_type, uint8_t *_auth_level) noexcept
{
	uint8_t auth_type;
	uint8_t auth_level;
	if (b->flags & DCERPC_AUTH_SPNEGO) {
		auth_type = DCERPC_AUTH_TYPE_SPNEGO;
	} else if (b->flags & DCERPC_AUTH_KRB5) {
		auth_type = DCERPC_AUTH_TYPE_KRB5;
	} else if (b->flags & DCERPC_SCHANNEL) {
		auth_type = DCERPC_AUTH_TYPE_SCHANNEL;
	} else if (b->flags & DCERPC_AUTH_NTLM) {
		auth_type = DCERPC_AUTH_TYPE_NTLMSSP;
	} else {
		auth_type = DCERPC_AUTH_TYPE_NONE;
	}
	if (b->flags & DCERPC_SEAL) {
		auth_level = DCERPC_AUTH_LEVEL_PRIVACY;
	} else if (b->flags & DCERPC_SIGN) {
		auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	} else if (b->flags & DCERPC_CONNECT) {
		auth_level = DCERPC_AUTH_LEVEL_CONNECT;
	} else if (auth_type != DCERPC_AUTH_TYPE_NONE) {
		auth_level = DCERPC_AUTH_LEVEL_INTEGRITY;
	} else {
		auth_level = DCERPC_AUTH_LEVEL_NONE;
	}
	if (_auth_type != nullptr) {
		*_auth_type = auth_type;
	}
	if (_auth_level != nullptr) {
		*_auth_level = auth_level;
	}
}

const char *dcerpc_binding_get_string_option(const struct dcerpc_binding *b, const char *name) noexcept
{
	if (strcmp(name, "transport") == 0) {
		return derpc_transport_string_by_transport(b->transport);
	}
	if (strcmp(name, "assoc_group_id") == 0) {
		if (b->assoc_group_id == 0) {
			return nullptr;
		}
		auto *mb = const_cast<struct dcerpc_binding *>(b);
		snprintf(mb->assoc_group_string, sizeof(mb->assoc_group_string), "0x%08x", b->assoc_group_id);
		return b->assoc_group_string;
	}
	if (strcmp(name, "object") == 0) {
		return b->object_string;
	}
	if (strcmp(name, "host") == 0) {
		return b->host;
	}
	if (strcmp(name, "endpoint") == 0) {
		return b->endpoint;
	}
	if (strcmp(name, "target_hostname") == 0) {
		return b->target_hostname;
	}
	if (strcmp(name, "target_principal") == 0) {
		return b->target_principal;
	}
	const flag_row *f = flag_by_name(name);
	if (f != nullptr) {
		return (b->flags & f->flag) ? f->name : nullptr;
	}
	size_t name_len = strlen(name);
	for (size_t i = 0; b->options != nullptr && b->options[i] != nullptr; i++) {
		const char *o = b->options[i];
		if (strncmp(o, name, name_len) == 0 && o[name_len] == '=') {
			return o + name_len + 1;
		}
	}
	return nullptr;
}

char *dcerpc_binding_copy_string_option(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *b, const char *name) noexcept
{
	const char *v = dcerpc_binding_get_string_option(b, name);
	if (v == nullptr) {
		errno = ENOENT;
		return nullptr;
	}
	char *c = hpool_strdup(mem_ctx, v);
	if (c == nullptr) {
		errno = ENOMEM;
	}
	return c;
}

NTSTATUS dcerpc_binding_set_string_option(struct dcerpc_binding *b, const char *name, const char *value) noexcept
{
	if (value != nullptr && !binding_text_ok(value)) {
		return NT_STATUS_INVALID_PARAMETER_MIX;
	}
	if (strcmp(name, "transport") == 0) {
		enum dcerpc_transport_t t = dcerpc_transport_by_name(value);
		if (t == NCA_UNKNOWN && value != nullptr) {
			return NT_STATUS_INVALID_PARAMETER_MIX;
		}
		return dcerpc_binding_set_transport(b, t);
	}
	if (strcmp(name, "object") == 0) {
		struct GUID uuid = GUID_zero();
		if (value != nullptr) {
			if (strlen(value) != 36) {
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
			DATA_BLOB blob = data_blob_string_const(value);
			NTSTATUS status = GUID_from_data_blob(&blob, &uuid);
			if (!NT_STATUS_IS_OK(status)) {
				return status;
			}
		}
		return dcerpc_binding_set_object(b, uuid);
	}
	if (strcmp(name, "assoc_group_id") == 0) {
		uint32_t v = 0;
		if (value != nullptr) {
			// "0x" and one to eight hexadecimal digits, nothing else
			if (strncmp(value, "0x", 2) != 0) {
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
			size_t digits = strspn(value + 2, "0123456789abcdefABCDEF");
			if (digits == 0 || digits > 8 || value[2 + digits] != '\0') {
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
			if (!korvi::narrow_to(strtoul(value + 2, nullptr, 16), &v)) {
				return NT_STATUS_INVALID_PARAMETER_MIX;
			}
		}
		return dcerpc_binding_set_assoc_group_id(b, v);
	}
	if (strcmp(name, "host") == 0) {
		return set_field(b, &b->host, value);
	}
	if (strcmp(name, "endpoint") == 0) {
		NTSTATUS status = check_endpoint(b, value);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
		return set_field(b, &b->endpoint, value);
	}
	if (strcmp(name, "target_hostname") == 0) {
		return set_field(b, &b->target_hostname, value);
	}
	if (strcmp(name, "target_principal") == 0) {
		return set_field(b, &b->target_principal, value);
	}
	const flag_row *f = flag_by_name(name);
	if (f != nullptr) {
		if (value == nullptr) {
			b->flags &= ~f->flag;
			return NT_STATUS_OK;
		}
		if (strcasecmp(f->name, value) != 0) {
			return NT_STATUS_INVALID_PARAMETER_MIX;
		}
		b->flags |= f->flag;
		return NT_STATUS_OK;
	}

	size_t name_len = strlen(name);
	size_t count = 0;
	size_t idx = SIZE_MAX;
	for (; b->options != nullptr && b->options[count] != nullptr; count++) {
		const char *o = b->options[count];
		if (idx == SIZE_MAX && strncmp(o, name, name_len) == 0 && o[name_len] == '=') {
			idx = count;
		}
	}
	if (value == nullptr) {
		if (idx == SIZE_MAX) {
			return NT_STATUS_OK;
		}
		hpool_free(const_cast<char *>(b->options[idx]));
		for (size_t i = idx; i < count; i++) {
			b->options[i] = b->options[i + 1];
		}
		return NT_STATUS_OK;
	}
	if (idx == SIZE_MAX) {
		KORVI_BOUND(count < SIZE_MAX / sizeof(const char *) - 2);
		const char **grown = hpool_realloc(b, b->options, const char *, count + 2);
		if (grown == nullptr) {
			return NT_STATUS_NO_MEMORY;
		}
		grown[count] = nullptr;
		grown[count + 1] = nullptr;
		b->options = grown;
		idx = count;
	}
	char *opt = hpool_asprintf(b->options, "%s=%s", name, value);
	if (opt == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	hpool_free(const_cast<char *>(b->options[idx]));
	b->options[idx] = opt;
	return NT_STATUS_OK;
}

// ---- parse, print, copy ----

NTSTATUS dcerpc_parse_binding(HPOOL_CTX *mem_ctx, const char *s, struct dcerpc_binding **b_out) noexcept
{
	*b_out = nullptr;
	struct dcerpc_binding *b = hpool_zero(mem_ctx, struct dcerpc_binding);
	if (b == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	char *copy = hpool_strdup(b, s);
	if (copy == nullptr) {
		hpool_free(b);
		return NT_STATUS_NO_MEMORY;
	}
	NTSTATUS status = NT_STATUS_OK;
	char *options = nullptr;
	char *rest = copy;
	char *bracket = strchr(copy, '[');
	if (bracket != nullptr) {
		*bracket = '\0';
		options = bracket + 1;
		size_t len = strlen(options);
		if (len == 0 || options[len - 1] != ']') {
			hpool_free(b);
			return NT_STATUS_INVALID_PARAMETER_MIX;
		}
		options[len - 1] = '\0';
	}

	char *at = strchr(rest, '@');
	if (at != nullptr && at - rest == 36) {
		*at = '\0';
		status = dcerpc_binding_set_string_option(b, "object", rest);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(b);
			return status;
		}
		rest = at + 1;
	}

	char *colon = strchr(rest, ':');
	if (colon != nullptr && !is_ipaddress_v6(rest)) {
		*colon = '\0';
		status = dcerpc_binding_set_string_option(b, "transport", rest);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(b);
			return status;
		}
		rest = colon + 1;
	}

	if (rest[0] != '\0') {
		status = dcerpc_binding_set_string_option(b, "host", rest);
		if (!NT_STATUS_IS_OK(status)) {
			hpool_free(b);
			return status;
		}
		b->target_hostname = hpool_strdup(b, b->host);
		if (b->target_hostname == nullptr) {
			hpool_free(b);
			return NT_STATUS_NO_MEMORY;
		}
	}

	if (options != nullptr) {
		char *piece = options;
		for (int i = 0;; i++) {
			char *comma = strchr(piece, ',');
			if (comma != nullptr) {
				*comma = '\0';
			}
			char *eq = strchr(piece, '=');
			if (eq != nullptr) {
				*eq = '\0';
				status = dcerpc_binding_set_string_option(b, piece, eq + 1);
			} else if (flag_by_name(piece) != nullptr) {
				status = dcerpc_binding_set_string_option(b, piece, piece);
			} else if (i > 0) {
				status = NT_STATUS_INVALID_PARAMETER_MIX;
			} else if (piece[0] != '\0') {
				status = dcerpc_binding_set_string_option(b, "endpoint", piece);
			}
			if (!NT_STATUS_IS_OK(status)) {
				hpool_free(b);
				return status;
			}
			if (comma == nullptr) {
				break;
			}
			piece = comma + 1;
		}
	}
	hpool_free(copy);
	*b_out = b;
	return NT_STATUS_OK;
}

char *dcerpc_binding_string(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *b) noexcept
{
	const char *t_name = nullptr;
	if (b->transport != NCA_UNKNOWN) {
		t_name = derpc_transport_string_by_transport(b->transport);
		if (t_name == nullptr) {
			return nullptr;
		}
	}
	char *s = hpool_strdup(mem_ctx, "");
	auto append = [&s](const char *fmt, const char *arg) {
		if (s != nullptr) {
			char *n = hpool_asprintf_append_buffer(s, fmt, arg);
			if (n == nullptr) {
				hpool_free(s);
			}
			s = n;
		}
	};
	if (!GUID_all_zero(&b->object)) {
		char *o = GUID_string(mem_ctx, &b->object);
		if (o == nullptr) {
			hpool_free(s);
			return nullptr;
		}
		append("%s@", o);
		hpool_free(o);
	}
	if (t_name != nullptr) {
		append("%s:", t_name);
	}
	if (b->host != nullptr) {
		append("%s", b->host);
	}
	const char *target_hostname = b->target_hostname;
	if (target_hostname != nullptr && b->host != nullptr && strcmp(b->host, target_hostname) == 0) {
		target_hostname = nullptr;
	}
	bool has_options = b->options != nullptr && b->options[0] != nullptr;
	if (b->endpoint == nullptr && target_hostname == nullptr && b->target_principal == nullptr &&
	    b->assoc_group_id == 0 && !has_options && b->flags == 0) {
		return s;
	}
	append("[%s", b->endpoint != nullptr ? b->endpoint : "");
	for (const flag_row &f : binding_flags) {
		if (b->flags & f.flag) {
			append(",%s", f.name);
		}
	}
	if (target_hostname != nullptr) {
		append(",target_hostname=%s", target_hostname);
	}
	if (b->target_principal != nullptr) {
		append(",target_principal=%s", b->target_principal);
	}
	if (b->assoc_group_id != 0) {
		char buf[11];
		snprintf(buf, sizeof(buf), "0x%08x", b->assoc_group_id);
		append(",assoc_group_id=%s", buf);
	}
	for (size_t i = 0; has_options && b->options[i] != nullptr; i++) {
		append(",%s", b->options[i]);
	}
	append("%s", "]");
	return s;
}

struct dcerpc_binding *dcerpc_binding_dup(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *b) noexcept
{
	struct dcerpc_binding *n = hpool_zero(mem_ctx, struct dcerpc_binding);
	if (n == nullptr) {
		return nullptr;
	}
	n->transport = b->transport;
	n->object = b->object;
	n->flags = b->flags;
	n->assoc_group_id = b->assoc_group_id;
	const char *const *src[] = {&b->object_string, &b->host, &b->target_hostname, &b->target_principal,
	                            &b->endpoint};
	const char **dst[] = {&n->object_string, &n->host, &n->target_hostname, &n->target_principal, &n->endpoint};
	for (size_t i = 0; i < sizeof(src) / sizeof(src[0]); i++) {
		if (*src[i] != nullptr) {
			*dst[i] = hpool_strdup(n, *src[i]);
			if (*dst[i] == nullptr) {
				hpool_free(n);
				return nullptr;
			}
		}
	}
	size_t count = 0;
	while (b->options != nullptr && b->options[count] != nullptr) {
		count++;
	}
	if (count > 0) {
		KORVI_BOUND(count < SIZE_MAX / sizeof(const char *) - 1);
		n->options = hpool_zero_array(n, const char *, count + 1);
		if (n->options == nullptr) {
			hpool_free(n);
			return nullptr;
		}
		for (size_t i = 0; i < count; i++) {
			n->options[i] = hpool_strdup(n->options, b->options[i]);
			if (n->options[i] == nullptr) {
				hpool_free(n);
				return nullptr;
			}
		}
	}
	return n;
}

// ---- towers ----

NTSTATUS dcerpc_floor_get_lhs_data(const struct epm_floor *epm_floor, struct ndr_syntax_id *syntax) noexcept
{
	HPOOL_CTX *mem_ctx = hpool_named_const(nullptr, 0, "floor_get_lhs_data");
	if (mem_ctx == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct ndr_pull *ndr = ndr_pull_init_blob(&epm_floor->lhs.lhs_data, mem_ctx);
	if (ndr == nullptr) {
		hpool_free(mem_ctx);
		return NT_STATUS_NO_MEMORY;
	}
	ndr->flags |= NDR_FLAG_NOALIGN;
	uint16_t if_version = 0;
	enum ndr_err_code err = ndr_pull_GUID(ndr, NDR_SCALARS | NDR_BUFFERS, &syntax->uuid);
	if (NDR_ERR_CODE_IS_SUCCESS(err)) {
		err = ndr_pull_uint16(ndr, NDR_SCALARS, &if_version);
	}
	hpool_free(mem_ctx);
	if (!NDR_ERR_CODE_IS_SUCCESS(err)) {
		return ndr_map_error2ntstatus(err);
	}
	syntax->if_version = if_version;
	return NT_STATUS_OK;
}

namespace {

DATA_BLOB pack_floor_lhs_syntax(HPOOL_CTX *mem_ctx, const struct ndr_syntax_id *syntax)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return data_blob_null;
	}
	ndr->flags |= NDR_FLAG_NOALIGN;
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_push_GUID(ndr, NDR_SCALARS | NDR_BUFFERS, &syntax->uuid)) ||
	    !NDR_ERR_CODE_IS_SUCCESS(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)(syntax->if_version & 0xffff)))) {
		hpool_free(ndr);
		return data_blob_null;
	}
	DATA_BLOB blob = ndr_push_blob(ndr);
	hpool_steal(mem_ctx, blob.data);
	hpool_free(ndr);
	return blob;
}

bool pack_floor_rhs_minor_version(HPOOL_CTX *mem_ctx, const struct ndr_syntax_id *syntax, DATA_BLOB *out)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return false;
	}
	ndr->flags |= NDR_FLAG_NOALIGN;
	if (!NDR_ERR_CODE_IS_SUCCESS(ndr_push_uint16(ndr, NDR_SCALARS, (uint16_t)(syntax->if_version >> 16)))) {
		hpool_free(ndr);
		return false;
	}
	*out = ndr_push_blob(ndr);
	hpool_steal(mem_ctx, out->data);
	hpool_free(ndr);
	return true;
}

// A none that comes from a failed allocation carries errno, so that callers
// can tell it from a floor without text.
char *allocated(char *p)
{
	if (p == nullptr) {
		errno = ENOMEM;
	}
	return p;
}

char *copy_or_none(HPOOL_CTX *mem_ctx, const char *s, bool none_when_empty)
{
	if (s == nullptr || (none_when_empty && s[0] == '\0')) {
		return nullptr;
	}
	return allocated(hpool_strdup(mem_ctx, s));
}

// A port as an endpoint names it: a decimal number (text that is none
// stands for port 0, as it always has); one past 16 bits is refused rather
// than taken as another port.
NTSTATUS port_of(const char *data, uint16_t *port)
{
	if (!korvi::narrow_to(strtol(data, nullptr, 10), port)) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_floor_set_rhs_data(HPOOL_CTX *mem_ctx, struct epm_floor *epm_floor, const char *data)
{
	if (data == nullptr) {
		data = "";
	}
	union epm_rhs *rhs = &epm_floor->rhs;
	const char **text = nullptr;
	switch (epm_floor->lhs.protocol) {
	case EPM_PROTOCOL_TCP:
		return port_of(data, &rhs->tcp.port);
	case EPM_PROTOCOL_UDP:
		return port_of(data, &rhs->udp.port);
	case EPM_PROTOCOL_HTTP:
		return port_of(data, &rhs->http.port);
	case EPM_PROTOCOL_VINES_SPP:
		return port_of(data, &rhs->vines_spp.port);
	case EPM_PROTOCOL_VINES_IPC:
		return port_of(data, &rhs->vines_ipc.port);
	case EPM_PROTOCOL_IP:
		rhs->ip.ipaddr = hpool_strdup(mem_ctx, is_ipaddress_v4(data) ? data : "0.0.0.0");
		return rhs->ip.ipaddr != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
	case EPM_PROTOCOL_SMB:
		text = &rhs->smb.unc;
		break;
	case EPM_PROTOCOL_NAMED_PIPE:
		text = &rhs->named_pipe.path;
		break;
	case EPM_PROTOCOL_NETBIOS:
		text = &rhs->netbios.name;
		break;
	case EPM_PROTOCOL_STREETTALK:
		text = &rhs->streettalk.streettalk;
		break;
	case EPM_PROTOCOL_UNIX_DS:
		text = &rhs->unix_ds.path;
		break;
	case EPM_PROTOCOL_NCADG:
		rhs->ncadg.minor_version = 0;
		return NT_STATUS_OK;
	case EPM_PROTOCOL_NCACN:
		rhs->ncacn.minor_version = 0;
		return NT_STATUS_OK;
	case EPM_PROTOCOL_NCALRPC:
	case EPM_PROTOCOL_NULL:
		return NT_STATUS_OK;
	default:
		DEBUG(0, ("Unsupported lhs protocol %d\n", epm_floor->lhs.protocol));
		return NT_STATUS_NOT_SUPPORTED;
	}
	*text = hpool_strdup(mem_ctx, data);
	return *text != nullptr ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
}

} // namespace

char *dcerpc_floor_get_rhs_data(HPOOL_CTX *mem_ctx, const struct epm_floor *epm_floor) noexcept
{
	const union epm_rhs *rhs = &epm_floor->rhs;
	uint16_t port;
	switch (epm_floor->lhs.protocol) {
	case EPM_PROTOCOL_TCP:
	case EPM_PROTOCOL_UDP:
	case EPM_PROTOCOL_HTTP:
		port = epm_floor->lhs.protocol == EPM_PROTOCOL_TCP   ? rhs->tcp.port
		       : epm_floor->lhs.protocol == EPM_PROTOCOL_UDP ? rhs->udp.port
		                                                     : rhs->http.port;
		if (port == 0) {
			return nullptr;
		}
		return allocated(hpool_asprintf(mem_ctx, "%d", port));
	case EPM_PROTOCOL_VINES_SPP:
		return allocated(hpool_asprintf(mem_ctx, "%d", rhs->vines_spp.port));
	case EPM_PROTOCOL_VINES_IPC:
		return allocated(hpool_asprintf(mem_ctx, "%d", rhs->vines_ipc.port));
	case EPM_PROTOCOL_IP:
		return copy_or_none(mem_ctx, rhs->ip.ipaddr, false);
	case EPM_PROTOCOL_STREETTALK:
		return copy_or_none(mem_ctx, rhs->streettalk.streettalk, false);
	case EPM_PROTOCOL_SMB:
		return copy_or_none(mem_ctx, rhs->smb.unc, true);
	case EPM_PROTOCOL_NAMED_PIPE:
		return copy_or_none(mem_ctx, rhs->named_pipe.path, true);
	case EPM_PROTOCOL_NETBIOS:
		return copy_or_none(mem_ctx, rhs->netbios.name, true);
	case EPM_PROTOCOL_UNIX_DS:
		return copy_or_none(mem_ctx, rhs->unix_ds.path, true);
	case EPM_PROTOCOL_NCADG:
	case EPM_PROTOCOL_NCACN:
	case EPM_PROTOCOL_NCALRPC:
	case EPM_PROTOCOL_NULL:
		return nullptr;
	default:
		DEBUG(0, ("Unsupported lhs protocol %d\n", epm_floor->lhs.protocol));
		return nullptr;
	}
}

NTSTATUS dcerpc_binding_build_tower(HPOOL_CTX *mem_ctx, const struct dcerpc_binding *binding,
                                    struct epm_tower *tower) noexcept
{
	const transport_row *row = transport_row_of(binding->transport);
	if (row == nullptr) {
		DEBUG(0, ("Unable to find transport with id '%d'\n", binding->transport));
		return NT_STATUS_UNSUCCESSFUL;
	}
	uint16_t num = 2 + row->num_protocols;
	struct epm_floor *floors = hpool_zero_array(mem_ctx, struct epm_floor, num);
	if (floors == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	tower->num_floors = num;
	tower->floors = floors;

	struct ndr_syntax_id abstract_syntax = dcerpc_binding_get_abstract_syntax(binding);
	floors[0].lhs.protocol = EPM_PROTOCOL_UUID;
	floors[0].lhs.lhs_data = pack_floor_lhs_syntax(floors, &abstract_syntax);
	if (!pack_floor_rhs_minor_version(floors, &abstract_syntax, &floors[0].rhs.uuid.unknown)) {
		return NT_STATUS_NO_MEMORY;
	}
	floors[1].lhs.protocol = EPM_PROTOCOL_UUID;
	floors[1].lhs.lhs_data = pack_floor_lhs_syntax(floors, &ndr_transfer_syntax_ndr);
	floors[1].rhs.uuid.unknown = data_blob_hpool_zero(floors, 2);
	if (floors[0].lhs.lhs_data.data == nullptr || floors[1].lhs.lhs_data.data == nullptr ||
	    floors[1].rhs.uuid.unknown.data == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	for (int i = 0; i < row->num_protocols; i++) {
		floors[2 + i].lhs.protocol = row->protseq[i];
		floors[2 + i].lhs.lhs_data = data_blob_null;
		memset(&floors[2 + i].rhs, 0, sizeof(floors[2 + i].rhs));
		NTSTATUS status = dcerpc_floor_set_rhs_data(floors, &floors[2 + i], nullptr);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	if (row->num_protocols >= 2 && binding->endpoint != nullptr) {
		NTSTATUS status = dcerpc_floor_set_rhs_data(floors, &floors[3], binding->endpoint);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	if (row->num_protocols >= 3 && binding->host != nullptr) {
		NTSTATUS status = dcerpc_floor_set_rhs_data(floors, &floors[4], binding->host);
		if (!NT_STATUS_IS_OK(status)) {
			return status;
		}
	}
	return NT_STATUS_OK;
}

NTSTATUS dcerpc_binding_from_tower(HPOOL_CTX *mem_ctx, const struct epm_tower *tower,
                                   struct dcerpc_binding **b_out) noexcept
{
	*b_out = nullptr;
	if (tower->num_floors < 4) {
		return NT_STATUS_INVALID_PARAMETER;
	}
	struct dcerpc_binding *b = nullptr;
	NTSTATUS status = dcerpc_parse_binding(mem_ctx, "", &b);
	if (!NT_STATUS_IS_OK(status)) {
		return status;
	}
	enum dcerpc_transport_t t = dcerpc_transport_by_tower(tower);
	if (t == (enum dcerpc_transport_t) - 1) {
		hpool_free(b);
		return NT_STATUS_NOT_SUPPORTED;
	}
	status = dcerpc_binding_set_transport(b, t);
	if (NT_STATUS_IS_OK(status)) {
		struct ndr_syntax_id abstract_syntax;
		status = dcerpc_floor_get_lhs_data(&tower->floors[0], &abstract_syntax);
		if (NT_STATUS_IS_OK(status)) {
			status = dcerpc_binding_set_abstract_syntax(b, &abstract_syntax);
		}
	}
	for (int floor = 3; NT_STATUS_IS_OK(status) && floor <= 4; floor++) {
		if (floor >= tower->num_floors) {
			break;
		}
		errno = 0;
		char *text = dcerpc_floor_get_rhs_data(b, &tower->floors[floor]);
		if (errno != 0) {
			status = map_nt_error_from_unix_common(errno);
			break;
		}
		if (floor == 3) {
			status = dcerpc_binding_set_string_option(b, "endpoint", text);
		} else {
			status = dcerpc_binding_set_string_option(b, "host", text);
			if (NT_STATUS_IS_OK(status)) {
				status = dcerpc_binding_set_string_option(b, "target_hostname", text);
			}
		}
		hpool_free(text);
	}
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(b);
		return status;
	}
	*b_out = b;
	return NT_STATUS_OK;
}

const char *epm_floor_string(HPOOL_CTX *mem_ctx, const struct epm_floor *epm_floor) noexcept
{
	const union epm_rhs *rhs = &epm_floor->rhs;
	switch (epm_floor->lhs.protocol) {
	case EPM_PROTOCOL_UUID: {
		struct ndr_syntax_id syntax;
		if (NT_STATUS_IS_OK(dcerpc_floor_get_lhs_data(epm_floor, &syntax))) {
			if (GUID_equal(&syntax.uuid, &ndr_transfer_syntax_ndr.uuid)) {
				return "NDR";
			}
			if (GUID_equal(&syntax.uuid, &ndr_transfer_syntax_ndr64.uuid)) {
				return "NDR64";
			}
			char *g = GUID_string(mem_ctx, &syntax.uuid);
			if (g == nullptr) {
				return nullptr;
			}
			char *r = hpool_asprintf(mem_ctx, " uuid %s/0x%02x", g, syntax.if_version);
			hpool_free(g);
			return r;
		}
		char *hex = data_blob_hex_string_upper(mem_ctx, &rhs->uuid.unknown);
		if (hex == nullptr) {
			return nullptr;
		}
		char *r = hpool_asprintf(mem_ctx, "IPX:%s", hex);
		hpool_free(hex);
		return r;
	}
	case EPM_PROTOCOL_NETBIOS:
		return hpool_asprintf(mem_ctx, "NetBIOS:%s", rhs->netbios.name);
	case EPM_PROTOCOL_NCALRPC:
		return "NCALRPC";
	case EPM_PROTOCOL_DNET_NSP:
		return "DNET/NSP";
	case EPM_PROTOCOL_IP:
		return hpool_asprintf(mem_ctx, "IP:%s", rhs->ip.ipaddr);
	case EPM_PROTOCOL_NAMED_PIPE:
		return hpool_asprintf(mem_ctx, "NAMED-PIPE:%s", rhs->named_pipe.path);
	case EPM_PROTOCOL_SMB:
		return hpool_asprintf(mem_ctx, "SMB:%s", rhs->smb.unc);
	case EPM_PROTOCOL_UNIX_DS:
		return hpool_asprintf(mem_ctx, "Unix:%s", rhs->unix_ds.path);
	case EPM_PROTOCOL_NCACN:
		return "RPC-C";
	case EPM_PROTOCOL_NCADG:
		return "RPC";
	case EPM_PROTOCOL_TCP:
		return hpool_asprintf(mem_ctx, "TCP:%d", rhs->tcp.port);
	case EPM_PROTOCOL_UDP:
		return hpool_asprintf(mem_ctx, "UDP:%d", rhs->udp.port);
	case EPM_PROTOCOL_HTTP:
		return hpool_asprintf(mem_ctx, "HTTP:%d", rhs->http.port);
	case EPM_PROTOCOL_NETBEUI:
		return "NETBeui";
	case EPM_PROTOCOL_SPX:
		return "SPX";
	case EPM_PROTOCOL_NB_IPX:
		return "NB_IPX";
	default:
		return hpool_asprintf(mem_ctx, "UNK(%02x):", epm_floor->lhs.protocol);
	}
}
