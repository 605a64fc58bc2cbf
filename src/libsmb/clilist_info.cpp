// Path and file information over TRANS2: each query picks a level and a
// least reply size, then reads the reply data at fixed offsets. From SMB
// 2.02 on the blocking forms go to their SMB2 twins.

#include "libsmb/clilist_internal.h"
#include "hpool/hpool_internal.h"

#include <korvi/charset.h>
#include <korvi/cli_file.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_errno.h>
#include <korvi/platform_time.h>
#include <korvi/status.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace korvi::clilist;

namespace {

constexpr uint32_t MAX_RDATA = 65535;

// The reply data of a query, kept on the request until its _recv, with
// what of the connection reads it (known since the negotiate and the tree
// connect): the caller may free the connection before the receipt.
struct qpathinfo_state {
	int server_tz;
	bool legacy_server;
	uint8_t *data;
	uint32_t num_data;
};

void qpathinfo_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct qpathinfo_state);
	NTSTATUS status = cli_qpathinfo_recv(subreq, state, &state->data, &state->num_data);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

kloop_req *qpathinfo_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *fname, uint16_t level,
                          uint32_t min_rdata, const char *type)
{
	qpathinfo_state *state;
	kloop_req *req = _kloop_req_create(mem_ctx, &state, sizeof(qpathinfo_state), type, __location__);
	if (req == nullptr)
		return nullptr;
	state->server_tz = smb1cli_conn_server_time_zone(cli->conn);
	state->legacy_server = cli->legacy_server;
	kloop_req *subreq = cli_qpathinfo_send(state, ev, cli, fname, level, min_rdata, MAX_RDATA);
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, qpathinfo_done, req);
	return req;
}

// True with the state's reply when the request succeeded.
bool qpathinfo_result(kloop_req *req, NTSTATUS *status, qpathinfo_state **pstate)
{
	*pstate = kloop_req_data(req, struct qpathinfo_state);
	return !kloop_req_is_nterror(req, status);
}

struct timespec nt_time_at(const uint8_t *p)
{
	return interpret_long_date(reinterpret_cast<const char *>(p));
}

} // namespace

bool parse_streams_blob(HPOOL_CTX *mem_ctx, const uint8_t *rdata, size_t data_len, unsigned int *pnum_streams,
                        struct stream_struct **pstreams) noexcept
{
	unsigned int num = 0;
	struct stream_struct *streams = nullptr;
	size_t ofs = 0;
	// Entries: 0 next-entry offset, 4 name length N, 8 size, 16 allocation
	// size, 24 the UTF-16LE name (N bytes).
	while (ofs < data_len && data_len - ofs >= 24) {
		auto *grown = hpool_realloc_array(mem_ctx, streams, struct stream_struct, size_t(num) + 1);
		if (grown == nullptr)
			goto fail;
		streams = grown;
		{
			const uint8_t *e = rdata + ofs;
			uint32_t nlen = le32(e + 4);
			streams[num].size = le64(e + 8);
			streams[num].alloc_size = le64(e + 16);
			streams[num].name = nullptr;
			if (nlen > data_len - ofs - 24)
				goto fail;
			// The name with two zero bytes behind it, so that the
			// conversion stops there; counted in size_t, where a
			// length near 4 GiB does not wrap to a tiny buffer.
			uint8_t *vstr = hpool_zero_array(streams, uint8_t, size_t(nlen) + 2);
			if (vstr == nullptr)
				goto fail;
			memcpy(vstr, e + 24, nlen);
			char *name = nullptr;
			size_t size = 0;
			bool ok =
			        convert_string_hpool(streams, CHARSET_UTF16LE, CHARSET_UNIX, vstr, nlen, &name, &size);
			hpool_free(vstr);
			if (!ok)
				goto fail;
			streams[num].name = name;
			num++;
			uint32_t next = le32(e);
			if (next > data_len - ofs)
				goto fail;
			if (next == 0)
				break;
			ofs += next;
		}
	}
	*pnum_streams = num;
	*pstreams = streams;
	return true;
fail:
	hpool_free(streams);
	return false;
}

// ---- level 1: DOS times, 32-bit size ----

