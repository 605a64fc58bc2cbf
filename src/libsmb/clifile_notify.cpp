// Change notification and shadow-copy data: two NT_TRANSACT requests on an
// open handle (SMB1).

#include "os/narrow.h"
#include "libsmb/clifile_internal.h"

#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/platform_charcnv.h>
#include <korvi/smb_util.h>
#include <korvi/status.h>

#include <cstring>

using namespace korvi::libsmb;

/* Change records as the reply's parameter block carries them, back to
 * back (little-endian): 0 offset of the next record from this one (0 on the
 * last), 4 action, 8 name length in bytes, 12 the name in UTF-16LE without
 * terminator. */
NTSTATUS korvi::libsmb::parse_notify_changes(HPOOL_CTX *mem_ctx, const uint8_t *params, size_t len, uint16_t flags2,
                                             uint32_t *pnum_changes, struct notify_change **pchanges)
{
	*pnum_changes = 0;
	*pchanges = nullptr;
	size_t count = 0;
	for (size_t ofs = 0; len > 12 && ofs < len - 12;) {
		const uint8_t *p = params + ofs;
		uint32_t next = le32(p);
		uint32_t name_len = le32(p + 8);
		if (name_len > len - ofs - 12)
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		count++;
		// A record whose successor would lie at or past the end of the block
		// is the last: what came before it is still the server's answer.
		if (next == 0 || next >= len - ofs)
			break;
		// A record that points into itself would make the walk go round.
		if (next < 12 + uint64_t(name_len))
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		ofs += next;
	}
	if (count == 0)
		return NT_STATUS_OK;
	// each record took at least twelve bytes of the block in memory
	KORVI_BOUND(count < SIZE_MAX / sizeof(struct notify_change));
	auto *changes = hpool_zero_array(mem_ctx, struct notify_change, count);
	if (changes == nullptr)
		return NT_STATUS_NO_MEMORY;
	size_t ofs = 0;
	for (size_t i = 0; i < count; i++) {
		const uint8_t *p = params + ofs;
		uint32_t name_len = le32(p + 8);
		changes[i].action = le32(p + 4);
		char *name = nullptr;
		if (name_len == 0)
			name = hpool_strdup(changes, "");
		else
			pull_string_hpool(changes, nullptr, flags2, &name, p + 12, name_len,
			                  STR_TERMINATE | STR_UNICODE);
		if (name == nullptr) {
			hpool_free(changes);
			return NT_STATUS_INTERNAL_ERROR;
		}
		changes[i].name = name;
		ofs += le32(p);
	}
	// Every record takes 12 bytes or more of a block whose length is a
	// 32-bit count.
	if (!korvi::narrow_to(count, pnum_changes)) {
		hpool_free(changes);
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	}
	*pchanges = changes;
	return NT_STATUS_OK;
}

namespace {

struct cli_notify_state {
	uint16_t setup[4];
	uint32_t num_changes;
	struct notify_change *changes;
};

void cli_notify_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_notify_state);
	uint16_t flags2 = 0;
	uint8_t *params = nullptr;
	uint32_t num_params = 0;
	NTSTATUS status = cli_trans_recv(subreq, state, &flags2, nullptr, 0, nullptr, &params, 0, &num_params, nullptr,
	                                 0, nullptr);
	hpool_free(subreq);
	if (!NT_STATUS_IS_OK(status)) {
		DEBUG(10, ("cli_trans_recv returned %s\n", nt_errstr(status)));
		kloop_req_nterror(req, status);
		return;
	}
	status = parse_notify_changes(state, params, num_params, flags2, &state->num_changes, &state->changes);
	hpool_free(params);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_notify_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, uint16_t fnum,
                                  uint32_t buffer_size, uint32_t completion_filter, bool recursive) noexcept
{
	cli_notify_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_notify_state);
	if (req == nullptr)
		return nullptr;
	auto *s = reinterpret_cast<uint8_t *>(state->setup);
	put_le32(s, completion_filter);
	put_le16(s + 4, fnum);
	s[6] = recursive ? 1 : 0;
	s[7] = 0;
	// A notification waits for a change as long as it takes: this request
	// alone goes without a reply time-out.
	int saved = cli_set_timeout(cli, 0);
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0xA0, nullptr, 0, 4, 0, state->setup, 4, 0, nullptr, 0,
	                                   buffer_size, nullptr, 0, 0);
	cli_set_timeout(cli, saved);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_notify_done, req);
	return req;
}

