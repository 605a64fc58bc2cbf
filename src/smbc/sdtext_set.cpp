// Applying descriptor text to a file on the server in one of six update
// modes: read the file's descriptor, merge or replace its parts, sort the
// DACL into canonical order and write back only the parts that changed.

#include "os/narrow.h"
#include <errno.h>
#include <string.h>

#include <korvi/cli_file.h>
#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/platform_errno.h>
#include <korvi/security.h>
#include <korvi/status.h>

#include "smb/wire_names.h"
#include "smbc/internal.h"
#include "smbc/sdtext_internal.h"

using namespace korvi::smbc;

namespace {

// One call parses the text, reads the file's descriptor through a first handle, edits it in memory
// and writes through a second handle. Two helpers do the entry matching: one matches by trustee
// alone, the other by the whole entry. They change only the descriptor in memory and return an
// errno value, so a refused merge or removal ends the call before the write handle is opened. The
// mode decides which of owner, group and DACL are filled in; a part left null is not sent.
constexpr uint32_t read_control = SEC_STD_READ_CONTROL;
constexpr uint32_t write_dac_and_owner = SEC_STD_WRITE_DAC | SEC_STD_WRITE_OWNER;
constexpr uint32_t share_read_write = korvi::smb::FILE_SHARE_READ | korvi::smb::FILE_SHARE_WRITE;
// FILE_OPEN opens only what already exists, so a missing file is an error and is never created.
constexpr uint32_t open_existing = korvi::smb::FILE_OPEN;

// Both opens, the read and the write share these arguments.
NTSTATUS open_for(struct cli_state *cli, const char *path, uint32_t access, uint16_t *fnum) noexcept
{
	return cli_ntcreate(cli, path, 0, access, 0, share_read_write, open_existing, 0, 0, fnum, nullptr);
}

// Compares the SID alone, so an allow and a deny entry for one trustee count as the same here.
bool same_trustee(const security_ace *a, const security_ace *b) noexcept
{
	return dom_sid_equal(&a->trustee, &b->trustee);
}

// The add mode's checks and overwrites, before anything is appended.
int merge_added(security_acl *file_dacl, const security_acl *text_dacl, int flags) noexcept
{
	// Text that names no DACL asks nothing of the file's entries, so the flags are not checked.
	if (text_dacl == nullptr)
		return 0;
	for (uint32_t i = 0; i < text_dacl->num_aces; i++) {
		const security_ace *want = &text_dacl->aces[i];
		bool found = false;
		for (uint32_t j = 0; file_dacl != nullptr && j < file_dacl->num_aces; j++) {
			if (!same_trustee(&file_dacl->aces[j], want))
				continue;
			// Without the replace flag one trustee already present refuses the whole text. With
			// flags 3, each listed trustee must be present and is overwritten.
			if ((flags & cacl_flag_replace) == 0)
				return EEXIST;
			file_dacl->aces[j] = *want;
			// The scan goes on after a match, so every entry the trustee has in the file is
			// overwritten.
			found = true;
		}
		if (!found && (flags & cacl_flag_existing) != 0)
			return ENOATTR;
	}
	return 0;
}

// Takes out one file entry for each listed one. The whole entry must match, so a listing with a
// different mask fails with ENOATTR.
int remove_listed(security_acl *file_dacl, const security_acl *text_dacl) noexcept
{
	if (text_dacl == nullptr)
		return 0;
	for (uint32_t i = 0; i < text_dacl->num_aces; i++) {
		bool found = false;
		for (uint32_t j = 0; file_dacl != nullptr && j < file_dacl->num_aces; j++) {
			if (!security_ace_equal(&file_dacl->aces[j], &text_dacl->aces[i]))
				continue;
			const size_t next = size_t(j) + 1;
			KORVI_BOUND(next <= file_dacl->num_aces);
			// With 4 entries and a match at j = 1, next is 2 and two entries move down, leaving 3.
			// A match on the last entry moves nothing.
			memmove(&file_dacl->aces[j], &file_dacl->aces[next],
			        (file_dacl->num_aces - next) * sizeof(file_dacl->aces[0]));
			file_dacl->num_aces--;
			found = true;
			// Only the first match goes, so an entry listed twice needs two copies in the file.
			break;
		}
		if (!found)
			return ENOATTR;
	}
	return 0;
}

} // namespace

