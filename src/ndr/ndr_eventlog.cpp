// The event log file (idl/eventlog.idl): a header, the records it counts
// and the end-of-file record. The count is the header's current record
// number less its oldest; a header whose current number lies below the
// oldest would wrap to about four thousand million records, so push and
// pull refuse it instead.
//
// A record's pull reads each part where the record's own fields put it:
// the SID at UserSidOffset, the strings at StringOffset, the data at
// DataOffset and the closing length in the record's last four bytes. The
// names follow the fixed part, and the pad is what lies between the last
// part and the closing length. Writers differ in what they put between the
// parts (the SID on a 4-byte boundary or right after the names, a pad byte
// or none where the data ends on a boundary); following the offsets reads
// them all alike. A record whose parts lie outside it, overlap, or come
// out of their order is refused.
#include <korvi/gen/ndr_eventlog.h>
#include <korvi/ndr_sid.h>

#include "ndr/ndr_gen.h"

namespace {

// Every record takes at least its 56 fixed bytes, two terminators, the
// pad's terminator and the closing length.
constexpr uint32_t kRecordMinWire = 64;

// The fixed part of a record, before the source name.
constexpr uint32_t kRecordFixed = 56;

enum ndr_err_code pull_record_fixed(struct ndr_pull *ndr, struct EVENTLOGRECORD *r) noexcept
{
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->Length));
	NDR_CHECK(ndr_pull_charset_to_null(ndr, NDR_SCALARS, &r->Reserved, 4, 1, CHARSET_DOS));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->RecordNumber));
	NDR_CHECK(ndr_pull_time_t(ndr, NDR_SCALARS, &r->TimeGenerated));
	NDR_CHECK(ndr_pull_time_t(ndr, NDR_SCALARS, &r->TimeWritten));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->EventID));
	NDR_CHECK(ndr_pull_eventlogEventTypes(ndr, NDR_SCALARS, &r->EventType));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->NumStrings));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->EventCategory));
	NDR_CHECK(ndr_pull_uint16(ndr, NDR_SCALARS, &r->ReservedFlags));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->ClosingRecordNumber));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->StringOffset));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->UserSidLength));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->UserSidOffset));
	NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->DataLength));
	return ndr_pull_uint32(ndr, NDR_SCALARS, &r->DataOffset);
}

// Pulls a text of rec (a window on one record) whose terminator must come
// before limit: the string pull takes a text that runs into the window's
// end as ended there, which here would let a part overlap the next one.
enum ndr_err_code pull_text_before(struct ndr_pull *rec, uint32_t at, uint32_t limit, uint32_t flags,
                                   const char **s) noexcept
{
	uint32_t saved_size = rec->data_size;
	uint32_t saved_flags = rec->flags;
	rec->offset = at;
	rec->data_size = limit;
	ndr_set_flags(&rec->flags, flags);
	const uint32_t unit = (flags & NDR_FLAG_STR_DOS) != 0 ? 1 : 2;
	enum ndr_err_code err = ndr_pull_string(rec, NDR_SCALARS, s);
	rec->flags = saved_flags;
	rec->data_size = saved_size;
	if (err != NDR_ERR_SUCCESS) {
		return err;
	}
	if (rec->offset < at || rec->offset - at < unit || rec->data[rec->offset - 1] != 0 || rec->data[rec->offset - unit] != 0) {
		return ndr_pull_error(rec, NDR_ERR_STRING, "event log record: a text at %u not ended before %u", at,
		                      limit);
	}
	return NDR_ERR_SUCCESS;
}

// The parts of the record in ndr (a window on it of r->Length bytes),
// after the fixed part; errors are told on outer.
enum ndr_err_code pull_record_parts(struct ndr_pull *outer, struct ndr_pull *ndr, struct EVENTLOGRECORD *r) noexcept
{
	KORVI_BOUND(r->Length >= kRecordFixed + 4); // refused before the window is made
	const uint32_t closing = r->Length - 4;
	const uint64_t sid_end = (uint64_t)r->UserSidOffset + r->UserSidLength;
	const uint64_t data_end = (uint64_t)r->DataOffset + r->DataLength;
	const bool has_sid = r->UserSidLength != 0;
	const bool has_strings = r->NumStrings != 0;
	const bool has_data = r->DataLength != 0;
	if ((has_sid && (r->UserSidOffset < kRecordFixed || sid_end > closing)) ||
	    (has_strings && (r->StringOffset < kRecordFixed || r->StringOffset >= closing)) ||
	    (has_data && (r->DataOffset < kRecordFixed || data_end > closing))) {
		return ndr_pull_error(outer, NDR_ERR_BUFSIZE,
		                      "event log record of %u bytes: SID %u+%u, strings at %u, data %u+%u outside it",
		                      r->Length, r->UserSidOffset, r->UserSidLength, r->StringOffset, r->DataOffset,
		                      r->DataLength);
	}
	// the names run up to the first part that is present
	uint32_t names_limit = closing;
	if (has_data) {
		names_limit = r->DataOffset;
	}
	if (has_strings) {
		names_limit = r->StringOffset;
	}
	if (has_sid) {
		names_limit = r->UserSidOffset;
	}
	const uint32_t str = NDR_FLAG_STR_NULLTERM | NDR_FLAG_ALIGN2;
	const uint32_t names_end = names_limit;
	NDR_CHECK(pull_text_before(ndr, kRecordFixed, names_end, str, &r->SourceName));
	NDR_CHECK(pull_text_before(ndr, ndr->offset, names_end, str, &r->Computername));
	// each part ends within the record (checked above), so below closing
	uint32_t end = ndr->offset;

