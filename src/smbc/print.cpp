// Print jobs: a print job is a file written to a printer share, printing a
// file copies it into one through the two contexts' slots, and the queue is
// listed and trimmed through the LANMAN remote API of the connection.
#include "smbc/dir_internal.h"
#include "smbc/internal.h"

#include <korvi/cli_rap.h>
#include <korvi/debug.h>
#include <korvi/libsmb.h>
#include <korvi/platform_errno.h>
#include <korvi/smbc.h>
#include <korvi/status.h>

#include "hpool/hpool_internal.h"
#include "os/narrow.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>

using namespace korvi::smbc;

namespace {

constexpr size_t copy_chunk = 4096;

// The LANMAN status that says the queue holds no such job.
constexpr int NERR_JOB_NOT_FOUND = 2151;

int fail(int err)
{
	errno = err;
	return -1;
}

// The errno of a LANMAN status word; EINVAL where the status has none.
int errno_of_rap_status(int status)
{
	int err = map_errno_from_nt_status(werror_to_ntstatus(W_ERROR(uint32_t(status))));
	return err != 0 ? err : EINVAL;
}

// The server record for a print queue URL; null with errno set.
SMBCSRV *print_server(HPOOL_CTX *frame, SMBCCTX *context, const char *fname)
{
	path_target t;
	if (!parse_target(frame, context, fname, &t))
		return nullptr;
	return SMBC_server(frame, context, true, t.server, t.port, t.share, &t.workgroup, &t.user, &t.password);
}

// Hands each job of the connection layer's listing to the application in
// the library's own record.
struct job_listing {
	smbc_list_print_job_fn fn;
};

void deliver_job(struct rap_print_job *job, void *state)
{
	struct print_job_info info = {};
	info.id = job->id;
	info.priority = job->priority;
	info.size = job->size;
	static_assert(sizeof(info.user) == sizeof(job->user) && sizeof(info.name) == sizeof(job->name));
	memcpy(info.user, job->user, sizeof(info.user));
	memcpy(info.name, job->name, sizeof(info.name));
	info.t = job->t;
	static_cast<job_listing *>(state)->fn(&info);
}

} // namespace

SMBCFILE *SMBC_open_print_job_ctx(SMBCCTX *context, const char *fname) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr) {
		errno = ENOMEM;
		return nullptr;
	}
	DEBUG(4, ("SMBC_open_print_job_ctx(%s)\n", url_redacted(frame, fname)));
	char *server = nullptr, *share = nullptr, *path = nullptr, *user = nullptr, *password = nullptr;
	uint16_t port = 0;
	int parsed = SMBC_parse_path(frame, context, fname, nullptr, &server, &port, &share, &path, &user, &password,
	                             nullptr);
	hpool_free(frame);
	if (parsed != 0) {
		errno = EINVAL;
		return nullptr;
	}
	if (context->open == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	// The server makes a print job of what is written to its printer share.
	// 666 is decimal, as callers have always passed it; open ignores it.
	return context->open(context, fname, O_WRONLY, 666);
}

int SMBC_print_file_ctx(SMBCCTX *c_file, const char *fname, SMBCCTX *c_print, const char *printq) noexcept
{
	korvi::smbc::call_scope scope(c_file, false);
	if (!context_ok(c_file) || !context_ok(c_print) || (fname == nullptr && printq == nullptr))
		return fail(EINVAL);
	smbc_open_fn open_fn = c_file->open;
	smbc_read_fn read_fn = c_file->read;
	smbc_close_fn close_src = c_file->close;
	smbc_write_fn write_fn = c_print->write;
	smbc_close_fn close_job = c_print->close;
	if (open_fn == nullptr || read_fn == nullptr || close_src == nullptr || write_fn == nullptr ||
	    close_job == nullptr)
		return fail(EINVAL);
	SMBCFILE *src = open_fn(c_file, fname, O_RDONLY, 0666);
	if (src == nullptr) {
		int err = errno;
		HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
		if (frame != nullptr) {
			DEBUG(3,
			      ("Error, fname=%s, errno=%i\n", fname != nullptr ? url_redacted(frame, fname) : "", err));
			hpool_free(frame);
		}
		return fail(err);
	}
	smbc_open_print_job_fn open_job = c_print->open_print_job;
	if (open_job == nullptr) {
		close_src(c_file, src);
		return fail(EINVAL);
	}
	SMBCFILE *job = open_job(c_print, printq);
	if (job == nullptr) {
		int err = errno;
		close_src(c_file, src);
		return fail(err);
	}
	char buf[copy_chunk];
	long long total = 0;
	ssize_t got;
	int err = 0;
	while ((got = read_fn(c_file, src, buf, sizeof(buf))) > 0) {
		total += got;
		// A write slot may take less than it was given: the rest follows.
		for (ssize_t done = 0; done < got;) {
			ssize_t put = write_fn(c_print, job, buf + done, size_t(got - done));
			if (put <= 0) {
				err = put < 0 ? errno : EIO;
				close_src(c_file, src);
				close_job(c_print, job);
				return fail(err);
			}
			done += put;
		}
	}
	err = errno;
	close_src(c_file, src);
	close_job(c_print, job);
	if (got < 0)
		return fail(err);
	return int(std::clamp<long long>(total, 0, INT_MAX));
}

int SMBC_list_print_jobs_ctx(SMBCCTX *context, const char *fname, smbc_list_print_job_fn fn) noexcept
{
	korvi::smbc::call_scope scope(context);
	if (!context_ok(context) || fname == nullptr || fn == nullptr)
		return fail(EINVAL);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return fail(ENOMEM);
	DEBUG(4, ("smbc_list_print_jobs(%s)\n", url_redacted(frame, fname)));
	SMBCSRV *srv = print_server(frame, context, fname);
	hpool_free(frame);
	if (srv == nullptr)
		return -1;
	job_listing listing = {fn};
	if (cli_print_queue_state(srv->connection, deliver_job, &listing) < 0) {
		int err = SMBC_errno(context, srv->connection);
		// The exchange worked and the server refused: its own status says why.
		if (err == 0)
			err = errno_of_rap_status(srv->connection->rap_error);
		return fail(err);
	}
	return 0;
}

int SMBC_unlink_print_job_ctx(SMBCCTX *context, const char *fname, int id) noexcept
{
	korvi::smbc::call_scope scope(context);
	// A job id is 16 bits: a wider one would name another job.
	uint16_t job = 0;
	if (!context_ok(context) || fname == nullptr || !korvi::narrow_to(id, &job))
		return fail(EINVAL);
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return fail(ENOMEM);
	DEBUG(4, ("smbc_unlink_print_job(%s)\n", url_redacted(frame, fname)));
	SMBCSRV *srv = print_server(frame, context, fname);
	hpool_free(frame);
	if (srv == nullptr)
		return -1;
	int status = cli_printjob_del(srv->connection, job);
	if (status == 0)
		return 0;
	if (status < 0)
		return fail(SMBC_errno(context, srv->connection));
	if (status == NERR_JOB_NOT_FOUND)
		return fail(EINVAL);
	return fail(errno_of_rap_status(status));
}
