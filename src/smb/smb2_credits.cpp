// SMB2 credit accounting: what a request is charged and the message ids it
// takes, what a reply grants, and what a failed submit gives back.
//
// The connection holds cur_credits (credits the server has granted and no
// request has used) and mid (the next message id never handed out). A
// request charged n credits takes the ids mid .. mid + n - 1 and n credits;
// each reply's credit field adds what the server grants. Ids are handed
// out in order and never twice, so a late reply to a freed request
// (tombstones) can never be taken for a new request's.

#include "smb/internal.h"

#include <korvi/debug.h>

#include "os/assert.h"
#include "os/narrow.h"

using namespace korvi::smb;

namespace {

// With large MTU one credit for every 64 KiB a request sends or may get
// back; up to 65536, more than a window ever holds: a request near 4 GiB
// is refused for want of credits, where a 16-bit charge would wrap to 0 and
// hand its message id out again.
uint32_t charge_of(const smbXcli_req_state *state, bool large_mtu)
{
	uint32_t biggest =
	        state->smb2.dyn_len > state->smb2.max_dyn_len ? state->smb2.dyn_len : state->smb2.max_dyn_len;
	uint32_t charge = 1;
	if (large_mtu)
		charge = (biggest < 1 ? 0 : biggest - 1) / 65536 + 1;
	if (state->smb2.credit_charge > charge)
		charge = state->smb2.credit_charge;
	return charge;
}

} // namespace

NTSTATUS korvi::smb::smb2_credits_charge(smbXcli_conn *conn, smbXcli_req_state *state)
{
	if (conn->smb2.mid == UINT64_MAX)
		return NT_STATUS_CONNECTION_ABORTED;
	bool large_mtu = (conn->smb2.server.capabilities & SMB2_CAP_LARGE_MTU) != 0;
	uint32_t charge = charge_of(state, large_mtu);
	uint64_t avail = conn->smb2.cur_credits;
	if (UINT64_MAX - conn->smb2.mid < avail)
		avail = UINT64_MAX - conn->smb2.mid;
	if (avail < charge)
		return NT_STATUS_INTERNAL_ERROR;
	// Asks for what brings the balance up to max_credits, and one more
	// while at or below it.
	uint16_t credits = 0;
	if (conn->smb2.max_credits >= conn->smb2.cur_credits) {
		uint32_t want = uint32_t(conn->smb2.max_credits - conn->smb2.cur_credits) + 1;
		// cur_credits >= charge >= 1 (checked above), so the one more
		// still fits the field.
		KORVI_BOUND(want <= UINT16_MAX);
		credits = uint16_t(want);
	}
	uint64_t mid = conn->smb2.mid;
	// The request takes the next `charge` ids of the window its credits
	// open, none handed out before, and with large MTU one credit for
	// every 64 KiB it sends or may get back.
	KORVI_ASSERT(charge >= 1 && charge <= conn->smb2.cur_credits && charge <= UINT64_MAX - mid);
	KORVI_ASSERT(!large_mtu || uint64_t(charge) * 65536 >= state->smb2.dyn_len);
	KORVI_ASSERT(!large_mtu || uint64_t(charge) * 65536 >= state->smb2.max_dyn_len);
	KORVI_ASSERT(pending_by_smb2_mid(conn, mid) == nullptr);
	conn->smb2.mid += charge;
	uint16_t cur = conn->smb2.cur_credits;
	KORVI_BOUND(charge <= cur);
	conn->smb2.cur_credits = uint16_t(cur - charge);
	uint8_t *hdr = state->smb2.hdr;
	if (large_mtu)
		put_le16(hdr + SMB2_HDR_CREDIT_CHARGE, uint16_t(charge));
	put_le16(hdr + SMB2_HDR_CREDIT, credits);
	put_le64(hdr + SMB2_HDR_MESSAGE_ID, mid);
	state->smb2.cancel_flags = 0;
	state->smb2.cancel_mid = mid;
	state->smb2.cancel_aid = 0;
	state->smb2.charge = uint16_t(charge);
	return NT_STATUS_OK;
}

korvi::smb::smb2_credit_mark korvi::smb::smb2_credits_mark(const smbXcli_conn *conn)
{
	return {conn->smb2.mid, conn->smb2.cur_credits};
}

void korvi::smb::smb2_credits_give_back(smbXcli_conn *conn, smb2_credit_mark mark)
{
	// Nothing but charging ran since the mark: ids only went forward and
	// credits only down.
	KORVI_ASSERT(conn->smb2.mid >= mark.mid && conn->smb2.cur_credits <= mark.credits);
	conn->smb2.mid = mark.mid;
	conn->smb2.cur_credits = mark.credits;
}

bool korvi::smb::smb2_credits_grant(smbXcli_conn *conn, uint16_t granted)
{
	uint16_t sum = 0;
	if (!korvi::narrow_to(uint32_t(conn->smb2.cur_credits) + granted, &sum)) {
		// The one place a caller learns why the connection ended.
		DEBUG(1, ("smb2: server %s granted %u credits on top of the %u held, past the 65535 a connection can "
		          "hold: connection dropped as an invalid response\n",
		          conn->remote_name != nullptr ? conn->remote_name : "", unsigned(granted),
		          unsigned(conn->smb2.cur_credits)));
		return false;
	}
	conn->smb2.cur_credits = sum;
	return true;
}
