// Schema description texts in the LDAP schema notation (with the
// directory's own keywords), and whole-schema files for outside LDAP
// servers, with a small mapping language that renames OIDs and names and
// leaves definitions out.

#include <algorithm>
#include <cctype>
#include <climits>
#include <initializer_list>
#include <string_view>
#include <cstring>
#include <strings.h>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/dsdb_schema_export.h>
#include <korvi/dsdb_schema_load.h>
#include <korvi/gen/ndr_misc.h>
#include <korvi/hpool.h>

#include "os/narrow.h"

#include "dsdb/schema_internal.h"
#include "os/enum_range.h"

namespace {

struct oid_map {
	const char *old_oid;
	const char *new_oid;
};

struct attr_map {
	const char *old_attr;
	const char *new_attr;
};

// Appends to *s, or frees it and leaves NULL once an append fails.
void append(char **s, const char *fmt, ...) KORVI_PRINTF(2, 3);
void append(char **s, const char *fmt, ...)
{
	if (*s == nullptr)
		return;
	va_list ap;
	va_start(ap, fmt);
	char *n = hpool_vasprintf_append_buffer(*s, fmt, ap);
	va_end(ap);
	if (n == nullptr)
		hpool_free(*s);
	*s = n;
}

void append_list(char **s, enum dsdb_schema_convert_target target, const char *sep, const char *const *list)
{
	for (size_t i = 0; list[i] != nullptr; i++) {
		append(s, "%s ", list[i]);
		if (list[i + 1] == nullptr)
			break;
		if (target == SCHEMA_TEXT_OPENLDAP && (i + 1) % 5 == 0)
			append(s, "$%s ", sep);
		else
			append(s, "$ ");
	}
}

// The GUID as 32 upper-case hex digits of its wire form.
char *guid_hex(void *mem_ctx, const struct GUID *guid)
{
	return GUID_hexstring((HPOOL_CTX *)mem_ctx, guid);
}

bool any(const char *const *l)
{
	return l != nullptr && l[0] != nullptr;
}

// Whether a class's list of the kind (MAY or MUST), with those of its
// auxiliary classes when asked, has any entry: the list builders give NULL
// both for an empty list and for exhausted memory.
bool has_entries(const struct dsdb_schema *schema, const struct dsdb_class *c, enum dsdb_attr_list_query query,
                 bool with_aux, korvi::dsdb::visited_classes *visited, int depth)
{
	if (c == nullptr || depth > 64)
		return false;
	if (visited != nullptr) {
		if (visited->contains(c))
			return false;
		// Without memory the answer cannot be known: "has entries" makes the
		// caller report the exhausted memory rather than an empty list.
		if (!visited->add(nullptr, c))
			return true;
	}
	if (query == ATTR_LIST_ALL_MAY ? any(c->mayContain) || any(c->systemMayContain)
	                               : any(c->mustContain) || any(c->systemMustContain))
		return true;
	if (!with_aux)
		return false;
	for (const char *const *aux : {c->systemAuxiliaryClass, c->auxiliaryClass})
		for (size_t i = 0; aux != nullptr && aux[i] != nullptr; i++)
			if (has_entries(schema, dsdb_class_by_lDAPDisplayName(schema, aux[i]), query, true, visited,
			                depth + 1))
				return true;
	return false;
}

// A class's own list of the kind under mem_ctx, the empty list when it has
// none; NULL when memory runs out.
const char **class_list(void *mem_ctx, const struct dsdb_class *c, enum dsdb_attr_list_query query)
{
	const char **l = dsdb_attribute_list(mem_ctx, c, query);
	if (l == nullptr && !has_entries(nullptr, c, query, false, nullptr, 0))
		l = hpool_zero_array(mem_ctx, const char *, 1);
	return l;
}

// As class_list over the class and its auxiliary classes, sorted.
const char **full_list(void *mem_ctx, const struct dsdb_schema *schema, const struct dsdb_class *c,
                       enum dsdb_attr_list_query query)
{
	struct vrx_val v = {(uint8_t *)c->lDAPDisplayName, 0};
	if (!korvi::narrow_to(strlen(c->lDAPDisplayName), &v.length))
		return nullptr;
	struct vrx_message_element el = {0, "objectClass", 1, &v};
	const char **l = dsdb_full_attribute_list(mem_ctx, schema, &el, query);
	korvi::dsdb::visited_classes visited;
	if (l == nullptr && !has_entries(schema, c, query, true, &visited, 0))
		l = hpool_zero_array(mem_ctx, const char *, 1);
	return l;
}

const char **list_concat(void *mem_ctx, const char **a, const char *const *b)
{
	if (b == nullptr)
		return a;
	return merge_attr_list(mem_ctx, a, b);
}

bool in_list(const char *const *list, const char *name)
{
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
		if (strcasecmp(list[i], name) == 0)
			return true;
	return false;
}

const char *map_oid(const struct oid_map *m, const char *oid)
{
	for (size_t i = 0; m != nullptr && m[i].old_oid != nullptr; i++)
		if (strcasecmp(m[i].old_oid, oid) == 0)
			return m[i].new_oid;
	return oid;
}

const char *map_name(const struct attr_map *m, const char *name)
{
	for (size_t i = 0; m != nullptr && m[i].old_attr != nullptr; i++)
		if (strcasecmp(m[i].old_attr, name) == 0)
			return m[i].new_attr;
	return name;
}

char *trimmed(void *mem_ctx, const char *p, size_t n)
{
	std::string_view v(p, n);
	const size_t first = v.find_first_not_of(' ');
	if (first == std::string_view::npos)
		return hpool_strndup(mem_ctx, p, 0);
	v.remove_prefix(first);
	v.remove_suffix(v.size() - 1 - v.find_last_not_of(' '));
	return hpool_strndup(mem_ctx, v.data(), v.size());
}

template <typename T>
bool grow(void *mem_ctx, T **array, size_t *n)
{
	T *g = hpool_realloc_array(mem_ctx, *array, T, *n + 2);
	if (g == nullptr)
		return false;
	memset(&g[*n + 1], 0, sizeof(T));
	*array = g;
	(*n)++;
	return true;
}

struct mappings {
	struct oid_map *oids = nullptr;
	size_t n_oids = 0;
	struct attr_map *names = nullptr;
	size_t n_names = 0;
	const char **skip = nullptr;
	size_t n_skip = 0;
};

// Reads the mapping text; false for a bad line or exhausted memory.
bool read_mappings(void *mem_ctx, const char *text, struct mappings *m)
{
	m->oids = hpool_zero_array(mem_ctx, struct oid_map, 1);
	m->names = hpool_zero_array(mem_ctx, struct attr_map, 1);
	m->skip = hpool_zero_array(mem_ctx, const char *, 1);
	if (m->oids == nullptr || m->names == nullptr || m->skip == nullptr)
		return false;
	const char *p = text != nullptr ? text : "";
	const char *nl;
	while ((nl = strchr(p, '\n')) != nullptr) {
		const char *line = p;
		size_t len = (size_t)(nl - p);
		p = nl + 1;
		if (len == 0 || line[0] == '#')
			continue;
		size_t key_len = 0; // up to the first colon, or the whole line
		while (key_len < len && line[key_len] != ':')
			key_len++;
		const bool colon = key_len < len;
		if (isdigit((unsigned char)line[0])) {
			if (!colon) {
				DEBUG(0, ("schema mapping file line has OID but no OID to map to: %.*s\n",
				          (int)std::min<size_t>(len, INT_MAX), line));
				return false;
			}
			if (!grow(mem_ctx, &m->oids, &m->n_oids))
				return false;
			struct oid_map *e = &m->oids[m->n_oids - 1];
			e->old_oid = trimmed(m->oids, line, key_len);
			e->new_oid = trimmed(m->oids, line + key_len + 1, len - key_len - 1);
			if (e->old_oid == nullptr || e->new_oid == nullptr)
				return false;
		} else if (colon) {
			if (!grow(mem_ctx, &m->names, &m->n_names))
				return false;
			struct attr_map *e = &m->names[m->n_names - 1];
			e->old_attr = trimmed(m->names, line, key_len);
			e->new_attr = trimmed(m->names, line + key_len + 1, len - key_len - 1);
			if (e->old_attr == nullptr || e->new_attr == nullptr)
				return false;
		} else {
			if (!grow(mem_ctx, &m->skip, &m->n_skip))
				return false;
			m->skip[m->n_skip - 1] = trimmed(m->skip, line, len);
			if (m->skip[m->n_skip - 1] == nullptr)
				return false;
		}
	}
	return true;
}

// The entries of list after name mapping, in a new list under mem_ctx.
const char **mapped_list(void *mem_ctx, const char **list, const struct attr_map *names)
{
	if (list == nullptr)
		return nullptr;
	for (size_t i = 0; list[i] != nullptr; i++)
		list[i] = map_name(names, list[i]);
	(void)mem_ctx;
	return list;
}

bool print_schema_recursive(char **out, const struct dsdb_schema *schema, const char *name,
                            enum dsdb_schema_convert_target target, const struct mappings *m, void *tmp)
{
	// The class tree arrives by replication: walked with an explicit stack
	// of classes still to write, so that no depth can exhaust the C stack,
	// and each class once, so that a loop ends.
	struct pending {
		const char *name;
	};
	size_t cap = 16, n = 0;
	auto *stack = hpool_array(tmp, struct pending, cap);
	KORVI_BOUND(schema->num_classes < UINT32_MAX); // each class is held in memory
	auto **done = hpool_zero_array(tmp, const struct dsdb_class *, schema->num_classes + 1);
	size_t n_done = 0;
	if (stack == nullptr || done == nullptr)
		return false;
	stack[n++].name = name;
	while (n > 0) {
		const char *cname = stack[--n].name;
		const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName(schema, cname);
		if (c == nullptr) {
			DEBUG(0, ("Cannot find class %s in schema\n", cname));
			return false;
		}
		bool seen = false;
		for (size_t i = 0; i < n_done && !seen; i++)
			seen = done[i] == c;
		if (seen || n_done >= schema->num_classes)
			continue;
		done[n_done++] = c;
		if (!in_list(m->skip, c->lDAPDisplayName)) {
			const char **may = full_list(tmp, schema, c, ATTR_LIST_ALL_MAY);
			const char **must = full_list(tmp, schema, c, ATTR_LIST_ALL_MUST);
			if (may == nullptr || must == nullptr)
				return false;
			const char *oid = map_oid(m->oids, c->governsID_oid);
			const char *mname = map_name(m->names, c->lDAPDisplayName);
			const char *sup = c->subClassOf != nullptr ? map_name(m->names, c->subClassOf) : nullptr;
			char *text = schema_class_description(
			        tmp, target, "\n  ", oid, mname, nullptr, sup, (int)c->objectClassCategory,
			        must[0] != nullptr ? mapped_list(tmp, must, m->names) : nullptr,
			        may[0] != nullptr ? mapped_list(tmp, may, m->names) : nullptr, nullptr);
			if (text == nullptr) {
				DEBUG(0, ("failed to generate schema description for %s\n", mname));
				return false;
			}
			append(out, target == SCHEMA_TEXT_OPENLDAP ? "objectclass %s\n\n" : "objectClasses: %s\n",
			       text);
			if (*out == nullptr)
				return false;
		}
		// Subclasses in list order: pushed in reverse so the first comes
		// off the stack first.
		size_t first = n;
		for (const struct dsdb_class *s = schema->classes; s != nullptr; s = s->next) {
			if (s->subClassOf == nullptr || strcasecmp(s->subClassOf, c->lDAPDisplayName) != 0 ||
			    strcasecmp(s->lDAPDisplayName, c->lDAPDisplayName) == 0)
				continue;
			if (n == cap) {
				// cap entries are already in memory.
				KORVI_BOUND(cap <= PTRDIFF_MAX / sizeof(struct pending));
				const size_t grown = cap * 2;
				auto *g = hpool_realloc_array(tmp, stack, struct pending, grown);
				if (g == nullptr)
					return false;
				stack = g;
				cap = grown;
			}
			stack[n++].name = s->lDAPDisplayName;
		}
		for (size_t i = first, j = n; i + 1 < j; i++, j--) {
			struct pending t = stack[i];
			stack[i] = stack[j - 1];
			stack[j - 1] = t;
		}
	}
	return true;
}

} // namespace

