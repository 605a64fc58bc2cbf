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

// The SID of the older MACHINE.SID file, and the file's path (on ctx) for
// its removal: the file goes only once its SID is stored, so that a store
// that fails leaves it for the next call instead of a new random SID.
bool sid_from_file(HPOOL_CTX *ctx, struct dom_sid *sid, char **path)
{
	*path = hpool_asprintf(ctx, "%s/MACHINE.SID", lp_private_dir());
	int n = 0;
	char **lines = *path != nullptr ? file_lines_load(*path, &n, 0, ctx) : nullptr;
	return lines != nullptr && n > 0 && lines[0] != nullptr && string_to_sid(sid, lines[0]);
}

struct dom_sid *pdb_generate_sam_sid()
{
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
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr) {
		free(sid);
		return nullptr;
	}
	char *path = nullptr;
	if (sid_from_file(tmp, sid, &path)) {
		bool stored = secrets_store_domain_sid(lp_netbios_name(), sid);
		if (stored) {
			unlink(path);
		}
		hpool_free(tmp);
		if (!stored) {
			DEBUG(0, ("pdb_generate_sam_sid: Failed to store SID from file.\n"));
			free(sid);
			return nullptr;
		}
		if (!dc && !secrets_store_domain_sid(lp_workgroup(), sid)) {
			DEBUG(0, ("pdb_generate_sam_sid: Failed to store domain SID from file.\n"));
			free(sid);
			return nullptr;
		}
		return sid;
	}
	hpool_free(tmp);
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
	struct dom_sid *sid = pdb_generate_sam_sid();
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
