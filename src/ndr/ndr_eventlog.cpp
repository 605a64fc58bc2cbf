// The event log file (idl/eventlog.idl): a header, the records it counts
// and the end-of-file record. The count is the header's current record
// number less its oldest; a header whose current number lies below the
// oldest would wrap to about four thousand million records, so push and
// pull refuse it instead.
#include <korvi/gen/ndr_eventlog.h>

#include "ndr/ndr_gen.h"

namespace {

// Every record takes at least its 56 fixed bytes, two terminators, the
// pad's terminator and the closing length.
constexpr uint32_t kRecordMinWire = 64;

enum ndr_err_code record_count(struct ndr_push *push, struct ndr_pull *pull, const struct EVENTLOGHEADER *hdr,
                               uint32_t *n) noexcept
{
	if (hdr->CurrentRecordNumber < hdr->OldestRecordNumber) {
		const char *msg = "current record number %u below the oldest %u";
		return push ? ndr_push_error(push, NDR_ERR_RANGE, msg, hdr->CurrentRecordNumber,
		                             hdr->OldestRecordNumber)
		            : ndr_pull_error(pull, NDR_ERR_RANGE, msg, hdr->CurrentRecordNumber,
		                             hdr->OldestRecordNumber);
	}
	*n = hdr->CurrentRecordNumber - hdr->OldestRecordNumber;
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_EVENTLOG_EVT_FILE(struct ndr_push *ndr, int ndr_flags,
                                             const struct EVENTLOG_EVT_FILE *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t n = 0;
	NDR_CHECK(record_count(ndr, nullptr, &r->hdr, &n));
	if (n != 0 && r->records == nullptr) {
		return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array records with %u elements", n);
	}
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 4));
		NDR_CHECK(ndr_push_EVENTLOGHEADER(ndr, NDR_SCALARS, &r->hdr));
		for (uint32_t i = 0; i < n; i++) {
			NDR_CHECK(ndr_push_EVENTLOGRECORD(ndr, NDR_SCALARS, &r->records[i]));
		}
		NDR_CHECK(ndr_push_EVENTLOGEOF(ndr, NDR_SCALARS, &r->eof));
		NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		for (uint32_t i = 0; i < n; i++) {
			NDR_CHECK(ndr_push_EVENTLOGRECORD(ndr, NDR_BUFFERS, &r->records[i]));
		}
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_EVENTLOG_EVT_FILE(struct ndr_pull *ndr, int ndr_flags, struct EVENTLOG_EVT_FILE *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	uint32_t n = 0;
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 4));
		NDR_CHECK(ndr_pull_EVENTLOGHEADER(ndr, NDR_SCALARS, &r->hdr));
		NDR_CHECK(record_count(nullptr, ndr, &r->hdr, &n));
		// the records must fit in what is left before anything is allocated
		NDR_PULL_ARRAY_CHECK(ndr, n, sizeof(*r->records), kRecordMinWire);
		r->records = nullptr;
		if (n != 0) {
			NDR_PULL_ALLOC_N(ndr, r->records, n);
			HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(ndr, r->records);
			for (uint32_t i = 0; i < n; i++) {
				NDR_CHECK(ndr_pull_EVENTLOGRECORD(ndr, NDR_SCALARS, &r->records[i]));
			}
			NDR_PULL_SET_MEM_CTX(ndr, saved);
		}
		NDR_CHECK(ndr_pull_EVENTLOGEOF(ndr, NDR_SCALARS, &r->eof));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 4));
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(record_count(nullptr, ndr, &r->hdr, &n));
		if (n != 0) {
			if (r->records == nullptr) {
				return ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER,
				                      "NULL array records with %u elements", n);
			}
			HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
			NDR_PULL_SET_MEM_CTX(ndr, r->records);
			for (uint32_t i = 0; i < n; i++) {
				NDR_CHECK(ndr_pull_EVENTLOGRECORD(ndr, NDR_BUFFERS, &r->records[i]));
			}
			NDR_PULL_SET_MEM_CTX(ndr, saved);
		}
	}
	return NDR_ERR_SUCCESS;
}
