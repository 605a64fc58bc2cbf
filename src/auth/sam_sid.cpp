// The SID of this machine's account database: the domain's on a domain
// controller, the machine's own elsewhere; derived once (from the store,
// an older MACHINE.SID file, or fresh random sub-authorities), recorded in
// the secrets store and cached for the process.
#include <korvi/secrets.h>

#include <korvi/dbwrap.h>
#include <korvi/debug.h>
#include <korvi/param.h>
#include <korvi/param_accessors.h>
#include <korvi/param_kx3.h>
#include <korvi/security.h>
#include <korvi/util_file.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "auth/secrets_internal.h"
#include "auth/seam.h"
#include "hpool/sys_alloc.h"


#undef DBGC_CLASS
#define DBGC_CLASS DBGC_PASSDB
namespace {

struct dom_sid *g_sam_sid = nullptr;

bool is_dc()
{
	int role = lp_server_role();
	return role == 2 || role == 3 || role == 4;
}

char *machine_sid_path(HPOOL_CTX *ctx)
{
	return hpool_asprintf(ctx, "%s/MACHINE.SID", lp_private_dir());
}

// The SID of the older MACHINE.SID file. The file is removed by the caller
// once the SID is stored for good (the transaction it is stored in
// committed): a store that fails, or is rolled back, leaves the file for
// the next call instead of a new random SID.
bool sid_from_file(struct dom_sid *sid)
{
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		return false;
	}
	char *path = machine_sid_path(tmp);
	int n = 0;
	char **lines = path != nullptr ? file_lines_load(path, &n, 0, tmp) : nullptr;
	bool ok = lines != nullptr && n > 0 && lines[0] != nullptr && string_to_sid(sid, lines[0]);
	hpool_free(tmp);
	return ok;
}

// *from_file: the SID came from the MACHINE.SID file, which is to go once
// the SID's stores are committed.
struct dom_sid *pdb_generate_sam_sid(bool *from_file)
{
	*from_file = false;
	struct dom_sid *sid = (struct dom_sid *)korvi::sys_calloc(1, sizeof(struct dom_sid));
	if (sid == nullptr) {
		return nullptr;
	}
	bool dc = is_dc();
	if (dc && secrets_fetch_domain_sid(lp_workgroup(), sid)) {
		return sid;
	}
	if (secrets_fetch_domain_sid(lp_netbios_name(), sid)) {
		if (!dc) {
			return sid;
		}
		if (!secrets_store_domain_sid(lp_workgroup(), sid)) {
			DEBUG(0, ("pdb_generate_sam_sid: Can't store domain SID as a pdc/bdc.\n"));
			free(sid);
			return nullptr;
		}
		return sid;
	}
	if (sid_from_file(sid)) {
		if (!secrets_store_domain_sid(lp_netbios_name(), sid)) {
			DEBUG(0, ("pdb_generate_sam_sid: Failed to store SID from file.\n"));
			free(sid);
			return nullptr;
		}
		*from_file = true;
		if (!dc && !secrets_store_domain_sid(lp_workgroup(), sid)) {
			DEBUG(0, ("pdb_generate_sam_sid: Failed to store domain SID from file.\n"));
			free(sid);
			return nullptr;
		}
		return sid;
	}
	uint8_t r[12];
	korvi::auth::seam::random_bytes(r, sizeof(r));
	memset(sid, 0, sizeof(*sid));
	sid->sid_rev_num = 1;
	sid->id_auth[5] = 5;
	sid->num_auths = 4;
	sid->sub_auths[0] = 21;
	for (int i = 0; i < 3; i++) {
		sid->sub_auths[1 + i] = (uint32_t)r[4 * i] | ((uint32_t)r[4 * i + 1] << 8) |
		                        ((uint32_t)r[4 * i + 2] << 16) | ((uint32_t)r[4 * i + 3] << 24);
	}
	if (!secrets_store_domain_sid(lp_netbios_name(), sid)) {
		DEBUG(0, ("pdb_generate_sam_sid: Failed to store generated machine SID.\n"));
		free(sid);
		return nullptr;
	}
	if (dc && !secrets_store_domain_sid(lp_workgroup(), sid)) {
		DEBUG(0, ("pdb_generate_sam_sid: Failed to store generated domain SID.\n"));
		free(sid);
		return nullptr;
	}
	return sid;
}

} // namespace

namespace korvi::auth {

void sam_sid_changed(const struct dom_sid *stored) noexcept
{
	if (g_sam_sid != nullptr && !dom_sid_equal(g_sam_sid, stored)) {
		reset_global_sam_sid();
	}
}

} // namespace korvi::auth

KORVI_BEGIN_DECLS

KORVI_EXPORT const struct dom_sid *get_global_sam_sid(void) noexcept
{
	if (g_sam_sid != nullptr) {
		return g_sam_sid;
	}
	struct db_context *db = secrets_db_ctx();
	if (db == nullptr) {
		DEBUG(0, ("could not open secrets db\n"));
		return nullptr;
	}
	if (dbwrap_transaction_start(db) != 0) {
		DEBUG(0, ("could not start transaction on secrets db\n"));
		return nullptr;
	}
	bool from_file = false;
	struct dom_sid *sid = pdb_generate_sam_sid(&from_file);
	if (sid == nullptr) {
		dbwrap_transaction_cancel(db);
		DEBUG(0, ("could not generate a machine SID\n"));
		return nullptr;
	}
	if (dbwrap_transaction_commit(db) != 0) {
		DEBUG(0, ("could not commit secrets db\n"));
		free(sid);
		return nullptr;
	}
	if (from_file) {
		HPOOL_CTX *tmp = hpool_new(nullptr);
		char *path = tmp != nullptr ? machine_sid_path(tmp) : nullptr;
		if (path != nullptr) {
			unlink(path);
		}
		hpool_free(tmp);
	}
	free(g_sam_sid);
	g_sam_sid = sid;
	return g_sam_sid;
}

KORVI_EXPORT void reset_global_sam_sid(void) noexcept
{
	free(g_sam_sid);
	g_sam_sid = nullptr;
}

KORVI_EXPORT bool sid_check_is_our_sam(const struct dom_sid *sid) noexcept
{
	const struct dom_sid *ours = get_global_sam_sid();
	return ours != nullptr && sid != nullptr && dom_sid_equal(sid, ours);
}

KORVI_EXPORT bool sid_check_is_in_our_sam(const struct dom_sid *sid) noexcept
{
	if (sid == nullptr) {
		return false;
	}
	struct dom_sid dom = *sid;
	uint32_t rid;
	if (!sid_split_rid(&dom, &rid)) {
		return false;
	}
	return sid_check_is_our_sam(&dom);
}

KORVI_END_DECLS