	auto out_of_order = [&](const char *part, uint32_t at) {
		return ndr_pull_error(outer, NDR_ERR_RANGE, "event log record: %s at %u overlaps what precedes it (%llu)",
		                      part, at, (unsigned long long)end);
	};
	if (has_sid && r->UserSidOffset < end) {
		return out_of_order("SID", r->UserSidOffset);
	}
	{
		// an absent SID reads as the empty window it is
		uint32_t saved_flags = ndr->flags;
		ndr_set_flags(&ndr->flags, NDR_FLAG_ALIGN4);
		ndr->offset = has_sid ? r->UserSidOffset : end;
		struct ndr_pull *sid = nullptr;
		NDR_CHECK(ndr_pull_subcontext_start(ndr, &sid, 0, r->UserSidLength));
		NDR_CHECK(ndr_pull_dom_sid0(sid, NDR_SCALARS, &r->UserSid));
		NDR_CHECK(ndr_pull_subcontext_end(ndr, sid, 0, r->UserSidLength));
		ndr->flags = saved_flags;
		if (has_sid) {
			KORVI_BOUND(sid_end <= closing);
			end = (uint32_t)sid_end;
		}
	}

	if (has_strings && r->StringOffset < end) {
		return out_of_order("strings", r->StringOffset);
	}
	uint32_t n = r->NumStrings;
	NDR_PULL_ARRAY_CHECK(ndr, n, sizeof(*r->Strings), 0);
	NDR_PULL_ALLOC_N(ndr, r->Strings, n);
	if (has_strings) {
		uint32_t limit = has_data ? r->DataOffset : closing;
		if (limit < r->StringOffset) {
			return out_of_order("data", r->DataOffset);
		}
		HPOOL_CTX *saved = NDR_PULL_GET_MEM_CTX(ndr);
		NDR_PULL_SET_MEM_CTX(ndr, r->Strings);
		ndr->offset = r->StringOffset;
		for (uint32_t i = 0; i < n; i++) {
			NDR_CHECK(pull_text_before(ndr, ndr->offset, limit, str, &r->Strings[i]));
		}
		NDR_PULL_SET_MEM_CTX(ndr, saved);
		end = ndr->offset;
	}

	if (has_data && r->DataOffset < end) {
		return out_of_order("data", r->DataOffset);
	}
	n = r->DataLength;
	NDR_PULL_ARRAY_CHECK(ndr, n, sizeof(*r->Data), 1);
	NDR_PULL_ALLOC_N_FILLED(ndr, r->Data, n, n);
	if (has_data) {
		ndr->offset = r->DataOffset;
		NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, r->Data, n));
		KORVI_BOUND(data_end <= closing);
		end = (uint32_t)data_end;
	}

	// the pad: a text in what is left before the closing length, or none
	if (end == closing) {
		NDR_PULL_CHARGE(ndr, 1);
		char *none = hpool_strdup(NDR_PULL_GET_MEM_CTX(ndr), "");
		if (none == nullptr) {
			return ndr_pull_error(outer, NDR_ERR_ALLOC, "no memory for an event log record's pad");
		}
		r->Pad = none;
	} else {
		NDR_CHECK(pull_text_before(ndr, end, closing, NDR_FLAG_STR_DOS | NDR_FLAG_STR_NULLTERM, &r->Pad));
	}
	ndr->offset = closing;
	return ndr_pull_uint32(ndr, NDR_SCALARS, &r->Length2);
}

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

enum ndr_err_code ndr_pull_EVENTLOGRECORD(struct ndr_pull *ndr, int ndr_flags, struct EVENTLOGRECORD *r) noexcept
{
	NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_pull_align(ndr, 4));
	uint32_t start = ndr->offset;
	NDR_CHECK(pull_record_fixed(ndr, r));
	if (r->Length < kRecordFixed + 4) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "event log record of %u bytes, below its fixed part",
		                      r->Length);
	}
	// the record's own bytes, which no part may leave
	ndr->offset = start;
	struct ndr_pull *rec = nullptr;
	NDR_CHECK(ndr_pull_subcontext_start(ndr, &rec, 0, r->Length));
	NDR_CHECK(pull_record_parts(ndr, rec, r));
	NDR_CHECK(ndr_pull_subcontext_end(ndr, rec, 0, r->Length));
	return ndr_pull_trailer_align(ndr, 4);
}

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