int cacl_set(SMBCCTX *context, void *ctx, struct cli_state *cli, struct cli_state *ipc_cli, struct policy_handle *pol,
             const char *filename, char *the_acl, int mode, int flags) noexcept
{
	security_descriptor *sd = nullptr;
	if (the_acl != nullptr) {
		// Numeric SIDs unless the name before the first ':' ends in '+'.
		const char *colon = strchr(the_acl, ':');
		// "owner:..." gives true and "owner+:..." gives false. The colon > the_acl test keeps
		// colon[-1] inside the string.
		bool numeric = colon != nullptr && colon > the_acl && colon[-1] != '+';
		const char *text = the_acl;
		if (the_acl[0] == '*')
			text = colon != nullptr ? colon + 1 : the_acl;
		sd = sec_desc_parse(ctx, ipc_cli, pol, numeric, text);
		if (sd == nullptr) {
			errno = EINVAL;
			return -1;
		}
	} else if (mode != cacl_remove_all) {
		errno = EINVAL;
		return -1;
	}

	struct cli_state *targetcli = nullptr;
	char *targetpath = nullptr;
	NTSTATUS status =
	        cli_resolve_path(ctx, "", context->internal->auth_info, cli, filename, &targetcli, &targetpath);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("cacl_set: Could not resolve %s\n", filename));
		errno = ENOENT;
		return -1;
	}

	uint16_t fnum = 0;
	status = open_for(targetcli, targetpath, read_control, &fnum);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("cacl_set failed to open %s: %s\n", targetpath, nt_errstr(status)));
		errno = map_errno_from_nt_status(status);
		return -1;
	}
	security_descriptor *old = nullptr;
	status = cli_query_secdesc(targetcli, fnum, ctx, &old);
	// Closed before the status is looked at, so a failed query leaves no handle open.
	cli_close(targetcli, fnum);
	if (!NT_STATUS_IS_OK(status) || old == nullptr) {
		DEBUG(5, ("cacl_set Failed to query old descriptor of %s: %s\n", targetpath, nt_errstr(status)));
		// A query that succeeds without yielding a descriptor has no status to map, hence EINVAL.
		errno = NT_STATUS_IS_OK(status) ? EINVAL : map_errno_from_nt_status(status);
		return -1;
	}

	// These start null and each mode sets just what it changes: cacl_chown leaves group and dacl
	// null, so the file keeps both.
	const dom_sid *owner = nullptr;
	const dom_sid *group = nullptr;
	security_acl *dacl = nullptr;
	auto revision = old->revision;
	int err = 0;
	switch (mode) {
	case cacl_add:
		err = merge_added(old->dacl, sd->dacl, flags);
		// The err test skips the loop when the merge refused and stops it at the first failed
		// append. Replaced entries are appended too, leaving equal copies for the sort to fold.
		for (uint32_t i = 0; err == 0 && sd->dacl != nullptr && i < sd->dacl->num_aces; i++) {
			if (!acl_append_ace(&old->dacl, &sd->dacl->aces[i], ctx))
				err = ENOMEM;
		}
		// Read only after the loop, because the append is given the address of old->dacl and may
		// change the pointer.
		dacl = old->dacl;
		break;
	case cacl_remove:
		err = remove_listed(old->dacl, sd->dacl);
		dacl = old->dacl;
		break;
	case cacl_remove_all:
		// A file without a DACL has no entry to remove; an empty DACL would
		// instead shut everyone out.
		if (old->dacl == nullptr)
			return 0;
		old->dacl->num_aces = 0;
		dacl = old->dacl;
		break;
	case cacl_set_all:
		owner = sd->owner_sid;
		group = sd->group_sid;
		dacl = sd->dacl;
		revision = sd->revision;
		break;
	case cacl_chown:
		owner = sd->owner_sid;
		break;
	case cacl_chgrp:
		group = sd->group_sid;
		break;
	default:
		err = EINVAL;
		break;
	}
	if (err != 0) {
		errno = err;
		return -1;
	}
	// Must come before the new descriptor is built from dacl. cacl_set_all sorts the text's own
	// list, since the file's is not written there.
	acl_sort_unique(mode == cacl_set_all ? sd->dacl : old->dacl);

	size_t sd_size = 0;
	security_descriptor *newsd =
	        make_sec_desc(ctx, revision, SEC_DESC_SELF_RELATIVE, owner, group, nullptr, dacl, &sd_size);
	if (newsd == nullptr) {
		errno = ENOMEM;
		return -1;
	}
	if (newsd->owner_sid == nullptr && newsd->group_sid == nullptr && newsd->dacl == nullptr) {
		// Nothing to change (the file's revision alone, on a file without
		// a DACL): a set call naming no part is not sent.
		return 0;
	}

	status = open_for(targetcli, targetpath, write_dac_and_owner, &fnum);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("cacl_set failed to open %s: %s\n", targetpath, nt_errstr(status)));
		errno = map_errno_from_nt_status(status);
		return -1;
	}
	int ret = 0;
	status = cli_set_secdesc(targetcli, fnum, newsd);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(5, ("ERROR: secdesc set failed: %s\n", nt_errstr(status)));
		errno = map_errno_from_nt_status(status);
		ret = -1;
	}
	cli_close(targetcli, fnum);
	return ret;
}
