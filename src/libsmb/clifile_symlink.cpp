// Windows symbolic links on SMB1 servers: a file carrying a symbolic-link
// reparse point, set and read with the reparse-point controls through
// NT_TRANSACT IOCTL on a handle opened for the reparse point itself.

#include "libsmb/clifile_internal.h"
#include "smb/wire_names.h"

#include <korvi/security.h>
#include <korvi/gen/ndr_fscc.h>
#include <korvi/charset.h>
#include <korvi/debug.h>
#include <korvi/smb_util.h>

#include <cstring>

using korvi::kloop::nterror_posted;

using namespace korvi::libsmb;

namespace {

constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr uint32_t FSCTL_SET_REPARSE_POINT = 0x000900A4;
constexpr uint32_t FSCTL_GET_REPARSE_POINT = 0x000900A8;
constexpr uint16_t NT_TRANSACT_IOCTL = 2;

// A conversion that also takes the empty string (no bytes to convert).
template <typename Out>
bool convert(HPOOL_CTX *ctx, charset_t from, charset_t to, const void *src, size_t len, Out **out, size_t *out_len)
{
	if (len == 0) {
		*out = reinterpret_cast<Out *>(hpool_zero_size(ctx, 1));
		*out_len = 0;
		return *out != nullptr;
	}
	return convert_string_hpool(ctx, from, to, src, len, out, out_len);
}

} // namespace

/* Symbolic-link reparse buffer (little-endian):
 *   0  reparse tag 0xA000000C       4  reparse data length (bytes after 8)
 *   6  reserved                     8  substitute name offset, length
 *  12  print name offset, length (offsets count from 20)
 *  16  flags                       20  the names in UTF-16LE, no terminators */
bool symlink_reparse_buffer_marshall(const char *substitute, const char *printname, uint32_t flags, HPOOL_CTX *mem_ctx,
                                     uint8_t **pdst, size_t *pdstlen) noexcept
{
	if (substitute == nullptr)
		return false;
	if (printname == nullptr)
		printname = substitute;
	// Temporaries on mem_ctx, freed before returning: this builder runs
	// where no stack frame may be opened.
	uint8_t *sub = nullptr, *print = nullptr;
	size_t sub_len = 0, print_len = 0;
	bool ok = convert(mem_ctx, CHARSET_UNIX, CHARSET_UTF16LE, substitute, strlen(substitute), &sub, &sub_len) &&
	          convert(mem_ctx, CHARSET_UNIX, CHARSET_UTF16LE, printname, strlen(printname), &print, &print_len);
	// Every length of the buffer is a 16-bit field.
	uint8_t *dst = nullptr;
	size_t len = 0;
	uint16_t sub16 = 0, print16 = 0, data16 = 0;
	if (ok && korvi::narrow_to(sub_len, &sub16) && korvi::narrow_to(print_len, &print16) &&
	    korvi::narrow_to(12 + size_t(sub16) + print16, &data16)) {
		len = 20 + size_t(sub16) + print16;
		dst = hpool_array(mem_ctx, uint8_t, len);
	}
	if (dst != nullptr) {
		put_le32(dst + 0, IO_REPARSE_TAG_SYMLINK);
		put_le16(dst + 4, data16);
		put_le16(dst + 6, 0);
		put_le16(dst + 8, 0);
		put_le16(dst + 10, sub16);
		put_le16(dst + 12, sub16);
		put_le16(dst + 14, print16);
		put_le32(dst + 16, flags);
		if (sub_len != 0)
			memcpy(dst + 20, sub, sub_len);
		if (print_len != 0)
			memcpy(dst + 20 + sub_len, print, print_len);
	}
	hpool_free(sub);
	hpool_free(print);
	if (dst == nullptr)
		return false;
	*pdst = dst;
	*pdstlen = len;
	return true;
}

