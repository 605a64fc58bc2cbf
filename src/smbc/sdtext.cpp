// Security descriptors in text form: SIDs, ACEs and whole descriptors read
// from the "REVISION:..,OWNER:..,GROUP:..,ACL:.." text, canonical ACE order,
// and the descriptor parts of getxattr's output.

#include "smbc/sdtext_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/rpc_client.h>
#include <korvi/rpc_lsa.h>
#include <korvi/util_string.h>

#include "hpool/hpool_internal.h"
#include "os/narrow.h"

#include <climits>

namespace korvi::smbc {

namespace {

struct mask_name {
	const char *name;
	uint32_t mask;
};

constexpr mask_name standard_masks[] = {
        {"READ", 0x001200a9},
        {"CHANGE", 0x001301bf},
        {"FULL", 0x001f01ff},
};

struct mask_letter {
	char letter;
	uint32_t mask;
};

constexpr mask_letter permission_letters[] = {
        {'R', 0x00120089}, {'W', 0x00120116}, {'X', 0x001200a0},
        {'D', 0x00010000}, {'P', 0x00040000}, {'O', 0x00080000},
};

// The ACL revision every DACL made from text carries.
constexpr auto text_acl_revision = static_cast<enum security_acl_revision>(3);

// One unsigned number of the numeric triple: decimal, so a leading zero is
// no octal; and hexadecimal after "0x", so that the "0x%08x" mask of
// getxattr's output sets back unchanged instead of reading as 0.
bool read_number(const char **p, unsigned long *value) noexcept
{
	char *end = nullptr;
	errno = 0;
	bool hex = (*p)[0] == '0' && ((*p)[1] == 'x' || (*p)[1] == 'X');
	unsigned long v = strtoul(*p, &end, hex ? 16 : 10);
	if (end == *p || errno == ERANGE)
		return false;
	*value = v;
	*p = end;
	return true;
}

bool read_triple(const char *str, unsigned long *type, unsigned long *flags, unsigned long *mask) noexcept
{
	const char *p = str;
	if (!read_number(&p, type) || *p++ != '/')
		return false;
	if (!read_number(&p, flags) || *p++ != '/')
		return false;
	return read_number(&p, mask);
}

bool read_decimal(const char *str, unsigned long *value) noexcept
{
	char *end = nullptr;
	errno = 0;
	unsigned long v = strtoul(str, &end, 10);
	if (end == str || errno == ERANGE)
		return false;
	*value = v;
	return true;
}

bool read_mask(const char *tok, uint32_t *mask) noexcept
{
	if (strncmp(tok, "0x", 2) == 0) {
		char *end = nullptr;
		errno = 0;
		unsigned long v = strtoul(tok + 2, &end, 16);
		if (end == tok + 2 || errno == ERANGE || v > UINT32_MAX)
			return false;
		*mask = (uint32_t)v;
		return true;
	}
	for (const auto &m : standard_masks) {
		if (strcmp(tok, m.name) == 0) {
			*mask = m.mask;
			return true;
		}
	}
	uint32_t bits = 0;
	if (*tok == '\0')
		return false;
	for (const char *p = tok; *p != '\0'; p++) {
		bool known = false;
		for (const auto &l : permission_letters) {
			if (*p == l.letter) {
				bits |= l.mask;
				known = true;
				break;
			}
		}
		if (!known)
			return false;
	}
	*mask = bits;
	return true;
}

bool is_basic_type(int t) noexcept
{
	return t == SEC_ACE_TYPE_ACCESS_ALLOWED || t == SEC_ACE_TYPE_ACCESS_DENIED ||
	       t == SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT || t == SEC_ACE_TYPE_ACCESS_DENIED_OBJECT;
}

bool is_denied_type(int t) noexcept
{
	return t == SEC_ACE_TYPE_ACCESS_DENIED || t == SEC_ACE_TYPE_ACCESS_DENIED_OBJECT;
}

bool is_allowed_type(int t) noexcept
{
	return t == SEC_ACE_TYPE_ACCESS_ALLOWED || t == SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT;
}

bool is_object_type(int t) noexcept
{
	return t == SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT || t == SEC_ACE_TYPE_ACCESS_DENIED_OBJECT;
}

int ace_order_qsort(const void *a, const void *b) noexcept
{
	return ace_order(static_cast<const security_ace *>(a), static_cast<const security_ace *>(b));
}

bool prefix_is(const char *tok, const char *prefix) noexcept
{
	return strncasecmp(tok, prefix, strlen(prefix)) == 0;
}

} // namespace

bool next_text_token(HPOOL_CTX *ctx, const char **p, char **tok, const char *sep, bool *no_memory) noexcept
{
	if (next_token_hpool(ctx, p, tok, sep))
		return true;
	// The tokenizer answers false both at the end and when out of memory;
	// only at the end is nothing but separators left.
	*no_memory = (*p)[strspn(*p, sep)] != '\0';
	return false;
}

struct rpc_pipe_client *lsa_pipe_of_connection(struct cli_state *ipc_cli) noexcept
{
	if (ipc_cli == nullptr)
		return nullptr;
	for (rpc_pipe_client *p = ipc_cli->pipe_list; p != nullptr; p = p->next) {
		if (ndr_syntax_id_equal(&p->abstract_syntax, &ndr_table_lsarpc.syntax_id))
			return p;
	}
	return nullptr;
}

void sid_to_text(struct cli_state *ipc_cli, struct policy_handle *pol, char *out, bool numeric,
                 const struct dom_sid *sid) noexcept
{
	out[0] = '\0';
	if (sid == nullptr)
		return;
	dom_sid_string_buf(sid, out, (int)sid_text_room);
	rpc_pipe_client *pipe = lsa_pipe_of_connection(ipc_cli);
	if (numeric || pipe == nullptr)
		return;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return;
	char **domains = nullptr;
	char **names = nullptr;
	enum lsa_SidType *types = nullptr;
	NTSTATUS status = rpccli_lsa_lookup_sids(pipe, frame, pol, 1, sid, &domains, &names, &types);
	if (NT_STATUS_IS_OK(status) && domains != nullptr && names != nullptr && domains[0] != nullptr &&
	    names[0] != nullptr) {
		snprintf(out, sid_text_room, "%s%s%s", domains[0], lp_nssgate_separator(), names[0]);
	}
	hpool_free(frame);
}

bool text_to_sid(struct cli_state *ipc_cli, struct policy_handle *pol, bool numeric, struct dom_sid *sid,
                 const char *str) noexcept
{
	rpc_pipe_client *pipe = lsa_pipe_of_connection(ipc_cli);
	if (pipe == nullptr)
		return false;
	if (numeric) {
		if (strncmp(str, "S-", 2) != 0)
			return false;
		return string_to_sid(sid, str);
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return false;
	struct dom_sid *sids = nullptr;
	enum lsa_SidType *types = nullptr;
	const char *names[1] = {str};
	NTSTATUS status = rpccli_lsa_lookup_names(pipe, frame, pol, 1, names, nullptr, 1, &sids, &types);
	bool ok = NT_STATUS_IS_OK(status) && sids != nullptr;
	if (ok)
		sid_copy(sid, &sids[0]);
	hpool_free(frame);
	return ok;
}

bool ace_from_text(struct cli_state *ipc_cli, struct policy_handle *pol, struct security_ace *ace, bool numeric,
                   char *str) noexcept
{
	memset(ace, 0, sizeof(*ace));
	char *colon = strchr(str, ':');
	if (colon == nullptr)
		return false;
	*colon = '\0';
	const char *rest = colon + 1;
	struct dom_sid sid;

	unsigned long type = 0, flags = 0, mask = 0;
	// A type or flags byte or a mask past its field is refused, never cut:
	// a type of 256 would go out as its low byte, an ALLOWED entry.
	if (read_triple(rest, &type, &flags, &mask) && type <= UINT8_MAX && flags <= UINT8_MAX &&
	    mask <= UINT32_MAX && text_to_sid(ipc_cli, pol, numeric, &sid, str)) {
		init_sec_ace(ace, &sid, (enum security_ace_type)type, (uint32_t)mask, (uint8_t)flags);
		return true;
	}
	if (!text_to_sid(ipc_cli, pol, numeric, &sid, str))
		return false;

	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return false;
	bool ok = false;
	char *tok = nullptr;
	enum security_ace_type atype = SEC_ACE_TYPE_ACCESS_ALLOWED;
	uint32_t amask = 0;
	uint8_t ace_flags = 0;
	do {
		if (!next_token_hpool(frame, &rest, &tok, "/"))
			break;
		if (prefix_is(tok, "ALLOWED"))
			atype = SEC_ACE_TYPE_ACCESS_ALLOWED;
		else if (prefix_is(tok, "DENIED"))
			atype = SEC_ACE_TYPE_ACCESS_DENIED;
		else
			break;
		if (!next_token_hpool(frame, &rest, &tok, "/") || !read_decimal(tok, &flags) ||
		    !korvi::narrow_to(flags, &ace_flags))
			break;
		if (!next_token_hpool(frame, &rest, &tok, "/") || !read_mask(tok, &amask))
			break;
		ok = true;
	} while (false);
	hpool_free(frame);
	if (ok)
		init_sec_ace(ace, &sid, atype, amask, ace_flags);
	return ok;
}

bool acl_append_ace(struct security_acl **the_acl, struct security_ace *ace, HPOOL_CTX *ctx) noexcept
{
	if (*the_acl == nullptr) {
		security_acl *acl = make_sec_acl(ctx, text_acl_revision, 1, ace);
		if (acl == nullptr)
			return false;
		*the_acl = acl;
		return true;
	}
	security_acl *old = *the_acl;
	// make_sec_acl takes the count as an int.
	if (old->num_aces >= INT_MAX)
		return false;
	auto *aces = hpool_array(ctx, struct security_ace, size_t(old->num_aces) + 1);
	if (aces == nullptr)
		return false;
	if (old->num_aces > 0)
		memcpy(aces, old->aces, old->num_aces * sizeof(*aces));
	aces[old->num_aces] = *ace;
	security_acl *acl = make_sec_acl(ctx, old->revision, (int)old->num_aces + 1, aces);
	hpool_free(aces);
	if (acl == nullptr)
		return false;
	hpool_free(old);
	*the_acl = acl;
	return true;
}

int ace_order(const struct security_ace *a, const struct security_ace *b) noexcept
{
	if (security_ace_equal(a, b))
		return 0;
	bool a_inh = (a->flags & SEC_ACE_FLAG_INHERITED_ACE) != 0;
	bool b_inh = (b->flags & SEC_ACE_FLAG_INHERITED_ACE) != 0;
	if (a_inh != b_inh)
		return a_inh ? 1 : -1;
	int ta = a->type, tb = b->type;
	if (is_basic_type(ta) != is_basic_type(tb))
		return is_basic_type(ta) ? -1 : 1;
	if ((is_denied_type(ta) && is_allowed_type(tb)) || (is_allowed_type(ta) && is_denied_type(tb)))
		return is_denied_type(ta) ? -1 : 1;
	if (is_object_type(ta) != is_object_type(tb))
		return is_object_type(ta) ? 1 : -1;
	if (ta != tb)
		return tb - ta;
	int c = dom_sid_compare(&a->trustee, &b->trustee);
	if (c != 0)
		return c;
	if (a->flags != b->flags)
		return a->flags < b->flags ? -1 : 1;
	// Unsigned, not the signed difference: the difference of masks 2^31
	// apart has the same sign both ways round, and qsort must not be given
	// an order that contradicts itself.
	if (a->access_mask != b->access_mask)
		return a->access_mask < b->access_mask ? -1 : 1;
	if (a->size != b->size)
		return a->size < b->size ? -1 : 1;
	return memcmp(a, b, sizeof(*a));
}

void acl_sort_unique(struct security_acl *the_acl) noexcept
{
	if (the_acl == nullptr || the_acl->num_aces < 2)
		return;
	qsort(the_acl->aces, the_acl->num_aces, sizeof(the_acl->aces[0]), ace_order_qsort);
	uint32_t kept = 1;
	for (uint32_t i = 1; i < the_acl->num_aces; i++) {
		if (security_ace_equal(&the_acl->aces[i], &the_acl->aces[kept - 1]))
			continue;
		the_acl->aces[kept++] = the_acl->aces[i];
	}
	the_acl->num_aces = kept;
}

bool xattr_text::add(const char *fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, fmt);
	int n;
	if (counting()) {
		n = vsnprintf(nullptr, 0, fmt, ap);
	} else {
		size_t room = size - used;
		n = vsnprintf(buf + used, room, fmt, ap);
		if (n >= 0 && (size_t)n >= room) {
			va_end(ap);
			err = ERANGE;
			return false;
		}
	}
	va_end(ap);
	if (n < 0) {
		err = ENOMEM;
		return false;
	}
	used += (size_t)n;
	parts++;
	return true;
}

bool sd_write_text(struct xattr_text *out, const struct security_descriptor *sd, const sd_text_choice &choice,
                   struct cli_state *ipc_cli, struct policy_handle *pol) noexcept
{
	char sidstr[sid_text_room];
	const char *single = choice.single;
	bool all = choice.all_descriptor;

