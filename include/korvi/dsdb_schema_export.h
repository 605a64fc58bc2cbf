/* Schema description texts in the LDAP schema notation, with the
 * directory's own keywords, and whole-schema files for outside LDAP
 * servers.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_DSDB_SCHEMA_EXPORT_H
#define KORVI_DSDB_SCHEMA_EXPORT_H

#include <korvi/dsdb.h>

KORVI_BEGIN_DECLS

enum dsdb_schema_convert_target {
	SCHEMA_TEXT_OPENLDAP = 0,
	SCHEMA_TEXT_FEDORA_DS = 1,
	SCHEMA_TEXT_SUBSCHEMA = 2
};

/* Every text below is new under mem_ctx, or NULL when memory runs out; none
 * of them changes its arguments. */

/* Pointer arguments may be NULL and flags false: the keyword is left out. */
KORVI_EXPORT char *schema_attribute_description(void *mem_ctx, enum dsdb_schema_convert_target target,
                                                const char *separator, const char *oid, const char *name,
                                                const char *equality, const char *substring, const char *syntax,
                                                bool single_value, bool operational, const uint32_t *range_lower,
                                                const uint32_t *range_upper, const char *property_guid,
                                                const char *property_set_guid, bool indexed,
                                                bool system_only) KORVI_NOEXCEPT;
/* Lists, superclass and GUID may be NULL; a category outside 0-3 writes no
 * kind keyword. */
KORVI_EXPORT char *schema_class_description(void *mem_ctx, enum dsdb_schema_convert_target target,
                                            const char *separator, const char *oid, const char *name,
                                            const char *const *auxillary_classes, const char *subClassOf,
                                            int objectClassCategory, const char *const *must, const char *const *may,
                                            const char *schemaHexGUID) KORVI_NOEXCEPT;
KORVI_EXPORT char *schema_attribute_to_description(void *mem_ctx,
                                                   const struct dsdb_attribute *attribute) KORVI_NOEXCEPT;
KORVI_EXPORT char *schema_attribute_to_extendedInfo(void *mem_ctx,
                                                    const struct dsdb_attribute *attribute) KORVI_NOEXCEPT;
KORVI_EXPORT char *schema_class_to_description(void *mem_ctx, const struct dsdb_class *sclass) KORVI_NOEXCEPT;
KORVI_EXPORT char *schema_class_to_dITContentRule(void *mem_ctx, const struct dsdb_class *sclass,
                                                  const struct dsdb_schema *schema) KORVI_NOEXCEPT;
KORVI_EXPORT char *schema_class_to_extendedInfo(void *mem_ctx, const struct dsdb_class *sclass) KORVI_NOEXCEPT;
/* The database's schema as a file for target_str ("openldap", the default,
 * or "fedora-ds"), under vrx; NULL (logged) for another target, a bad
 * mapping line, no schema, or a class the class tree names but the schema
 * lacks. */
KORVI_EXPORT char *dsdb_convert_schema_to_openldap(struct vrx_context *vrx, const char *target_str,
                                                   const char *mappings) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