bool symlink_reparse_buffer_parse(const uint8_t *src, size_t srclen, HPOOL_CTX *mem_ctx, char **psubstitute_name,
                                  char **pprint_name, uint32_t *pflags) noexcept
{
	if (srclen < 20) {
		DEBUG(10, ("srclen = %zu, expected >= 20\n", srclen));
		return false;
	}
	uint32_t tag = le32(src);
	if (tag != IO_REPARSE_TAG_SYMLINK) {
		DEBUG(10, ("Got ReparseTag %8.8x, expected %8.8x\n", tag, IO_REPARSE_TAG_SYMLINK));
		return false;
	}
	uint32_t data_len = le16(src + 4);
	if (data_len < 12) {
		DEBUG(10, ("reparse_data_length = %d, expected >= 12\n", int(data_len)));
		return false;
	}
	if (data_len > srclen - 8) {
		DEBUG(10, ("reparse_data_length (%u) too large for src_len (%zu)\n", unsigned(data_len), srclen));
		return false;
	}
	uint32_t bound = data_len - 12;
	uint16_t sub_ofs = le16(src + 8), sub_len = le16(src + 10);
	uint16_t print_ofs = le16(src + 12), print_len = le16(src + 14);
	if (smb_buffer_oob(bound, sub_ofs, sub_len)) {
		DEBUG(10, ("substitute_name (%d/%d) does not fit in reparse_data_length (%d)\n", sub_ofs, sub_len,
		           int(bound)));
		return false;
	}
	if (smb_buffer_oob(bound, print_ofs, print_len)) {
		DEBUG(10, ("print_name (%d/%d) does not fit in reparse_data_length (%d)\n", print_ofs, print_len,
		           int(bound)));
		return false;
	}
	char *sub = nullptr, *print = nullptr;
	size_t converted = 0;
	if (psubstitute_name != nullptr) {
		if (!convert(mem_ctx, CHARSET_UTF16LE, CHARSET_UNIX, src + 20 + sub_ofs, sub_len, &sub, &converted)) {
			DEBUG(10, ("convert_string_hpool for substitute_name failed\n"));
			return false;
		}
	}
	if (pprint_name != nullptr) {
		if (!convert(mem_ctx, CHARSET_UTF16LE, CHARSET_UNIX, src + 20 + print_ofs, print_len, &print,
		             &converted)) {
			DEBUG(10, ("convert_string_hpool for print_name failed\n"));
			hpool_free(sub);
			return false;
		}
	}
	if (psubstitute_name != nullptr)
		*psubstitute_name = sub;
	if (pprint_name != nullptr)
		*pprint_name = print;
	if (pflags != nullptr)
		*pflags = le32(src + 16);
	return true;
}

namespace {

// Four setup words: function code, file number, is-a-file-system-control
// byte 1, flags 0.
void ioctl_setup(uint16_t *setup, uint32_t code, uint16_t fnum)
{
	uint8_t *s = reinterpret_cast<uint8_t *>(setup);
	put_le32(s, code);
	put_le16(s + 4, fnum);
	s[6] = 1;
	s[7] = 0;
}

// Both close the file whatever the step between ended with: the caller
// may have freed the connection by then (cli_slot_watch makes cli null).
struct cli_symlink_state {
	kloop_context *ev;
	cli_state *cli;
	const char *link_path;
	const char *target;
	uint32_t flags;
	uint16_t fnum;
	uint16_t setup[4];
	NTSTATUS set_reparse_status;
};

void cli_symlink_create_done(kloop_req *subreq);
void cli_symlink_set_reparse_done(kloop_req *subreq);
void cli_symlink_delete_on_close_done(kloop_req *subreq);
void cli_symlink_close_done(kloop_req *subreq);

void cli_symlink_create_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_symlink_state);
	NTSTATUS status = cli_ntcreate_recv(subreq, &state->fnum, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	uint8_t *buf = nullptr;
	size_t len = 0;
	if (!symlink_reparse_buffer_marshall(state->target, nullptr, state->flags, state, &buf, &len)) {
		kloop_req_oom(req);
		return;
	}
	ioctl_setup(state->setup, FSCTL_SET_REPARSE_POINT, state->fnum);
	// The marshalled buffer is its 8-byte head and a 16-bit data length.
	KORVI_BOUND(len <= 8 + 0xFFFF);
	subreq = cli_trans_send(state, state->ev, state->cli, 0xA0, nullptr, 0, NT_TRANSACT_IOCTL, 0, state->setup, 4,
	                        0, nullptr, 0, 0, buf, uint32_t(len), 0);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_symlink_set_reparse_done, req);
}

void cli_symlink_set_reparse_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_symlink_state);
	state->set_reparse_status =
	        cli_trans_recv(subreq, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
	hpool_free(subreq);
	if (state->cli == nullptr) {
		// (the file went with it)
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	if (!NT_STATUS_IS_OK(state->set_reparse_status)) {
		// No empty file stays behind a link that could not be made.
		subreq = cli_nt_delete_on_close_send(state, state->ev, state->cli, state->fnum, true);
		if (kloop_req_nomem(subreq, req))
			return;
		kloop_req_set_callback(subreq, cli_symlink_delete_on_close_done, req);
		return;
	}
	subreq = cli_close_send(state, state->ev, state->cli, state->fnum);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_symlink_close_done, req);
}

void cli_symlink_delete_on_close_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_symlink_state);
	(void)cli_nt_delete_on_close_recv(subreq);
	hpool_free(subreq);
	if (state->cli == nullptr) {
		// (the file went with it)
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	subreq = cli_close_send(state, state->ev, state->cli, state->fnum);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_symlink_close_done, req);
}