	if (!choice.exclude_revision) {
		if (all) {
			if (!out->add("REVISION:%d", (int)sd->revision))
				return false;
		} else if (single != nullptr && strcasecmp(single, "revision") == 0) {
			if (!out->add("%d", (int)sd->revision))
				return false;
		}
	}

	struct {
		const char *name;
		const char *label;
		const struct dom_sid *sid;
		bool excluded;
	} const principals[] = {
	        {"owner", "OWNER", sd->owner_sid, choice.exclude_owner},
	        {"group", "GROUP", sd->group_sid, choice.exclude_group},
	};
	for (const auto &pr : principals) {
		if (pr.excluded)
			continue;
		bool alone = single != nullptr && strncasecmp(single, pr.name, strlen(pr.name)) == 0;
		if (!all && !alone)
			continue;
		sidstr[0] = '\0';
		if (pr.sid != nullptr)
			sid_to_text(ipc_cli, pol, sidstr, choice.numeric, pr.sid);
		// An absent principal is still counted, so that the size asked for
		// first never falls short of what is written.
		if (all && sidstr[0] == '\0' && !out->counting())
			continue;
		if (!(all ? out->add(",%s:%s", pr.label, sidstr) : out->add("%s", sidstr)))
			return false;
	}

	if (choice.exclude_acl || sd->dacl == nullptr)
		return true;
	const char *trustee = nullptr;
	if (single != nullptr) {
		if (strncasecmp(single, "acl+:", 5) == 0)
			trustee = single + 5;
		else if (strncasecmp(single, "acl:", 4) == 0)
			trustee = single + 4;
	}
	if (!all && !choice.all_aces && trustee == nullptr)
		return true;
	bool first = true;
	for (uint32_t i = 0; i < sd->dacl->num_aces; i++) {
		const security_ace *ace = &sd->dacl->aces[i];
		sid_to_text(ipc_cli, pol, sidstr, choice.numeric, &ace->trustee);
		bool ok = true;
		if (all) {
			ok = out->add(",ACL:%s:%d/%d/0x%08x", sidstr, (int)ace->type, (int)ace->flags,
			              ace->access_mask);
		} else if (choice.all_aces) {
			ok = out->add("%s%s:%d/%d/0x%08x", first ? "" : ",", sidstr, (int)ace->type, (int)ace->flags,
			              ace->access_mask);
		} else if (strcasecmp(trustee, sidstr) == 0) {
			ok = out->add("%d/%d/0x%08x", (int)ace->type, (int)ace->flags, ace->access_mask);
		}
		if (!ok)
			return false;
		first = false;
	}
	return true;
}

} // namespace korvi::smbc

