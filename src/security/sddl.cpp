// SDDL: the text form of security descriptors, decoded strictly (known
// upper-case words only, one ACE type, no unknown section, nothing left
// over) and encoded with two-letter SID codes where possible.
#include <korvi/security.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include "security/security_internal.h"
#include "os/narrow.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_ACLS

namespace {

struct flag_map {
	const char *name;
	uint32_t flag;
};

struct sid_code {
	const char *code;
	const char *sid;
	uint32_t rid;
	// a code the published alias table does not have: read, so that text
	// written before stays readable, but never written
	bool read_only;
};

// The codes follow the published SDDL alias table. Codes of the domain
// (and those of the forest root domain, such as EA, SA and RO) are
// resolved against the one domain SID the caller gives.
constexpr sid_code sid_codes[] = {
        {"WD", "S-1-1-0", 0, false},      {"CO", "S-1-3-0", 0, false},      {"CG", "S-1-3-1", 0, false},
        {"NU", "S-1-5-2", 0, false},      {"IU", "S-1-5-4", 0, false},      {"SU", "S-1-5-6", 0, false},
        {"AN", "S-1-5-7", 0, false},      {"ED", "S-1-5-9", 0, false},      {"PS", "S-1-5-10", 0, false},
        {"AU", "S-1-5-11", 0, false},     {"RC", "S-1-5-12", 0, false},     {"SY", "S-1-5-18", 0, false},
        {"LS", "S-1-5-19", 0, false},     {"NS", "S-1-5-20", 0, false},     {"IS", "S-1-5-32-568", 0, false},
        {"BA", "S-1-5-32-544", 0, false}, {"BU", "S-1-5-32-545", 0, false}, {"BG", "S-1-5-32-546", 0, false},
        {"PU", "S-1-5-32-547", 0, false}, {"AO", "S-1-5-32-548", 0, false}, {"SO", "S-1-5-32-549", 0, false},
        {"PO", "S-1-5-32-550", 0, false}, {"BO", "S-1-5-32-551", 0, false}, {"RE", "S-1-5-32-552", 0, false},
        {"BR", "S-1-5-32-553", 0, true},  {"RU", "S-1-5-32-554", 0, false}, {"RD", "S-1-5-32-555", 0, false},
        {"NO", "S-1-5-32-556", 0, false}, {"IF", "S-1-5-32-557", 0, true},  {"ER", "S-1-5-32-573", 0, false},
        {"LA", nullptr, 500, false},      {"LG", nullptr, 501, false},      {"LK", nullptr, 502, true},
        {"RO", nullptr, 498, false},      {"DA", nullptr, 512, false},      {"DU", nullptr, 513, false},
        {"DG", nullptr, 514, false},      {"DC", nullptr, 515, false},      {"DD", nullptr, 516, false},
        {"CA", nullptr, 517, false},      {"SA", nullptr, 518, false},      {"EA", nullptr, 519, false},
        {"PA", nullptr, 520, false},      {"RS", nullptr, 553, false},
};

// The most ACEs an ACL may hold: the most the marshalled form is read back
// with, so that no text decodes to a descriptor korvi cannot read again.
constexpr size_t max_aces = 2000;

constexpr flag_map ace_types[] = {{"AU", SEC_ACE_TYPE_SYSTEM_AUDIT},
                                  {"AL", SEC_ACE_TYPE_SYSTEM_ALARM},
                                  {"OA", SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT},
                                  {"OD", SEC_ACE_TYPE_ACCESS_DENIED_OBJECT},
                                  {"OU", SEC_ACE_TYPE_SYSTEM_AUDIT_OBJECT},
                                  {"OL", SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT},
                                  {"A", SEC_ACE_TYPE_ACCESS_ALLOWED},
                                  {"D", SEC_ACE_TYPE_ACCESS_DENIED},
                                  {nullptr, 0}};

constexpr flag_map ace_flags[] = {{"OI", SEC_ACE_FLAG_OBJECT_INHERIT},       {"CI", SEC_ACE_FLAG_CONTAINER_INHERIT},
                                  {"NP", SEC_ACE_FLAG_NO_PROPAGATE_INHERIT}, {"IO", SEC_ACE_FLAG_INHERIT_ONLY},
                                  {"ID", SEC_ACE_FLAG_INHERITED_ACE},        {"SA", SEC_ACE_FLAG_SUCCESSFUL_ACCESS},
                                  {"FA", SEC_ACE_FLAG_FAILED_ACCESS},        {nullptr, 0}};

constexpr flag_map ace_access_mask[] = {
        {"RP", 0x10}, {"WP", 0x20},       {"CR", 0x100},      {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},
        {"LO", 0x80}, {"RC", 0x20000},    {"WO", 0x80000},    {"WD", 0x40000},    {"SD", 0x10000},    {"DT", 0x40},
        {"SW", 0x8},  {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {nullptr, 0}};

// The file rights words other tools print, each standing for the whole
// generic mask of files; read, never written: encoding gives such a mask as
// the words above or in hexadecimal.
constexpr flag_map file_access_mask[] = {{"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
                                         {"FX", 0x001200A0}, {nullptr, 0}};

constexpr flag_map acl_flags[] = {{"P", SEC_DESC_DACL_PROTECTED},
                                  {"AR", SEC_DESC_DACL_AUTO_INHERIT_REQ},
                                  {"AI", SEC_DESC_DACL_AUTO_INHERITED},
                                  {nullptr, 0}};

// Appends to *s; on failure the old text is freed and *s becomes NULL, so
// no caller leaves a half-built string behind.
bool append(char **s, const char *a, const char *b)
{
	char *n = hpool_asprintf_append_buffer(*s, "%s%s", a, b);
	if (n == nullptr) {
		hpool_free(*s);
	}
	*s = n;
	return n != nullptr;
}

bool is_upper(char c)
{
	return c >= 'A' && c <= 'Z';
}

// Matches words of the table over the whole field [p, end); a field must
// consist of known words only (decided: anything else is badly formatted,
// so a lower-case or misspelt word can no longer turn into "no flags").
// The length of a..end as a printf precision: a text of more than INT_MAX
// bytes is shown cut, never with a negative precision that prints on to the
// terminator.
int shown_len(const char *a, const char *end)
{
	return (int)std::clamp<ptrdiff_t>(end - a, 0, INT_MAX);
}

bool match_words(const flag_map *map, const char *p, const char *end, uint32_t *out, const flag_map *more = nullptr)
{
	uint32_t v = 0;
	const char *field = p;
	while (p < end) {
		const flag_map *hit = nullptr;
		for (const flag_map *table : {map, more}) {
			for (const flag_map *m = table; hit == nullptr && m != nullptr && m->name != nullptr; m++) {
				size_t l = strlen(m->name);
				if ((size_t)(end - p) >= l && strncmp(p, m->name, l) == 0) {
					hit = m;
				}
			}
		}
		if (hit == nullptr || !is_upper(*p)) {
			DEBUG(1, ("Unknown flag - %.*s in %.*s\n", shown_len(p, end), p, shown_len(field, end), field));
			return false;
		}
		v |= hit->flag;
		p += strlen(hit->name);
	}
	*out = v;
	return true;
}

struct dom_sid *decode_sid(HPOOL_CTX *mem_ctx, const char **sddlp, const char *end, const struct dom_sid *domain_sid)
{
	const char *sddl = *sddlp;
	if (end - sddl >= 2 && strncmp(sddl, "S-", 2) == 0) {
		size_t len = 2 + strspn(sddl + 2, "-0123456789");
		if (sddl + len > end) {
			len = (size_t)(end - sddl);
		}
		// every number is decimal without leading zeros: a reader that
		// took 010 as octal would name another SID than one that took it
		// as ten
		for (size_t i = 2; i + 1 < len; i++) {
			if (sddl[i] == '0' && sddl[i - 1] == '-' && sddl[i + 1] >= '0' && sddl[i + 1] <= '9') {
				DEBUG(1, ("SID %.*s has a number with a leading zero\n", shown_len(sddl, sddl + len), sddl));
				return nullptr;
			}
		}
		// len is at most the text left, end - sddl.
		KORVI_BOUND(len <= PTRDIFF_MAX);
		char *sid_str = hpool_strndup(mem_ctx, sddl, len);
		if (sid_str == nullptr) {
			return nullptr;
		}
		struct dom_sid *sid = dom_sid_parse_hpool(mem_ctx, sid_str);
		hpool_free(sid_str);
		if (sid != nullptr) {
			*sddlp = sddl + len;
		}
		return sid;
	}
	if (end - sddl < 2) {
		DEBUG(1, ("Unknown sddl sid code '%.*s'\n", shown_len(sddl, end), sddl));
		return nullptr;
	}
	for (const auto &c : sid_codes) {
		if (strncmp(c.code, sddl, 2) != 0) {
			continue;
		}
		*sddlp = sddl + 2;
		if (c.sid != nullptr) {
			return dom_sid_parse_hpool(mem_ctx, c.sid);
		}
		if (domain_sid == nullptr) {
			return nullptr;
		}
		return dom_sid_add_rid(mem_ctx, domain_sid, c.rid);
	}
	DEBUG(1, ("Unknown sddl sid code '%2.2s'\n", sddl));
	return nullptr;
}

bool decode_guid(const char *p, const char *end, struct GUID *guid)
{
	if (end < p) {
		return false;
	}
	DATA_BLOB b = {(uint8_t *)p, (size_t)(end - p)};
	return NT_STATUS_IS_OK(GUID_from_data_blob(&b, guid));
}

bool decode_ace(HPOOL_CTX *mem_ctx, struct security_ace *ace, const char *str, const char *end,
                const struct dom_sid *domain_sid)
{
	memset(ace, 0, sizeof(*ace));
	const char *tok[6];
	const char *tok_end[6];
	const char *p = str;
	for (int i = 0; i < 6; i++) {
		tok[i] = p;
		if (i < 5) {
			ptrdiff_t left = end - p;
			if (left < 0) {
				return false;
			}
			const char *semi = (const char *)memchr(p, ';', (size_t)left);
			if (semi == nullptr) {
				return false;
			}
			tok_end[i] = semi;
			p = semi + 1;
		} else {
			tok_end[i] = end;
		}
	}
	// exactly one type word
	bool type_ok = false;
	for (const flag_map *m = ace_types; m->name != nullptr; m++) {
		if ((size_t)(tok_end[0] - tok[0]) == strlen(m->name) &&
		    strncmp(tok[0], m->name, strlen(m->name)) == 0) {
			ace->type = (enum security_ace_type)m->flag;
			type_ok = true;
			break;
		}
	}
	if (!type_ok) {
		const int shown = (int)std::min<size_t>((size_t)(tok_end[0] - tok[0]), INT_MAX);
		DEBUG(1, ("Unknown flag - %.*s in %.*s\n", shown, tok[0], shown, tok[0]));
		return false;
	}
	uint32_t v = 0;
	if (!match_words(ace_flags, tok[1], tok_end[1], &v)) {
		return false;
	}
	// every ACE flag word names a bit of the flags byte
	KORVI_BOUND(v <= UINT8_MAX);
	ace->flags = (uint8_t)v;
	if (tok_end[2] - tok[2] > 2 && strncmp(tok[2], "0x", 2) == 0) {
		const char *h = tok[2] + 2;
		uint64_t mask = 0;
		for (; h < tok_end[2]; h++) {
			int d = (*h >= '0' && *h <= '9')   ? *h - '0'
			        : (*h >= 'a' && *h <= 'f') ? *h - 'a' + 10
			        : (*h >= 'A' && *h <= 'F') ? *h - 'A' + 10
			                                   : -1;
			if (d < 0 || mask > 0xFFFFFFFu) {
				return false;
			}
			mask = (mask << 4) | (uint64_t)d;
		}
		KORVI_BOUND(mask <= UINT32_MAX);
		ace->access_mask = (uint32_t)mask;
	} else if (!match_words(ace_access_mask, tok[2], tok_end[2], &ace->access_mask, file_access_mask)) {
		return false;
	}
	if (tok_end[3] > tok[3]) {
		if (!decode_guid(tok[3], tok_end[3], &ace->object.object.type.type)) {
			return false;
		}
		ace->object.object.flags |= SEC_ACE_OBJECT_TYPE_PRESENT;
	}
	if (tok_end[4] > tok[4]) {
		if (!decode_guid(tok[4], tok_end[4], &ace->object.object.inherited_type.inherited_type)) {
			return false;
		}
		ace->object.object.flags |= SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT;
	}
	const char *s = tok[5];
	struct dom_sid *sid = decode_sid(mem_ctx, &s, tok_end[5], domain_sid);
	if (sid == nullptr) {
		return false;
	}
	ace->trustee = *sid;
	hpool_free(sid);
	// nothing may follow the trustee
	return s == tok_end[5];
}

// The ACL flag word of a NULL ACL (present, but no list: nothing is
// checked); a bit outside the control word.
constexpr uint32_t null_acl_flag = 0x10000;

constexpr flag_map acl_decode_flags[] = {{"P", SEC_DESC_DACL_PROTECTED},
                                         {"AR", SEC_DESC_DACL_AUTO_INHERIT_REQ},
                                         {"AI", SEC_DESC_DACL_AUTO_INHERITED},
                                         {"NO_ACCESS_CONTROL", null_acl_flag},
                                         {nullptr, 0}};

// An ACL section into *out; a NULL ACL (allowed for the DACL only) leaves
// *out NULL.
bool decode_acl(struct security_descriptor *sd, const char **sddlp, uint32_t *flags, const struct dom_sid *domain_sid,
                bool null_allowed, struct security_acl **out)
{
	const char *sddl = *sddlp;
	*out = nullptr;
	*flags = 0;
	size_t flag_len = strcspn(sddl, "(");
	// the flag words end where the ACEs or the next section begin
	const char *fend = sddl;
	while (fend < sddl + flag_len && !(is_upper(fend[0]) && fend[1] == ':')) {
		fend++;
	}
	if (!match_words(acl_decode_flags, sddl, fend, flags)) {
		return false;
	}
	sddl = fend;
	if (*flags & null_acl_flag) {
		*flags &= ~null_acl_flag;
		// a NULL ACL has no entries to list
		if (!null_allowed || *sddl == '(') {
			DEBUG(1, ("NO_ACCESS_CONTROL where no NULL ACL can stand\n"));
			return false;
		}
		*sddlp = sddl;
		return true;
	}
	auto *acl = hpool_zero(sd, struct security_acl);
	if (acl == nullptr) {
		return false;
	}
	acl->revision = SECURITY_ACL_REVISION_ADS;
	// one allocation for all ACEs of the list, not one per ACE
	size_t count = 0;
	for (const char *q = sddl; *q == '('; count++) {
		const char *close = strchr(q, ')');
		if (close == nullptr) {
			hpool_free(acl);
			return false;
		}
		q = close + 1;
	}
	if (count > max_aces) {
		DEBUG(1, ("SDDL ACL of %zu ACEs, more than %zu\n", count, max_aces));
		hpool_free(acl);
		return false;
	}
	if (count > 0) {
		acl->aces = hpool_zero_array(acl, struct security_ace, count);
		if (acl->aces == nullptr) {
			hpool_free(acl);
			return false;
		}
	}
	while (*sddl == '(') {
		const char *close = strchr(sddl, ')');
		if (!decode_ace(acl, &acl->aces[acl->num_aces], sddl + 1, close, domain_sid)) {
			hpool_free(acl);
			return false;
		}
		acl->num_aces++;
		sddl = close + 1;
	}
	*sddlp = sddl;
	*out = acl;
	return true;
}

// Words of the table for value; strict: a bit no word expresses fails
bool flags_to_words(HPOOL_CTX *mem_ctx, const flag_map *map, uint32_t value, bool strict, char **out,
                    bool *nomem = nullptr)
{
	bool dummy = false;
	bool &oom = nomem ? *nomem : dummy;
	oom = false;
	char *s = hpool_strdup(mem_ctx, "");
	if (s == nullptr) {
		oom = true;
		return false;
	}
	for (const flag_map *m = map; m->name != nullptr; m++) {
		if (m->flag == value) {
			hpool_free(s);
			*out = hpool_strdup(mem_ctx, m->name);
			oom = *out == nullptr;
			return !oom;
		}
	}
	for (const flag_map *m = map; m->name != nullptr; m++) {
		if (value & m->flag) {
			if (!append(&s, m->name, "")) {
				oom = true;
				return false;
			}
			value &= ~m->flag;
		}
	}
	if (strict && value != 0) {
		hpool_free(s);
		return false;
	}
	*out = s;
	return true;
}

char *encode_sid(HPOOL_CTX *mem_ctx, const struct dom_sid *sid, const struct dom_sid *domain_sid)
{
	char buf[DOM_SID_STR_BUFLEN];
	dom_sid_string_buf(sid, buf, sizeof(buf));
	for (const auto &c : sid_codes) {
		if (c.sid != nullptr && !c.read_only && strcmp(c.sid, buf) == 0) {
			return hpool_strdup(mem_ctx, c.code);
		}
	}
	uint32_t rid = 0;
	// a code stands for the domain and one RID: a longer SID of the domain
	// written as one would read back as another principal
	if (domain_sid != nullptr && sid->num_auths == domain_sid->num_auths + 1 &&
	    dom_sid_in_domain(domain_sid, sid) && sid_peek_rid(sid, &rid)) {
		for (const auto &c : sid_codes) {
			if (c.sid == nullptr && !c.read_only && c.rid == rid) {
				return hpool_strdup(mem_ctx, c.code);
			}
		}
	}
	return hpool_strdup(mem_ctx, buf);
}

char *encode_ace(HPOOL_CTX *mem_ctx, const struct security_ace *ace, const struct dom_sid *domain_sid)
{
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		DEBUG(0, ("hpool_new failed\n"));
		return nullptr;
	}
	char *s_flags = nullptr, *s_mask = nullptr;
	const char *s_object = "", *s_iobject = "";
	char *s_trustee = nullptr, *result = nullptr;
	// a type is one value, not bits: a type without its own word (allowed
	// compound, the callback types) is refused, never written as another
	// type or as words that join to one
	const char *type_word = nullptr;
	for (const flag_map *m = ace_types; m->name != nullptr; m++) {
		if (m->flag == (uint32_t)ace->type) {
			type_word = m->name;
			break;
		}
	}
	if (type_word == nullptr) {
		DEBUG(1, ("SDDL has no word for ACE type %u\n", (unsigned)ace->type));
		hpool_free(tmp);
		return nullptr;
	}
	if (!flags_to_words(tmp, ace_flags, ace->flags, true, &s_flags)) {
		hpool_free(tmp);
		return nullptr;
	}
	bool nomem = false;
	if (!flags_to_words(tmp, ace_access_mask, ace->access_mask, true, &s_mask, &nomem)) {
		s_mask = nomem ? nullptr : hpool_asprintf(tmp, "0x%08x", ace->access_mask);
	}
	struct GUID_txt_buf gbuf_o, gbuf_i;
	if (ace_type_is_object(ace->type)) {
		if (ace->object.object.flags & SEC_ACE_OBJECT_TYPE_PRESENT) {
			s_object = GUID_buf_string(&ace->object.object.type.type, &gbuf_o);
		}
		if (ace->object.object.flags & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT) {
			s_iobject = GUID_buf_string(&ace->object.object.inherited_type.inherited_type, &gbuf_i);
		}
	}
	s_trustee = encode_sid(tmp, &ace->trustee, domain_sid);
	if (s_mask != nullptr && s_object != nullptr && s_iobject != nullptr && s_trustee != nullptr) {
		result = hpool_asprintf(mem_ctx, "%s;%s;%s;%s;%s;%s", type_word, s_flags, s_mask, s_object, s_iobject,
		                        s_trustee);
	}
	hpool_free(tmp);
	return result;
}

// The ACEs are encoded first and joined in one allocation: appending each to
// a growing string would copy the text so far once per ACE.
char *encode_acl(HPOOL_CTX *mem_ctx, const struct security_acl *acl, uint32_t flags, const struct dom_sid *domain_sid)
{
	char *sddl = nullptr;
	if (!flags_to_words(mem_ctx, acl_flags, flags, false, &sddl)) {
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char **aces = tmp != nullptr ? hpool_array(tmp, char *, acl->num_aces) : nullptr;
	if (aces == nullptr) {
		hpool_free(tmp);
		hpool_free(sddl);
		return nullptr;
	}
	// The joined text and its terminator.
	size_t total = strlen(sddl) + 1;
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		aces[i] = encode_ace(tmp, &acl->aces[i], domain_sid);
		if (aces[i] == nullptr) {
			hpool_free(tmp);
			hpool_free(sddl);
			return nullptr;
		}
		if (__builtin_add_overflow(total, strlen(aces[i]) + 2, &total)) {
			hpool_free(tmp);
			hpool_free(sddl);
			return nullptr;
		}
	}
	size_t at = strlen(sddl);
	char *joined = static_cast<char *>(_hpool_realloc(mem_ctx, sddl, total, "char"));
	if (joined == nullptr) {
		hpool_free(tmp);
		hpool_free(sddl);
		return nullptr;
	}
	for (uint32_t i = 0; i < ace_count(acl); i++) {
		size_t n = strlen(aces[i]);
		joined[at++] = '(';
		memcpy(joined + at, aces[i], n);
		at += n;
		joined[at++] = ')';
	}
	joined[at] = '\0';
	hpool_free(tmp);
	return joined;
}

// Each section may stand once; a repeated or broken one fails the whole
// descriptor. seen marks a section that stood, whatever it left in *slot
// (a NULL DACL leaves nothing).
template <typename T, typename Decode>
bool decode_once(T **slot, bool *seen, Decode decode)
{
	if (*seen) {
		return false;
	}
	*seen = true;
	return decode(slot);
}

} // namespace

struct security_descriptor *sddl_decode(HPOOL_CTX *mem_ctx, const char *sddl, const struct dom_sid *domain_sid) noexcept
{
	if (sddl == nullptr) {
		return nullptr;
	}
	struct security_descriptor *sd = hpool_zero(mem_ctx, struct security_descriptor);
	if (sd == nullptr) {
		return nullptr;
	}
	sd->revision = SECURITY_DESCRIPTOR_REVISION_1;
	sd->type = SEC_DESC_SELF_RELATIVE;
	const char *end = sddl + strlen(sddl);
	bool seen_owner = false, seen_group = false, seen_dacl = false, seen_sacl = false;
	while (*sddl != '\0') {
		uint32_t flags = 0;
		char c = sddl[0];
		if (sddl[1] != ':') {
			goto failed;
		}
		sddl += 2;
		switch (c) {
		case 'D':
			if (!decode_once(&sd->dacl, &seen_dacl, [&](struct security_acl **acl) {
				    return decode_acl(sd, &sddl, &flags, domain_sid, true, acl);
			    })) {
				goto failed;
			}
			// the ACL flag words name control bits below 0x2000
			KORVI_BOUND(flags <= 0x7FFF);
			sd->type |= (uint16_t)(flags | SEC_DESC_DACL_PRESENT);
			break;
		case 'S':
			if (!decode_once(&sd->sacl, &seen_sacl, [&](struct security_acl **acl) {
				    return decode_acl(sd, &sddl, &flags, domain_sid, false, acl);
			    })) {
				goto failed;
			}
			KORVI_BOUND(flags <= 0x7FFF);
			sd->type |= (uint16_t)((flags << 1) | SEC_DESC_SACL_PRESENT);
			break;
		case 'O':
			if (!decode_once(&sd->owner_sid, &seen_owner, [&](struct dom_sid **sid) {
				    *sid = decode_sid(sd, &sddl, end, domain_sid);
				    return *sid != nullptr;
			    })) {
				goto failed;
			}
			break;
		case 'G':
			if (!decode_once(&sd->group_sid, &seen_group, [&](struct dom_sid **sid) {
				    *sid = decode_sid(sd, &sddl, end, domain_sid);
				    return *sid != nullptr;
			    })) {
				goto failed;
			}
			break;
		default:
			// decided: an unknown section is an error, not something to skip
			goto failed;
		}
	}
	return sd;

failed:
	DEBUG(2, ("Badly formatted SDDL '%s'\n", sddl));
	hpool_free(sd);
	return nullptr;
}

char *sddl_encode(HPOOL_CTX *mem_ctx, const struct security_descriptor *sd, const struct dom_sid *domain_sid) noexcept
{
	if (sd == nullptr) {
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr) {
		return nullptr;
	}
	char *sddl = hpool_strdup(mem_ctx, "");
	if (sddl == nullptr) {
		hpool_free(tmp);
		return nullptr;
	}
	bool ok = true;
	auto add = [&](const char *prefix, char *part) {
		if (part == nullptr) {
			ok = false;
			return;
		}
		ok = append(&sddl, prefix, part);
	};
	if (sd->owner_sid != nullptr) {
		add("O:", encode_sid(tmp, sd->owner_sid, domain_sid));
	}
	if (ok && sd->group_sid != nullptr) {
		add("G:", encode_sid(tmp, sd->group_sid, domain_sid));
	}
	if (ok && (sd->type & SEC_DESC_DACL_PRESENT) && sd->dacl != nullptr) {
		add("D:", encode_acl(tmp, sd->dacl, sd->type, domain_sid));
	} else if (ok && (sd->type & SEC_DESC_DACL_PRESENT)) {
		// a NULL DACL lets everyone in; left out, the text would read
		// back as a descriptor without one
		char *words = nullptr;
		if (!flags_to_words(tmp, acl_flags, sd->type, false, &words)) {
			ok = false;
		} else {
			add("D:", hpool_asprintf(tmp, "%sNO_ACCESS_CONTROL", words));
		}
	}
	if (ok && (sd->type & SEC_DESC_SACL_PRESENT) && sd->sacl != nullptr) {
		add("S:", encode_acl(tmp, sd->sacl, sd->type >> 1, domain_sid));
	}
	hpool_free(tmp);
	if (!ok) {
		hpool_free(sddl);
		return nullptr;
	}
	return sddl;
}