NTSTATUS cli_notify_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, uint32_t *pnum_changes,
                         struct notify_change **pchanges) noexcept
{
	auto *state = kloop_req_data(req, struct cli_notify_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	*pnum_changes = state->num_changes;
	*pchanges = hpool_move(mem_ctx, &state->changes);
	return NT_STATUS_OK;
}

NTSTATUS cli_notify(struct cli_state *cli, uint16_t fnum, uint32_t buffer_size, uint32_t completion_filter,
                    bool recursive, HPOOL_CTX *mem_ctx, uint32_t *pnum_changes,
                    struct notify_change **pchanges) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_notify_send(frame, ev, cli, fnum, buffer_size, completion_filter, recursive);
	        },
	        [&](kloop_req *req) { return cli_notify_recv(req, mem_ctx, pnum_changes, pchanges); });
}

/* Shadow-copy reply data: 0 (not read), 4 number of shadow copies, 8 length
 * of the label area, 12 the labels, 50 bytes of UTF-16LE each. */
NTSTATUS korvi::libsmb::parse_shadow_copy_data(HPOOL_CTX *mem_ctx, const uint8_t *data, size_t len, bool get_names,
                                               char ***pnames, int *pnum_names)
{
	if (len < 12)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	uint32_t count = le32(data + 4);
	uint32_t labels_len = le32(data + 8);
	if (!get_names) {
		*pnum_names = int(count);
		return NT_STATUS_OK;
	}
	if (12 + uint64_t(labels_len) > len || 12 + 50 * uint64_t(count) > len)
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	auto **names = hpool_zero_array(mem_ctx, char *, count);
	if (names == nullptr && count != 0)
		return NT_STATUS_NO_MEMORY;
	for (uint32_t i = 0; i < count; i++) {
		size_t converted = 0;
		if (!convert_string_hpool(names, CHARSET_UTF16LE, CHARSET_UNIX, data + 12 + 50 * size_t(i), 50,
		                          &names[i], &converted)) {
			hpool_free(names);
			return NT_STATUS_INVALID_NETWORK_RESPONSE;
		}
	}
	*pnames = names;
	*pnum_names = int(count);
	return NT_STATUS_OK;
}

namespace {

struct cli_shadow_copy_data_state {
	uint16_t setup[4];
	uint8_t *data;
	uint32_t num_data;
	bool get_names;
};

void cli_shadow_copy_data_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_shadow_copy_data_state);
	NTSTATUS status = cli_trans_recv(subreq, state, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, &state->data,
	                                 12, &state->num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_shadow_copy_data_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                            uint16_t fnum, bool get_names) noexcept
{
	cli_shadow_copy_data_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_shadow_copy_data_state);
	if (req == nullptr)
		return nullptr;
	state->get_names = get_names;
	auto *s = reinterpret_cast<uint8_t *>(state->setup);
	put_le32(s, 0x00144064); // FSCTL_GET_SHADOW_COPY_DATA
	put_le16(s + 4, fnum);
	s[6] = 1;
	s[7] = 0;
	kloop_req *subreq = cli_trans_send(state, ev, cli, 0xA0, nullptr, 0, 2, 0, state->setup, 4, 0, nullptr, 0, 0,
	                                   nullptr, 0, get_names ? 0xFFFF : 16);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_shadow_copy_data_done, req);
	return req;
}

NTSTATUS cli_shadow_copy_data_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, char ***pnames, int *pnum_names) noexcept
{
	auto *state = kloop_req_data(req, struct cli_shadow_copy_data_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	return parse_shadow_copy_data(mem_ctx, state->data, state->num_data, state->get_names, pnames, pnum_names);
}

NTSTATUS cli_shadow_copy_data(HPOOL_CTX *mem_ctx, struct cli_state *cli, uint16_t fnum, bool get_names, char ***pnames,
                              int *pnum_names) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_shadow_copy_data_send(frame, ev, cli, fnum, get_names);
	        },
	        [&](kloop_req *req) { return cli_shadow_copy_data_recv(req, mem_ctx, pnames, pnum_names); });
}