struct kloop_req *cli_qpathinfo1_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      const char *fname) noexcept
{
	return qpathinfo_send(mem_ctx, ev, cli, fname, 0x001, 22, "struct cli_qpathinfo1_state");
}

NTSTATUS cli_qpathinfo1_recv(struct kloop_req *req, time_t *change_time, time_t *access_time, time_t *write_time,
                             off_t *size, uint16_t *pattr) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	qpathinfo_state *state;
	if (qpathinfo_result(req, &status, &state)) {
		int tz = state->server_tz;
		// Old servers write the time word first.
		auto date = state->legacy_server ? make_unix_date : make_unix_date2;
		const uint8_t *d = state->data;
		if (change_time != nullptr)
			*change_time = date(d + 0, tz);
		if (access_time != nullptr)
			*access_time = date(d + 4, tz);
		if (write_time != nullptr)
			*write_time = date(d + 8, tz);
		if (size != nullptr)
			*size = off_t(le32(d + 12));
		if (pattr != nullptr)
			*pattr = le16(d + 20);
	}
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_qpathinfo1(struct cli_state *cli, const char *fname, time_t *change_time, time_t *access_time,
                        time_t *write_time, off_t *size, uint16_t *pattr) noexcept
{
	return run_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_qpathinfo1_send(frame, ev, cli, fname); },
	        [&](kloop_req *req, HPOOL_CTX *) {
		        return cli_qpathinfo1_recv(req, change_time, access_time, write_time, size, pattr);
	        });
}

// ---- level 0x107: all information ----

namespace {

void all_info_outputs(const uint8_t *d, struct timespec *create_time, struct timespec *access_time,
                      struct timespec *write_time, struct timespec *change_time, off_t *size, uint16_t *pattr,
                      uint64_t *ino)
{
	if (create_time != nullptr)
		*create_time = nt_time_at(d + 0);
	if (access_time != nullptr)
		*access_time = nt_time_at(d + 8);
	if (write_time != nullptr)
		*write_time = nt_time_at(d + 16);
	if (change_time != nullptr)
		*change_time = nt_time_at(d + 24);
	if (pattr != nullptr)
		*pattr = le16(d + 32);
	if (size != nullptr)
		*size = off_t(le64(d + 48));
	if (ino != nullptr)
		*ino = le32(d + 64);
}

} // namespace

struct kloop_req *cli_qpathinfo2_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                      const char *fname) noexcept
{
	return qpathinfo_send(mem_ctx, ev, cli, fname, 0x107, 68, "struct cli_qpathinfo2_state");
}

NTSTATUS cli_qpathinfo2_recv(struct kloop_req *req, struct timespec *create_time, struct timespec *access_time,
                             struct timespec *write_time, struct timespec *change_time, off_t *size, uint16_t *pattr,
                             uint64_t *ino) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	qpathinfo_state *state;
	if (qpathinfo_result(req, &status, &state))
		all_info_outputs(state->data, create_time, access_time, write_time, change_time, size, pattr, ino);
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_qpathinfo2(struct cli_state *cli, const char *fname, struct timespec *create_time,
                        struct timespec *access_time, struct timespec *write_time, struct timespec *change_time,
                        off_t *size, uint16_t *pattr, uint64_t *ino) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_qpathinfo2(cli, fname, create_time, access_time, write_time, change_time, size, pattr,
		                           ino);
	return run_blocking(
	        cli, [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_qpathinfo2_send(frame, ev, cli, fname); },
	        [&](kloop_req *req, HPOOL_CTX *) {
		        return cli_qpathinfo2_recv(req, create_time, access_time, write_time, change_time, size, pattr,
		                                   ino);
	        });
}

NTSTATUS cli_qfileinfo_basic(struct cli_state *cli, uint16_t fnum, uint16_t *pattr, off_t *size,
                             struct timespec *create_time, struct timespec *access_time, struct timespec *write_time,
                             struct timespec *change_time, uint64_t *ino) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_qfileinfo_basic(cli, fnum, pattr, size, create_time, access_time, write_time,
		                                change_time, ino);
	// The basic query is not understood by these servers.
	if (cli->legacy_server)
		return NT_STATUS_NOT_SUPPORTED;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = cli_qfileinfo(frame, cli, fnum, 0x107, 68, MAX_RDATA, nullptr, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status))
		all_info_outputs(rdata, create_time, access_time, write_time, change_time, size, pattr, ino);
	hpool_free(frame);
	return status;
}