struct security_descriptor *sec_desc_parse(void *ctx, struct cli_state *ipc_cli, struct policy_handle *pol,
                                           smbc_bool numeric, const char *str) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return nullptr;
	const char *p = str;
	char *tok = nullptr;
	uint8_t revision = 1;
	struct dom_sid *owner = nullptr;
	struct dom_sid *group = nullptr;
	struct security_acl *dacl = nullptr;
	struct security_descriptor *sd = nullptr;
	bool failed = false;

	while (!failed && korvi::smbc::next_text_token(frame, &p, &tok, "\t,\r\n", &failed)) {
		if (korvi::smbc::prefix_is(tok, "REVISION:")) {
			// The descriptor's revision is one byte: a wider one is refused.
			if (!korvi::narrow_to(strtoul(tok + 9, nullptr, 16), &revision))
				failed = true;
			continue;
		}
		bool owner_tok = korvi::smbc::prefix_is(tok, "OWNER:") || korvi::smbc::prefix_is(tok, "OWNER+:");
		bool group_tok = korvi::smbc::prefix_is(tok, "GROUP:") || korvi::smbc::prefix_is(tok, "GROUP+:");
		if (owner_tok || group_tok) {
			struct dom_sid **target = owner_tok ? &owner : &group;
			if (*target != nullptr) {
				DEBUG(5, ("%s specified more than once!\n", owner_tok ? "OWNER" : "GROUP"));
				failed = true;
				break;
			}
			bool names = tok[5] == '+';
			const char *text = tok + (names ? 7 : 6);
			*target = hpool_zero(frame, struct dom_sid);
			if (*target == nullptr ||
			    !korvi::smbc::text_to_sid(ipc_cli, pol, names ? false : numeric, *target, text)) {
				DEBUG(5, ("Failed to parse %s sid\n", owner_tok ? "owner" : "group"));
				failed = true;
			}
			continue;
		}
		bool acl_plain = korvi::smbc::prefix_is(tok, "ACL:");
		if (acl_plain || korvi::smbc::prefix_is(tok, "ACL+:")) {
			struct security_ace ace;
			// Parsing splits the ACE text, so the token is logged from a copy.
			char *copy = hpool_strdup(frame, tok);
			if (copy == nullptr ||
			    !korvi::smbc::ace_from_text(ipc_cli, pol, &ace, acl_plain ? numeric : false,
			                                copy + (acl_plain ? 4 : 5))) {
				DEBUG(5, ("Failed to parse ACL %s\n", tok));
				failed = true;
				break;
			}
			if (!korvi::smbc::acl_append_ace(&dacl, &ace, frame)) {
				DEBUG(5, ("Failed to add ACL %s\n", tok));
				failed = true;
			}
			continue;
		}
		DEBUG(5, ("Failed to parse security descriptor\n"));
		failed = true;
	}
	if (!failed) {
		size_t sd_size = 0;
		sd = make_sec_desc(ctx, (enum security_descriptor_revision)revision, SEC_DESC_SELF_RELATIVE, owner,
		                   group, nullptr, dacl, &sd_size);
	}
	hpool_free(frame);
	return sd;
}