void cli_symlink_close_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_symlink_state);
	NTSTATUS status = cli_close_recv(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (kloop_req_nterror(req, state->set_reparse_status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_symlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                   const char *link_path, const char *target, uint32_t flags) noexcept
{
	cli_symlink_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_symlink_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->link_path = link_path;
	state->target = target;
	state->flags = flags;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	// The controls go through NT_TRANSACT: an SMB2 handle would be left
	// open behind a request the connection cannot carry.
	if (cli_is_smb2(cli)) {
		return nterror_posted(req, ev, NT_STATUS_NOT_SUPPORTED, __location__);
	}
	if (link_path == nullptr || target == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_INVALID_PARAMETER, __location__);
	}
	kloop_req *subreq =
	        cli_ntcreate_send(state, ev, cli, link_path, 0,
	                          SEC_STD_SYNCHRONIZE | SEC_STD_DELETE | korvi::smb::FILE_WRITE_ATTRIBUTES |
	                                  korvi::smb::FILE_READ_ATTRIBUTES,
	                          FSCC_FILE_ATTRIBUTE_NORMAL, 0, korvi::smb::FILE_CREATE,
	                          korvi::smb::FILE_OPEN_REPARSE_POINT | korvi::smb::FILE_NON_DIRECTORY_FILE |
	                                  korvi::smb::FILE_SYNCHRONOUS_IO_NONALERT,
	                          0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_symlink_create_done, req);
	return req;
}

NTSTATUS cli_symlink_recv(struct kloop_req *req) noexcept
{
	return kloop_req_simple_recv_ntstatus(req);
}

NTSTATUS cli_symlink(struct cli_state *cli, const char *link_path, const char *target, uint32_t flags) noexcept
{
	return cli_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) {
		        return cli_symlink_send(frame, ev, cli, link_path, target, flags);
	        },
	        [](kloop_req *req) { return cli_symlink_recv(req); });
}

namespace {

struct cli_readlink_state {
	kloop_context *ev;
	cli_state *cli;
	uint16_t fnum;
	uint16_t setup[4];
	NTSTATUS get_reparse_status;
	uint8_t *data;
	uint32_t num_data;
};

void cli_readlink_opened(kloop_req *subreq);
void cli_readlink_got_reparse_data(kloop_req *subreq);
void cli_readlink_closed(kloop_req *subreq);

void cli_readlink_opened(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_readlink_state);
	NTSTATUS status = cli_ntcreate_recv(subreq, &state->fnum, nullptr);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	ioctl_setup(state->setup, FSCTL_GET_REPARSE_POINT, state->fnum);
	subreq = cli_trans_send(state, state->ev, state->cli, 0xA0, nullptr, 0, NT_TRANSACT_IOCTL, 0, state->setup, 4,
	                        0, nullptr, 0, 0, nullptr, 0, 16384);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_readlink_got_reparse_data, req);
}

void cli_readlink_got_reparse_data(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_readlink_state);
	state->get_reparse_status = cli_trans_recv(subreq, state, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr,
	                                           &state->data, 20, &state->num_data);
	hpool_free(subreq);
	if (state->cli == nullptr) {
		// (the file went with it)
		kloop_req_nterror(req, NT_STATUS_CONNECTION_DISCONNECTED);
		return;
	}
	subreq = cli_close_send(state, state->ev, state->cli, state->fnum);
	if (kloop_req_nomem(subreq, req))
		return;
	kloop_req_set_callback(subreq, cli_readlink_closed, req);
}

void cli_readlink_closed(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_readlink_state);
	NTSTATUS status = cli_close_recv(subreq);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	if (kloop_req_nterror(req, state->get_reparse_status))
		return;
	kloop_req_done(req);
}

} // namespace

struct kloop_req *cli_readlink_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *fname) noexcept
{
	cli_readlink_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_readlink_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	if (!korvi::libsmb::cli_slot_watch(state, &state->cli))
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	if (cli_is_smb2(cli)) {
		return nterror_posted(req, ev, NT_STATUS_NOT_SUPPORTED, __location__);
	}
	kloop_req *subreq = cli_ntcreate_send(
	        state, ev, cli, fname, 0, korvi::smb::FILE_READ_ATTRIBUTES | korvi::smb::FILE_READ_EA, 0,
	        korvi::smb::FILE_SHARE_ALL, korvi::smb::FILE_OPEN, korvi::smb::FILE_OPEN_REPARSE_POINT, 0);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, cli_readlink_opened, req);
	return req;
}

NTSTATUS cli_readlink_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, char **psubstitute_name, char **pprint_name,
                           uint32_t *pflags) noexcept
{
	auto *state = kloop_req_data(req, struct cli_readlink_state);
	NTSTATUS status;
	if (kloop_req_is_nterror(req, &status))
		return status;
	if (!symlink_reparse_buffer_parse(state->data, state->num_data, mem_ctx, psubstitute_name, pprint_name, pflags))
		return NT_STATUS_INVALID_NETWORK_RESPONSE;
	return NT_STATUS_OK;
}

NTSTATUS cli_readlink(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx, char **psubstitute_name,
                      char **pprint_name, uint32_t *pflags) noexcept
{
	return cli_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_readlink_send(frame, ev, cli, fname); },
	        [&](kloop_req *req) { return cli_readlink_recv(req, mem_ctx, psubstitute_name, pprint_name, pflags); });
}