// ---- level 0x101: basic information into a stat_ex ----

struct kloop_req *cli_qpathinfo_basic_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                           const char *name) noexcept
{
	return qpathinfo_send(mem_ctx, ev, cli, name, 0x101, 36, "struct cli_qpathinfo_basic_state");
}

NTSTATUS cli_qpathinfo_basic_recv(struct kloop_req *req, struct stat_ex *sbuf, uint32_t *attributes) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	qpathinfo_state *state;
	if (qpathinfo_result(req, &status, &state)) {
		const uint8_t *d = state->data;
		sbuf->st_ex_btime = nt_time_at(d + 0);
		sbuf->st_ex_atime = nt_time_at(d + 8);
		sbuf->st_ex_mtime = nt_time_at(d + 16);
		sbuf->st_ex_ctime = nt_time_at(d + 24);
		*attributes = le32(d + 32);
	}
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_qpathinfo_basic(struct cli_state *cli, const char *name, struct stat_ex *sbuf,
                             uint32_t *attributes) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_qpathinfo_basic(cli, name, sbuf, attributes);
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_qpathinfo_basic_send(frame, ev, cli, name); },
	        [&](kloop_req *req, HPOOL_CTX *) { return cli_qpathinfo_basic_recv(req, sbuf, attributes); });
}

// ---- level 0x3FE: streams ----

struct kloop_req *cli_qpathinfo_streams_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                             const char *fname) noexcept
{
	return qpathinfo_send(mem_ctx, ev, cli, fname, 0x3FE, 0, "struct cli_qpathinfo_streams_state");
}

NTSTATUS cli_qpathinfo_streams_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, unsigned int *pnum_streams,
                                    struct stream_struct **pstreams) noexcept
{
	NTSTATUS status = NT_STATUS_OK;
	qpathinfo_state *state;
	if (qpathinfo_result(req, &status, &state) &&
	    !parse_streams_blob(mem_ctx, state->data, state->num_data, pnum_streams, pstreams))
		status = NT_STATUS_INVALID_NETWORK_RESPONSE;
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_qpathinfo_streams(struct cli_state *cli, const char *fname, HPOOL_CTX *mem_ctx, unsigned int *pnum_streams,
                               struct stream_struct **pstreams) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_qpathinfo_streams(cli, fname, mem_ctx, pnum_streams, pstreams);
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_qpathinfo_streams_send(frame, ev, cli, fname); },
	        [&](kloop_req *req, HPOOL_CTX *) {
		        return cli_qpathinfo_streams_recv(req, mem_ctx, pnum_streams, pstreams);
	        });
}

// ---- blocking-only queries ----

