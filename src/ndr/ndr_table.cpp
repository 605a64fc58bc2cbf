// The process-wide registry of interface tables and its lookups.
#include "ndr/ndr_gen.h"

#include <korvi/status.h>

#include "hpool/thread_rule.h"

#include <strings.h>

#define NDR_BUILTIN_TABLE(name) KORVI_EXPORT extern const struct ndr_interface_table ndr_table_##name;
#include "ndr/builtin_tables.def"
#undef NDR_BUILTIN_TABLE

namespace {

struct ndr_interface_list *ndr_interfaces = nullptr;
bool ndr_table_initialized = false;
[[maybe_unused]] korvi::registry_guard g_tables_guard;
#define TABLES "the registry of interface tables"

bool guid_equal(const struct GUID *a, const struct GUID *b)
{
	return a->time_low == b->time_low && a->time_mid == b->time_mid &&
	       a->time_hi_and_version == b->time_hi_and_version &&
	       memcmp(a->clock_seq, b->clock_seq, sizeof(a->clock_seq)) == 0 &&
	       memcmp(a->node, b->node, sizeof(a->node)) == 0;
}

} // namespace

NTSTATUS ndr_table_register(const struct ndr_interface_table *table) noexcept
{
	KORVI_REGISTRY_WRITE(g_tables_guard, TABLES);
	for (struct ndr_interface_list *l = ndr_interfaces; l != nullptr; l = l->next) {
		if (guid_equal(&l->table->syntax_id.uuid, &table->syntax_id.uuid)) {
			DEBUG(0, ("Attempt to register interface %s which has the same UUID as already registered "
			          "interface %s\n",
			          table->name, l->table->name));
			return NT_STATUS_OBJECT_NAME_COLLISION;
		}
	}
	struct ndr_interface_list *node = hpool_zero(hpool_autofree_context(), struct ndr_interface_list);
	if (node == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	node->table = table;
	struct ndr_interface_list *head = ndr_interfaces;
	if (head == nullptr) {
		node->prev = node;
	} else {
		node->prev = head->prev;
		head->prev = node;
	}
	node->next = head;
	ndr_interfaces = node;
	return NT_STATUS_OK;
}

NTSTATUS ndr_table_register_builtin_tables(void) noexcept
{
	static const struct ndr_interface_table *const builtin[] = {
#define NDR_BUILTIN_TABLE(name) &ndr_table_##name,
#include "ndr/builtin_tables.def"
#undef NDR_BUILTIN_TABLE
	        nullptr,
	};
	// A table whose UUID is registered already (a caller's copy of it, or
	// the built-ins of an earlier call) keeps the one there and the rest
	// still go in; running out of memory stops at once.
	NTSTATUS first = NT_STATUS_OK;
	for (size_t i = 0; builtin[i] != nullptr; i++) {
		NTSTATUS status = ndr_table_register(builtin[i]);
		if (NT_STATUS_EQUAL(status, NT_STATUS_OBJECT_NAME_COLLISION)) {
			if (NT_STATUS_IS_OK(first)) {
				first = status;
			}
			continue;
		}
		if (NT_STATUS_V(status) >= 0xC0000000u) {
			return status;
		}
	}
	return first;
}

NTSTATUS ndr_table_init(void) noexcept
{
	if (ndr_table_initialized) {
		return NT_STATUS_OK;
	}
	KORVI_REGISTRY_WRITE(g_tables_guard, TABLES);
	// A collision leaves a table of that UUID registered; only a lack of
	// memory leaves built-ins out, and the next call tries them again.
	NTSTATUS status = ndr_table_register_builtin_tables();
	if (NT_STATUS_EQUAL(status, NT_STATUS_NO_MEMORY)) {
		return status;
	}
	ndr_table_initialized = true;
	return NT_STATUS_OK;
}

const struct ndr_interface_list *ndr_table_list(void) noexcept
{
	ndr_table_init();
	KORVI_REGISTRY_READ(g_tables_guard, TABLES);
	return ndr_interfaces;
}

const struct ndr_interface_table *ndr_table_by_name(const char *name) noexcept
{
	for (const struct ndr_interface_list *l = ndr_table_list(); l != nullptr; l = l->next) {
		if (name != nullptr && strcasecmp(l->table->name, name) == 0) {
			return l->table;
		}
	}
	return nullptr;
}

const struct ndr_interface_table *ndr_table_by_uuid(const struct GUID *uuid) noexcept
{
	for (const struct ndr_interface_list *l = ndr_table_list(); l != nullptr; l = l->next) {
		if (guid_equal(&l->table->syntax_id.uuid, uuid)) {
			return l->table;
		}
	}
	return nullptr;
}

const struct ndr_interface_table *ndr_table_by_syntax(const struct ndr_syntax_id *syntax) noexcept
{
	for (const struct ndr_interface_list *l = ndr_table_list(); l != nullptr; l = l->next) {
		if (guid_equal(&l->table->syntax_id.uuid, &syntax->uuid) &&
		    l->table->syntax_id.if_version == syntax->if_version) {
			return l->table;
		}
	}
	return nullptr;
}

static const struct ndr_interface_table *by_uuid_version(const struct GUID *uuid, uint32_t if_version)
{
	for (const struct ndr_interface_list *l = ndr_table_list(); l != nullptr; l = l->next) {
		if (guid_equal(&l->table->syntax_id.uuid, uuid) && l->table->syntax_id.if_version == if_version) {
			return l->table;
		}
	}
	return nullptr;
}

const char *ndr_interface_name(const struct GUID *uuid, uint32_t if_version) noexcept
{
	const struct ndr_interface_table *t = by_uuid_version(uuid, if_version);
	return t ? t->name : "UNKNOWN";
}

uint32_t ndr_interface_num_calls(const struct GUID *uuid, uint32_t if_version) noexcept
{
	const struct ndr_interface_table *t = by_uuid_version(uuid, if_version);
	return t ? t->num_calls : 0xFFFFFFFF;
}
