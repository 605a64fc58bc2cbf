// Security descriptors, ACLs, ACEs and access masks printed for people on
// standard output.
#include "security/security_internal.h"

#include <korvi/security.h>

#include <korvi/hpool.h>

#include <cstdio>

namespace {

const char *const desc_type_names[16] = {
        "SEC_DESC_OWNER_DEFAULTED",       "SEC_DESC_GROUP_DEFAULTED",     "SEC_DESC_DACL_PRESENT",
        "SEC_DESC_DACL_DEFAULTED",        "SEC_DESC_SACL_PRESENT",        "SEC_DESC_SACL_DEFAULTED",
        "SEC_DESC_DACL_TRUSTED",          "SEC_DESC_SERVER_SECURITY",     "SEC_DESC_DACL_AUTO_INHERIT_REQ",
        "SEC_DESC_SACL_AUTO_INHERIT_REQ", "SEC_DESC_DACL_AUTO_INHERITED", "SEC_DESC_SACL_AUTO_INHERITED",
        "SEC_DESC_DACL_PROTECTED",        "SEC_DESC_SACL_PROTECTED",      "SEC_DESC_RM_CONTROL_VALID",
        "SEC_DESC_SELF_RELATIVE",
};

void print_sid_line(const char *fmt, const struct dom_sid *sid)
{
	char buf[DOM_SID_STR_BUFLEN];
	dom_sid_string_buf(sid, buf, sizeof(buf));
	printf(fmt, buf);
}

} // namespace

char *get_sec_mask_str(HPOOL_CTX *ctx, uint32_t type) noexcept
{
	static const struct {
		uint32_t bit;
		const char *text;
	} words[] = {
	        {0x10000000, "Generic all access "},     {0x20000000, "Generic execute access"},
	        {0x40000000, "Generic write access "},   {0x80000000, "Generic read access "},
	        {0x02000000, "MAXIMUM_ALLOWED_ACCESS "}, {0x01000000, "SYSTEM_SECURITY_ACCESS "},
	        {0x00100000, "SYNCHRONIZE_ACCESS "},     {0x00080000, "WRITE_OWNER_ACCESS "},
	        {0x00040000, "WRITE_DAC_ACCESS "},       {0x00020000, "READ_CONTROL_ACCESS "},
	        {0x00010000, "DELETE_ACCESS "},
	};
	char *typestr = hpool_strdup(ctx, "");
	if (typestr == nullptr) {
		return nullptr;
	}
	for (const auto &w : words) {
		if (type & w.bit) {
			char *n = hpool_asprintf_append(typestr, "%s", w.text);
			if (n == nullptr) {
				hpool_free(typestr);
				return nullptr;
			}
			typestr = n;
		}
	}
	printf("\t\tSpecific bits: 0x%lx\n", (unsigned long)(type & SEC_MASK_SPECIFIC));
	return typestr;
}

void display_sec_access(uint32_t *info) noexcept
{
	if (info == nullptr) {
		return;
	}
	HPOOL_CTX *tmp = hpool_new(nullptr);
	char *mask_str = tmp ? get_sec_mask_str(tmp, *info) : nullptr;
	printf("\t\tPermissions: 0x%x: %s\n", *info, mask_str ? mask_str : "");
	hpool_free(tmp);
}

void display_sec_ace_flags(uint8_t flags) noexcept
{
	if (flags & SEC_ACE_FLAG_OBJECT_INHERIT)
		printf("SEC_ACE_FLAG_OBJECT_INHERIT ");
	if (flags & SEC_ACE_FLAG_CONTAINER_INHERIT)
		printf(" SEC_ACE_FLAG_CONTAINER_INHERIT ");
	if (flags & SEC_ACE_FLAG_NO_PROPAGATE_INHERIT)
		printf("SEC_ACE_FLAG_NO_PROPAGATE_INHERIT ");
	if (flags & SEC_ACE_FLAG_INHERIT_ONLY)
		printf("SEC_ACE_FLAG_INHERIT_ONLY ");
	if (flags & SEC_ACE_FLAG_INHERITED_ACE)
		printf("SEC_ACE_FLAG_INHERITED_ACE ");
	if (flags & SEC_ACE_FLAG_SUCCESSFUL_ACCESS)
		printf("SEC_ACE_FLAG_SUCCESSFUL_ACCESS ");
	if (flags & SEC_ACE_FLAG_FAILED_ACCESS)
		printf("SEC_ACE_FLAG_FAILED_ACCESS ");
	printf("\n");
}