extern "C" {

KORVI_EXPORT char *schema_attribute_description(void *mem_ctx, enum dsdb_schema_convert_target target,
                                                const char *separator, const char *oid, const char *name,
                                                const char *equality, const char *substring, const char *syntax,
                                                bool single_value, bool operational, const uint32_t *range_lower,
                                                const uint32_t *range_upper, const char *property_guid,
                                                const char *property_set_guid, bool indexed, bool system_only) noexcept
{
	(void)target;
	const char *s = separator != nullptr ? separator : "";
	char *out = hpool_asprintf(mem_ctx, "(%s%s%s", s, oid != nullptr ? oid : "", s);
	append(&out, "NAME '%s'%s", name != nullptr ? name : "", s);
	if (equality != nullptr)
		append(&out, "EQUALITY %s%s", equality, s);
	if (substring != nullptr)
		append(&out, "SUBSTR %s%s", substring, s);
	if (syntax != nullptr)
		append(&out, "SYNTAX %s%s", syntax, s);
	if (single_value)
		append(&out, "SINGLE-VALUE%s", s);
	if (operational)
		append(&out, "NO-USER-MODIFICATION%s", s);
	if (range_lower != nullptr)
		append(&out, "RANGE-LOWER '%u'%s", *range_lower, s);
	if (range_upper != nullptr)
		append(&out, "RANGE-UPPER '%u'%s", *range_upper, s);
	if (property_guid != nullptr)
		append(&out, "PROPERTY-GUID '%s'%s", property_guid, s);
	if (property_set_guid != nullptr)
		append(&out, "PROPERTY-SET-GUID '%s'%s", property_set_guid, s);
	if (indexed)
		append(&out, "INDEXED%s", s);
	if (system_only)
		append(&out, "SYSTEM-ONLY%s", s);
	append(&out, ")");
	return out;
}

KORVI_EXPORT char *schema_class_description(void *mem_ctx, enum dsdb_schema_convert_target target,
                                            const char *separator, const char *oid, const char *name,
                                            const char *const *auxillary_classes, const char *subClassOf,
                                            int objectClassCategory, const char *const *must, const char *const *may,
                                            const char *schemaHexGUID) noexcept
{
	if (!korvi::enum_in(target, SCHEMA_TEXT_OPENLDAP, SCHEMA_TEXT_SUBSCHEMA)) {
		return nullptr;
	}
	const char *s = separator != nullptr ? separator : "";
	char *out = hpool_asprintf(mem_ctx, "(%s%s%s", s, oid != nullptr ? oid : "", s);
	append(&out, "NAME '%s'%s", name != nullptr ? name : "", s);
	if (auxillary_classes != nullptr) {
		append(&out, "AUX ( ");
		append_list(&out, target, s, auxillary_classes);
		append(&out, ")%s", s);
	}
	if (subClassOf != nullptr && (name == nullptr || strcasecmp(subClassOf, name) != 0))
		append(&out, "SUP %s%s", subClassOf, s);
	switch (objectClassCategory) {
	case 0:
	case 1:
		append(&out, "STRUCTURAL%s", s);
		break;
	case 2:
		append(&out, "ABSTRACT%s", s);
		break;
	case 3:
		append(&out, "AUXILIARY%s", s);
		break;
	default:
		break;
	}
	const char *open = target == SCHEMA_TEXT_SUBSCHEMA ? "" : " ";
	if (must != nullptr) {
		append(&out, "MUST (%s", open);
		append_list(&out, target, s, must);
		append(&out, ")%s", s);
	}
	if (may != nullptr) {
		append(&out, "MAY (%s", open);
		append_list(&out, target, s, may);
		append(&out, ")%s", s);
	}
	if (schemaHexGUID != nullptr)
		append(&out, "CLASS-GUID '%s'%s", schemaHexGUID, s);
	append(&out, ")");
	return out;
}

KORVI_EXPORT char *schema_attribute_to_description(void *mem_ctx, const struct dsdb_attribute *attribute) noexcept
{
	if (attribute == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	char *syntax = nullptr;
	if (attribute->syntax != nullptr && attribute->syntax->ldap_oid != nullptr) {
		syntax = hpool_asprintf(tmp, "'%s'", attribute->syntax->ldap_oid);
		if (syntax == nullptr) {
			hpool_free(tmp);
			return nullptr;
		}
	}
	char *out = schema_attribute_description(mem_ctx, SCHEMA_TEXT_SUBSCHEMA, " ", attribute->attributeID_oid,
	                                         attribute->lDAPDisplayName, nullptr, nullptr, syntax,
	                                         attribute->isSingleValued, attribute->systemOnly, nullptr, nullptr,
	                                         nullptr, nullptr, false, false);
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT char *schema_attribute_to_extendedInfo(void *mem_ctx, const struct dsdb_attribute *attribute) noexcept
{
	if (attribute == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	char *guid = guid_hex(tmp, &attribute->schemaIDGUID);
	char *set_guid = guid_hex(tmp, &attribute->attributeSecurityGUID);
	char *out = nullptr;
	if (guid != nullptr && set_guid != nullptr)
		out = schema_attribute_description(mem_ctx, SCHEMA_TEXT_SUBSCHEMA, " ", attribute->attributeID_oid,
		                                   attribute->lDAPDisplayName, nullptr, nullptr, nullptr, false, false,
		                                   attribute->rangeLower, attribute->rangeUpper, guid, set_guid,
		                                   (attribute->searchFlags & 0x1) != 0, attribute->systemOnly);
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT char *schema_class_to_description(void *mem_ctx, const struct dsdb_class *sclass) noexcept
{
	if (sclass == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	const char **must = class_list(tmp, sclass, ATTR_LIST_ALL_MUST);
	const char **may = class_list(tmp, sclass, ATTR_LIST_ALL_MAY);
	char *out = nullptr;
	if (must != nullptr && may != nullptr)
		out = schema_class_description(mem_ctx, SCHEMA_TEXT_SUBSCHEMA, " ", sclass->governsID_oid,
		                               sclass->lDAPDisplayName, nullptr, sclass->subClassOf,
		                               (int)sclass->objectClassCategory, must[0] != nullptr ? must : nullptr,
		                               may[0] != nullptr ? may : nullptr, nullptr);
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT char *schema_class_to_dITContentRule(void *mem_ctx, const struct dsdb_class *sclass,
                                                  const struct dsdb_schema *schema) noexcept
{
	if (sclass == nullptr || schema == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	const char **aux = hpool_zero_array(tmp, const char *, 1);
	aux = aux != nullptr ? list_concat(tmp, aux, sclass->systemAuxiliaryClass) : nullptr;
	aux = aux != nullptr ? list_concat(tmp, aux, sclass->auxiliaryClass) : nullptr;
	const char **must = hpool_zero_array(tmp, const char *, 1);
	const char **may = hpool_zero_array(tmp, const char *, 1);
	for (size_t i = 0; aux != nullptr && must != nullptr && may != nullptr && aux[i] != nullptr; i++) {
		const struct dsdb_class *c = dsdb_class_by_lDAPDisplayName(schema, aux[i]);
		if (c == nullptr)
			continue;
		const char **m = class_list(tmp, c, ATTR_LIST_ALL_MUST);
		const char **y = class_list(tmp, c, ATTR_LIST_ALL_MAY);
		must = m != nullptr ? list_concat(tmp, must, m) : nullptr;
		may = y != nullptr && must != nullptr ? list_concat(tmp, may, y) : nullptr;
	}
	char *out = nullptr;
	if (aux != nullptr && must != nullptr && may != nullptr)
		out = schema_class_description(mem_ctx, SCHEMA_TEXT_SUBSCHEMA, " ", sclass->governsID_oid,
		                               sclass->lDAPDisplayName, aux[0] != nullptr ? aux : nullptr, nullptr, -1,
		                               must[0] != nullptr ? must : nullptr, may[0] != nullptr ? may : nullptr,
		                               nullptr);
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT char *schema_class_to_extendedInfo(void *mem_ctx, const struct dsdb_class *sclass) noexcept
{
	if (sclass == nullptr)
		return nullptr;
	HPOOL_CTX *tmp = hpool_new(mem_ctx);
	if (tmp == nullptr)
		return nullptr;
	char *guid = guid_hex(tmp, &sclass->schemaIDGUID);
	char *out = guid != nullptr ? schema_class_description(mem_ctx, SCHEMA_TEXT_SUBSCHEMA, " ",
	                                                       sclass->governsID_oid, sclass->lDAPDisplayName, nullptr,
	                                                       nullptr, -1, nullptr, nullptr, guid)
	                            : nullptr;
	hpool_free(tmp);
	return out;
}

KORVI_EXPORT char *dsdb_convert_schema_to_openldap(struct vrx_context *vrx, const char *target_str,
                                                   const char *mappings) noexcept
{
	if (vrx == nullptr)
		return nullptr;
	enum dsdb_schema_convert_target target;
	if (target_str == nullptr || strcasecmp(target_str, "openldap") == 0) {
		target = SCHEMA_TEXT_OPENLDAP;
	} else if (strcasecmp(target_str, "fedora-ds") == 0) {
		target = SCHEMA_TEXT_FEDORA_DS;
	} else {
		DEBUG(0, ("Invalid target type for schema conversion %s\n", target_str));
		return nullptr;
	}
	HPOOL_CTX *tmp = hpool_new(vrx);
	if (tmp == nullptr)
		return nullptr;
	struct mappings m;
	if (!read_mappings(tmp, mappings, &m)) {
		hpool_free(tmp);
		return nullptr;
	}
	struct dsdb_schema *schema = dsdb_get_schema(vrx, tmp);
	if (schema == nullptr) {
		DEBUG(0, ("No schema on vrx to convert!\n"));
		hpool_free(tmp);
		return nullptr;
	}
	char *out = hpool_strdup(tmp, target == SCHEMA_TEXT_FEDORA_DS ? "dn: cn=schema\n" : "");
	for (const struct dsdb_attribute *a = schema->attributes; a != nullptr && out != nullptr; a = a->next) {
		if (in_list(m.skip, a->lDAPDisplayName))
			continue;
		const char *oid = map_oid(m.oids, a->attributeID_oid);
		const char *syntax = a->attributeSyntax_oid;
		const char *equality = nullptr, *substring = nullptr;
		if (a->syntax != nullptr) {
			syntax = map_oid(m.oids, a->syntax->ldap_oid);
			equality = a->syntax->equality;
			substring = a->syntax->substring;
		}
		const char *name = map_name(m.names, a->lDAPDisplayName);
		char *text = schema_attribute_description(tmp, target, "\n  ", oid, name, equality, substring, syntax,
		                                          a->isSingleValued, false, nullptr, nullptr, nullptr, nullptr,
		                                          false, false);
		if (text == nullptr) {
			DEBUG(0, ("failed to generate attribute description for %s\n", name));
			hpool_free(tmp);
			return nullptr;
		}
		append(&out, target == SCHEMA_TEXT_OPENLDAP ? "attributetype %s\n\n" : "attributeTypes: %s\n", text);
	}
	if (out == nullptr || !print_schema_recursive(&out, schema, "top", target, &m, tmp)) {
		hpool_free(tmp);
		return nullptr;
	}
	out = hpool_steal(vrx, out);
	hpool_free(tmp);
	return out;
}

} // extern "C"