NTSTATUS cli_qpathinfo_alt_name(struct cli_state *cli, const char *fname, char alt_name[256]) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_qpathinfo_alt_name(cli, fname, alt_name);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = cli_qpathinfo(frame, cli, fname, 0x108, 4, MAX_RDATA, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		uint32_t len = le32(rdata);
		if (len > num_rdata - 4) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		} else {
			charset_t from = smbXcli_conn_use_unicode(cli->conn) ? CHARSET_UTF16LE : CHARSET_DOS;
			char *name = nullptr;
			size_t size = 0;
			if (len != 0 &&
			    !convert_string_hpool(frame, from, CHARSET_UNIX, rdata + 4, len, &name, &size)) {
				status = NT_STATUS_NO_MEMORY;
			} else {
				size_t n = name != nullptr ? std::min<size_t>(strnlen(name, size), 255) : 0;
				if (n != 0)
					memcpy(alt_name, name, n);
				alt_name[n] = '\0';
			}
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_qpathinfo_standard(struct cli_state *cli, const char *fname, uint64_t *allocated, uint64_t *size,
                                uint32_t *nlinks, bool *is_del_pending, bool *is_dir) noexcept
{
	if (is_smb2(cli))
		return NT_STATUS_NOT_IMPLEMENTED;
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	NTSTATUS status = cli_qpathinfo(frame, cli, fname, 0x102, 24, MAX_RDATA, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		if (allocated != nullptr)
			*allocated = le64(rdata);
		if (size != nullptr)
			*size = le64(rdata + 8);
		if (nlinks != nullptr)
			*nlinks = le32(rdata + 16);
		if (is_del_pending != nullptr)
			*is_del_pending = rdata[20] != 0;
		if (is_dir != nullptr)
			*is_dir = rdata[21] != 0;
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_qfilename(struct cli_state *cli, uint16_t fnum, HPOOL_CTX *mem_ctx, char **name) noexcept
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	uint8_t *rdata = nullptr;
	uint32_t num_rdata = 0;
	uint16_t recv_flags2 = 0;
	NTSTATUS status = cli_qfileinfo(frame, cli, fnum, 0x104, 4, MAX_RDATA, &recv_flags2, &rdata, &num_rdata);
	if (NT_STATUS_IS_OK(status)) {
		uint32_t len = le32(rdata);
		if (len > num_rdata - 4) {
			status = NT_STATUS_INVALID_NETWORK_RESPONSE;
		} else {
			char *result = nullptr;
			errno = 0;
			pull_string_hpool(mem_ctx, rdata, recv_flags2, &result, rdata + 4, len, STR_UNICODE);
			if (result == nullptr)
				status = map_nt_error_from_unix(errno != 0 ? errno : ENOMEM);
			else
				*name = result;
		}
	}
	hpool_free(frame);
	return status;
}

NTSTATUS cli_qpathinfo3(struct cli_state *cli, const char *fname, struct timespec *create_time,
                        struct timespec *access_time, struct timespec *write_time, struct timespec *change_time,
                        off_t *size, uint16_t *pattr, uint64_t *ino) noexcept
{
	if (is_smb2(cli))
		return cli_qpathinfo2(cli, fname, create_time, access_time, write_time, change_time, size, pattr, ino);
	if (create_time != nullptr || access_time != nullptr || write_time != nullptr || change_time != nullptr ||
	    pattr != nullptr) {
		struct stat_ex st = {};
		uint32_t attr = 0;
		NTSTATUS status = cli_qpathinfo_basic(cli, fname, &st, &attr);
		if (!NT_STATUS_IS_OK(status))
			return status;
		if (create_time != nullptr)
			*create_time = st.st_ex_btime;
		if (access_time != nullptr)
			*access_time = st.st_ex_atime;
		if (write_time != nullptr)
			*write_time = st.st_ex_mtime;
		if (change_time != nullptr)
			*change_time = st.st_ex_ctime;
		if (pattr != nullptr)
			*pattr = uint16_t(attr & 0xFFFF); // the DOS attributes this form reports
	}
	if (size != nullptr) {
		uint64_t pos = 0;
		NTSTATUS status = cli_qpathinfo_standard(cli, fname, nullptr, &pos, nullptr, nullptr, nullptr);
		if (!NT_STATUS_IS_OK(status))
			return status;
		*size = off_t(pos);
	}
	if (ino != nullptr)
		*ino = 0;
	return NT_STATUS_OK;
}

NTSTATUS cli_setpathinfo_basic(struct cli_state *cli, const char *fname, time_t create_time, time_t access_time,
                               time_t write_time, time_t change_time, uint16_t attr) noexcept
{
	uint8_t data[40] = {};
	put_long_date(reinterpret_cast<char *>(data + 0), create_time);
	put_long_date(reinterpret_cast<char *>(data + 8), access_time);
	put_long_date(reinterpret_cast<char *>(data + 16), write_time);
	put_long_date(reinterpret_cast<char *>(data + 24), change_time);
	// 0 on the wire leaves the attributes alone; "normal" clears them.
	uint32_t wire = attr;
	if (attr == 0xFFFF || attr == 0x0080)
		wire = 0;
	else if (attr == 0)
		wire = 0x0080;
	put_le32(data + 32, wire);
	if (is_smb2(cli)) {
		DATA_BLOB in = data_blob_const(data, sizeof(data));
		return cli_smb2_setpathinfo(cli, fname, 1, 4, &in);
	}
	return cli_setpathinfo(cli, 0x3EC, fname, data, sizeof(data));
}