void display_sec_ace(struct security_ace *ace) noexcept
{
	if (ace == nullptr) {
		return;
	}
	static const char *const type_names[] = {
	        "ACCESS ALLOWED",
	        "ACCESS DENIED",
	        "SYSTEM AUDIT",
	        "SYSTEM ALARM",
	        "SEC_ACE_TYPE_ALLOWED_COMPOUND",
	        "SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT",
	        "SEC_ACE_TYPE_ACCESS_DENIED_OBJECT",
	        "SEC_ACE_TYPE_SYSTEM_AUDIT_OBJECT",
	        "SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT",
	};
	printf("\tACE\n\t\ttype: ");
	unsigned t = (unsigned)ace->type;
	printf("%s", t < sizeof(type_names) / sizeof(type_names[0]) ? type_names[t] : "????");
	printf(" (%d) flags: 0x%02x ", (int)ace->type, ace->flags);
	display_sec_ace_flags(ace->flags);
	display_sec_access(&ace->access_mask);
	print_sid_line("\t\tSID: %s\n\n", &ace->trustee);
	if (!ace_type_is_object(ace->type)) {
		return;
	}
	struct GUID_txt_buf buf;
	if (ace->object.object.flags & SEC_ACE_OBJECT_TYPE_PRESENT) {
		printf("Object type: SEC_ACE_OBJECT_TYPE_PRESENT\n");
		printf("Object GUID: %s\n", GUID_buf_string(&ace->object.object.type.type, &buf));
	}
	if (ace->object.object.flags & SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT) {
		printf("Object type: SEC_ACE_INHERITED_OBJECT_TYPE_PRESENT\n");
		printf("Object GUID: %s\n", GUID_buf_string(&ace->object.object.inherited_type.inherited_type, &buf));
	}
}

void display_sec_acl(struct security_acl *sec_acl) noexcept
{
	if (sec_acl == nullptr) {
		return;
	}
	printf("\tACL\tNum ACEs:\t%u\trevision:\t%x\n", sec_acl->num_aces, (unsigned)sec_acl->revision);
	printf("\t---\n");
	// An ACL whose size was never computed (built ACE by ACE, not yet
	// pushed) shows its header only.
	if (sec_acl->size == 0 || sec_acl->num_aces == 0 || sec_acl->aces == nullptr) {
		return;
	}
	for (uint32_t i = 0; i < ace_count(sec_acl); i++) {
		display_sec_ace(&sec_acl->aces[i]);
	}
}

void display_acl_type(uint16_t type) noexcept
{
	printf("type: 0x%04x: ", type);
	for (int i = 0; i < 16; i++) {
		if (type & (1u << i)) {
			printf("%s ", desc_type_names[i]);
		}
	}
	printf("\n");
}

void display_sec_desc(struct security_descriptor *sec) noexcept
{
	if (sec == nullptr) {
		printf("NULL\n");
		return;
	}
	printf("revision: %d\n", (int)sec->revision);
	display_acl_type(sec->type);
	if (sec->sacl != nullptr) {
		printf("SACL\n");
		display_sec_acl(sec->sacl);
	}
	if (sec->dacl != nullptr) {
		printf("DACL\n");
		display_sec_acl(sec->dacl);
	}
	if (sec->owner_sid != nullptr) {
		print_sid_line("\tOwner SID:\t%s\n", sec->owner_sid);
	}
	if (sec->group_sid != nullptr) {
		print_sid_line("\tGroup SID:\t%s\n", sec->group_sid);
	}
}
