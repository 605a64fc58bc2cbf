// Directory listing over SMB1: the core search (SMBsearch) up to LANMAN1.0
// and TRANS2 FIND_FIRST2/FIND_NEXT2 from LANMAN2 on; SMB2 connections go to
// cli_smb2_list.

#include "os/narrow.h"
#include "libsmb/clilist_internal.h"

#include <korvi/charset.h>
#include <korvi/platform_charcnv.h>
#include <korvi/platform_time.h>
#include <korvi/status.h>

#include <algorithm>
#include <cstring>

using korvi::kloop::nterror_posted;

namespace korvi::clilist {
namespace {

constexpr uint8_t SMBsearch = 0x81;
constexpr uint8_t SMBfclose = 0x84;
constexpr size_t DIR_STRUCT_SIZE = 43;
constexpr uint16_t FIND_MAX_MATCHES = 1366;
constexpr NTSTATUS DOS_ERRnofiles = NT_STATUS(0xF1010012);

void set_dos_times(file_info *finfo, time_t c, time_t a, time_t m)
{
	finfo->ctime_ts.tv_sec = c;
	finfo->ctime_ts.tv_nsec = 0;
	finfo->atime_ts.tv_sec = a;
	finfo->atime_ts.tv_nsec = 0;
	finfo->mtime_ts.tv_sec = m;
	finfo->mtime_ts.tv_nsec = 0;
}

// Names are pulled into ctx: UTF-16LE under the reply's Unicode bit, else
// the DOS character set; a failed or empty pull leaves no name.
size_t pull_name(HPOOL_CTX *ctx, const char *base, uint16_t flags2, char **name, const char *p, size_t len, int flags)
{
	*name = nullptr;
	if (len == 0)
		return 0;
	size_t ret = pull_string_hpool(ctx, base, flags2, name, p, len, flags);
	if (ret == size_t(-1) || *name == nullptr) {
		hpool_free(*name);
		*name = nullptr;
		return 0;
	}
	return ret;
}

// Parses one entry of a TRANS2 listing at p (info level 1, 2 or 0x104)
// into finfo, its names on ctx, and returns how far the next entry is. An
// entry that does not fit before pdata_end returns all that is left, so
// that the walk ends there, and leaves finfo->name null; an unknown level
// steps over the entry by its next-entry offset. With 0x104,
// *p_resume_key is the entry's file index.
size_t long_filename(HPOOL_CTX *ctx, int time_zone, int level, const char *base_ptr, uint16_t recv_flags2,
                     const char *p, const char *pdata_end, file_info *finfo, uint32_t *p_resume_key)
{
	const char *pstart = p;
	size_t rest = size_t(pdata_end - p);
	if (p_resume_key != nullptr)
		*p_resume_key = 0;
	auto u8 = [](const char *q) { return uint8_t(*q); };
	auto u32 = [](const char *q) { return le32(reinterpret_cast<const uint8_t *>(q)); };
	auto u64 = [](const char *q) { return le64(reinterpret_cast<const uint8_t *>(q)); };

	switch (level) {
	case 1: { // SMB_INFO_STANDARD
		if (rest < 27)
			return rest;
		set_dos_times(finfo, make_unix_date2(p + 4, time_zone), make_unix_date2(p + 8, time_zone),
		              make_unix_date2(p + 12, time_zone));
		finfo->size = u32(p + 16);
		finfo->mode = u8(p + 24);
		size_t len = u8(p + 26);
		p += 27;
		if (recv_flags2 & KORVI_FLAGS2_UNICODE_STRINGS) {
			if ((p - base_ptr) & 1)
				p++;
		}
		finfo->ea_size = 0xFFFFFFFF;
		if (p > pdata_end || size_t(pdata_end - p) < len)
			return rest;
		size_t avail = std::min(len + 2, size_t(pdata_end - p));
		size_t ret = pull_name(ctx, base_ptr, recv_flags2, &finfo->name, p, avail, STR_TERMINATE);
		if (finfo->name == nullptr)
			return rest;
		return size_t(p - pstart) + ret;
	}
	case 2: { // SMB_INFO_QUERY_EA_SIZE
		if (rest < 31)
			return rest;
		set_dos_times(finfo, make_unix_date2(p + 4, time_zone), make_unix_date2(p + 8, time_zone),
		              make_unix_date2(p + 12, time_zone));
		finfo->size = u32(p + 16);
		finfo->mode = u8(p + 24);
		finfo->ea_size = u32(p + 26);
		size_t len = u8(p + 30);
		p += 31;
		if (size_t(pdata_end - p) < len + 1)
			return rest;
		size_t ret = pull_name(ctx, base_ptr, recv_flags2, &finfo->name, p, len, STR_NOALIGN);
		if (finfo->name == nullptr)
			return rest;
		return size_t(p - pstart) + ret + 1;
	}
	case 0x104: { // SMB_FIND_FILE_BOTH_DIRECTORY_INFO
		if (rest < 94)
			return rest;
		size_t next = calc_next_entry_offset(p, pdata_end);
		if (p_resume_key != nullptr)
			*p_resume_key = u32(p + 4);
		finfo->atime_ts = interpret_long_date(p + 16);
		finfo->mtime_ts = interpret_long_date(p + 24);
		finfo->ctime_ts = interpret_long_date(p + 32);
		finfo->size = u64(p + 40);
		finfo->mode = u8(p + 56);
		uint32_t namelen = u32(p + 60);
		finfo->ea_size = u32(p + 64);
		if (u8(p + 68) > 24)
			return rest;
		p += 94;
		if (size_t(pdata_end - p) < namelen)
			return rest;
		pull_name(ctx, base_ptr, recv_flags2, &finfo->name, p, namelen, 0);
		if (finfo->name == nullptr)
			return rest;
		return next;
	}
	default:
		DEBUG(1, ("Unknown long filename format %d\n", level));
		return calc_next_entry_offset(pstart, pdata_end);
	}
}

void free_entry_names(file_info *finfo)
{
	hpool_free(finfo->name);
	hpool_free(finfo->short_name);
	finfo->name = nullptr;
	finfo->short_name = nullptr;
}

// ---- core search ----

struct cli_list_old_state {
	kloop_context *ev;
	// unwatched: each next search follows its own reply (never chained), which the cli_state's release fails first
	cli_state *cli;
	int server_tz; // for the receipt, which may come after cli is gone
	char *mask;
	uint16_t vwv[2];
	uint16_t num_asked;
	uint16_t attribute;
	uint8_t search_status[23];
	bool first;
	bool done;
	uint8_t *dirlist;
};

void list_old_done(kloop_req *subreq);

// Sends the next core SEARCH (or, with cmd SMBfclose, the close of the
// search): the mask on the first, the last entry's resume status after
// it. Null when out of memory.
kloop_req *list_old_next(kloop_req *req, cli_list_old_state *state, uint8_t cmd)
{
	bool ucs2 = smbXcli_conn_use_unicode(state->cli->conn);
	state->vwv[0] = htole16(state->num_asked);
	state->vwv[1] = htole16(state->attribute);
	uint8_t *bytes = hpool_array(state, uint8_t, 1);
	if (bytes == nullptr)
		return nullptr;
	bytes[0] = 4;
	if (state->first) {
		bytes = smb_bytes_push_str(bytes, ucs2, state->mask, strlen(state->mask) + 1, nullptr);
		static const uint8_t empty_key[2] = {0, 0};
		bytes = smb_bytes_push_bytes(bytes, 5, empty_key, sizeof(empty_key));
	} else {
		bytes = smb_bytes_push_str(bytes, ucs2, "", 1, nullptr);
		bytes = smb_bytes_push_bytes(bytes, 5, state->search_status, sizeof(state->search_status));
	}
	if (bytes == nullptr)
		return nullptr;
	uint32_t num_bytes = 0;
	if (!korvi::narrow_to(hpool_get_size(bytes), &num_bytes)) {
		hpool_free(bytes);
		return nullptr;
	}
	kloop_req *subreq = cli_smb_send(state, state->ev, state->cli, cmd, 0, 2, state->vwv, num_bytes, bytes);
	if (subreq == nullptr)
		return nullptr;
	hpool_steal(subreq, bytes);
	kloop_req_set_callback(subreq, list_old_done, req);
	return subreq;
}

// The core search asks again until a reply brings no entries, then closes
// the search with FCLOSE, unless the very first reply was empty. The raw
// entries pile up in state->dirlist, refused with INSUFFICIENT_RESOURCES
// once their records would pass list_keep_bound.
void list_old_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_list_old_state);
	uint8_t wct = 0;
	uint16_t *vwv = nullptr;
	uint32_t num_bytes = 0;
	uint8_t *bytes = nullptr;
	NTSTATUS status = cli_smb_recv(subreq, state, nullptr, 0, &wct, &vwv, &num_bytes, &bytes);
	uint16_t received = 0;
	if (NT_STATUS_IS_OK(status)) {
		if (wct < 1) {
			hpool_free(subreq);
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		received = le16(reinterpret_cast<const uint8_t *>(vwv));
	} else if (!NT_STATUS_EQUAL(status, STATUS_NO_MORE_FILES) && !NT_STATUS_EQUAL(status, DOS_ERRnofiles)) {
		hpool_free(subreq);
		kloop_req_nterror(req, status);
		return;
	}
	bool first = state->first;
	state->first = false;
	if (received > 0) {
		size_t need = size_t(received) * DIR_STRUCT_SIZE;
		if (num_bytes < need + 3) {
			hpool_free(subreq);
			kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);
			return;
		}
		size_t old = hpool_get_size(state->dirlist);
		// both are sizes of buffers in memory
		KORVI_BOUND(old < SIZE_MAX / 2 && need < SIZE_MAX / 2);
		// Each raw entry becomes a record with two names of up to 12
		// characters once received.
		if ((old + need) / DIR_STRUCT_SIZE * list_entry_cost(12, 12) > list_keep_bound) {
			hpool_free(subreq);
			DEBUG(1, ("list_old_done: the listing passes %zu bytes\n", list_keep_bound));
			kloop_req_nterror(req, NT_STATUS_INSUFFICIENT_RESOURCES);
			return;
		}
		uint8_t *grown = hpool_realloc(state, state->dirlist, uint8_t, old + need);
		if (kloop_req_nomem(grown, req)) {
			hpool_free(subreq);
			return;
		}
		state->dirlist = grown;
		memcpy(grown + old, bytes + 3, need);
		put_le16(state->search_status, 21);
		memcpy(state->search_status + 2, grown + old + need - DIR_STRUCT_SIZE, 21);
		hpool_free(subreq);
		if (kloop_req_nomem(list_old_next(req, state, SMBsearch), req))
			return;
		return;
	}
	hpool_free(subreq);
	if (first || state->done) {
		kloop_req_done(req);
		return;
	}
	state->done = true;
	state->num_asked = 0;
	kloop_req_nomem(list_old_next(req, state, SMBfclose), req);
}

// ---- TRANS2 search ----

// Where a TRANS2 search stands, for its asynchronous form (which gathers the
// whole listing) and its blocking one (which hands each reply's entries on
// as they come and keeps none).
struct trans2_search {
	HPOOL_CTX *owner; // of mask
	char *mask;       // the pattern, then the name a FIND_NEXT2 goes on from
	uint16_t attribute;
	uint16_t info_level;
	bool first;
	uint16_t ff_dir_handle;
	uint32_t resume_key;
	uint16_t setup[1];
};

bool search_init(trans2_search *s, HPOOL_CTX *owner, const char *mask, uint16_t attribute, uint16_t info_level)
{
	*s = trans2_search{};
	s->owner = owner;
	s->mask = hpool_strdup(owner, mask);
	s->attribute = attribute;
	s->info_level = info_level;
	s->first = true;
	return s->mask != nullptr;
}

// The next FIND_FIRST2 or FIND_NEXT2 of the search, on mem_ctx.
kloop_req *search_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, trans2_search *s)
{
	bool ucs2 = smbXcli_conn_use_unicode(cli->conn);
	uint16_t flags = cli->backup_intent ? 0x0016 : 0x0006;
	uint8_t *param = hpool_zero_array(mem_ctx, uint8_t, 12);
	if (param == nullptr)
		return nullptr;
	if (s->first) {
		s->setup[0] = htole16(1); // FIND_FIRST2
		put_le16(param, s->attribute);
		put_le16(param + 2, FIND_MAX_MATCHES);
		put_le16(param + 4, flags);
		put_le16(param + 6, s->info_level);
		put_le32(param + 8, 0);
	} else {
		s->setup[0] = htole16(2); // FIND_NEXT2
		put_le16(param, s->ff_dir_handle);
		put_le16(param + 2, FIND_MAX_MATCHES);
		put_le16(param + 4, s->info_level);
		put_le32(param + 6, s->resume_key);
		put_le16(param + 10, flags);
	}
	param = trans2_bytes_push_str(param, ucs2, s->mask, strlen(s->mask) + 1, nullptr);
	if (param == nullptr)
		return nullptr;
	uint32_t num_param = 0;
	if (!korvi::narrow_to(hpool_get_size(param), &num_param)) {
		hpool_free(param);
		return nullptr;
	}
	kloop_req *subreq = cli_trans_send(mem_ctx, ev, cli, 0x32, nullptr, 0xFFFF, 0, 0, s->setup, 1, 0, param,
	                                   num_param, 10, nullptr, 0, 65535);
	if (subreq == nullptr) {
		hpool_free(param);
		return nullptr;
	}
	hpool_steal(subreq, param);
	return subreq;
}

// One reply of the search: its entries appended to *pfinfo (an array on its
// own parent, *pnum long), *eos once the search has ended; a search that
// goes on continues from the last name.
NTSTATUS search_recv(kloop_req *subreq, cli_state *cli, trans2_search *s, file_info **pfinfo, size_t *pnum, bool *eos)
{
	uint16_t recv_flags2 = 0;
	uint8_t *param = nullptr;
	uint32_t num_param = 0;
	uint8_t *data = nullptr;
	uint32_t num_data = 0;
	HPOOL_CTX *tmp = hpool_new(nullptr);
	if (tmp == nullptr)
		return NT_STATUS_NO_MEMORY;
	NTSTATUS status = cli_trans_recv(subreq, tmp, &recv_flags2, nullptr, 0, nullptr, &param, s->first ? 6 : 4,
	                                 &num_param, &data, 0, &num_data);
	if (!NT_STATUS_IS_OK(status)) {
		hpool_free(tmp);
		return status;
	}
	uint16_t count;
	if (s->first) {
		s->ff_dir_handle = le16(param);
		count = le16(param + 2);
		*eos = le16(param + 4) != 0;
	} else {
		count = le16(param);
		*eos = le16(param + 2) != 0;
	}
	trans2_walk walk{s->info_level, recv_flags2, smb1cli_conn_server_time_zone(cli->conn),
	                 s->first ? nullptr : s->mask};
	size_t before = *pnum;
	bool stopped = false;
	status = trans2_list_entries(hpool_parent(*pfinfo), walk, data, num_data, count, pfinfo, pnum,
	                             &s->resume_key, &stopped);
	hpool_free(tmp);
	if (!NT_STATUS_IS_OK(status))
		return status;
	s->first = false;
	if (count == 0 || stopped || *pnum == before)
		*eos = true;
	if (*eos)
		return NT_STATUS_OK;
	char *last = hpool_strdup(s->owner, (*pfinfo)[*pnum - 1].name);
	if (last == nullptr)
		return NT_STATUS_NO_MEMORY;
	hpool_free(s->mask);
	s->mask = last;
	return NT_STATUS_OK;
}

struct cli_list_trans_state {
	kloop_context *ev;
	// unwatched: each next search follows its own reply (never chained), which the cli_state's release fails first
	cli_state *cli;
	trans2_search search;
	file_info *finfo;
	size_t kept; // list_entry_cost of the entries in finfo
};

void list_trans_done(kloop_req *subreq);

bool list_trans_next(kloop_req *req, cli_list_trans_state *state)
{
	kloop_req *subreq = search_send(state, state->ev, state->cli, &state->search);
	if (subreq == nullptr)
		return false;
	kloop_req_set_callback(subreq, list_trans_done, req);
	return true;
}

void list_trans_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_list_trans_state);
	size_t num = hpool_array_length(state->finfo);
	size_t before = num;
	bool eos = false;
	NTSTATUS status = search_recv(subreq, state->cli, &state->search, &state->finfo, &num, &eos);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	for (size_t i = before; i < num; i++) {
		const file_info &f = state->finfo[i];
		state->kept += list_entry_cost(strlen(f.name), f.short_name != nullptr ? strlen(f.short_name) : 0);
	}
	if (state->kept > list_keep_bound) {
		DEBUG(1, ("list_trans_done: the listing passes %zu bytes\n", list_keep_bound));
		kloop_req_nterror(req, NT_STATUS_INSUFFICIENT_RESOURCES);
		return;
	}
	if (eos) {
		kloop_req_done(req);
		return;
	}
	if (!list_trans_next(req, state))
		kloop_req_oom(req);
}

kloop_req *cli_list_trans_send(HPOOL_CTX *mem_ctx, kloop_context *ev, cli_state *cli, const char *mask,
                               uint16_t attribute, uint16_t info_level)
{
	cli_list_trans_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_list_trans_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->finfo = hpool_array(state, struct file_info, 0);
	if (state->finfo == nullptr || !search_init(&state->search, state, mask, attribute, info_level) ||
	    !list_trans_next(req, state)) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	return req;
}

NTSTATUS cli_list_trans_recv(kloop_req *req, HPOOL_CTX *mem_ctx, file_info **finfo, size_t *num)
{
	auto *state = kloop_req_data(req, struct cli_list_trans_state);
	NTSTATUS status = NT_STATUS_OK;
	*finfo = nullptr;
	*num = 0;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*num = hpool_array_length(state->finfo);
	*finfo = hpool_move(mem_ctx, &state->finfo);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

// The blocking search: one request at a time, each reply's entries handed
// to fn and freed before the next request goes out. A listing that never
// ends then costs one reply of memory, and fn's failure (such as a
// caller's bound on what it keeps) ends it, as over SMB2.
NTSTATUS list_trans_blocking(cli_state *cli, const char *mask, uint16_t attribute, uint16_t info_level,
                             cli_list_fn fn, void *private_data)
{
	HPOOL_CTX *frame = korvi::hpool::try_stackframe(__location__);
	if (frame == nullptr)
		return NT_STATUS_NO_MEMORY;
	trans2_search search;
	NTSTATUS status = search_init(&search, frame, mask, attribute, info_level) ? NT_STATUS_OK : NT_STATUS_NO_MEMORY;
	bool eos = false;
	while (NT_STATUS_IS_OK(status) && !eos) {
		HPOOL_CTX *batch = hpool_new(frame);
		file_info *finfo = batch != nullptr ? hpool_array(batch, struct file_info, 0) : nullptr;
		size_t num = 0;
		status = finfo == nullptr ? NT_STATUS_NO_MEMORY
		                          : run_blocking(
		                                    cli,
		                                    [&](HPOOL_CTX *f, kloop_context *ev) {
			                                    return search_send(f, ev, cli, &search);
		                                    },
		                                    [&](kloop_req *req, HPOOL_CTX *) {
			                                    return search_recv(req, cli, &search, &finfo, &num, &eos);
		                                    });
		for (size_t i = 0; NT_STATUS_IS_OK(status) && i < num; i++)
			status = fn(cli->dfs_mountpoint, &finfo[i], mask, private_data);
		hpool_free(batch);
	}
	hpool_free(frame);
	return status;
}

// ---- cli_list_send: the method by dialect ----

struct cli_list_state {
	NTSTATUS (*recv_fn)(kloop_req *req, HPOOL_CTX *mem_ctx, file_info **finfo, size_t *num);
	file_info *finfo;
	size_t num;
};

NTSTATUS list_old_recv_n(kloop_req *req, HPOOL_CTX *mem_ctx, file_info **finfo, size_t *num)
{
	NTSTATUS status = cli_list_old_recv(req, mem_ctx, finfo);
	*num = NT_STATUS_IS_OK(status) ? hpool_array_length(*finfo) : 0;
	return status;
}

void list_done(kloop_req *subreq)
{
	auto *req = kloop_req_callback_data(subreq, struct kloop_req);
	auto *state = kloop_req_data(req, struct cli_list_state);
	NTSTATUS status = state->recv_fn(subreq, state, &state->finfo, &state->num);
	hpool_free(subreq);
	if (kloop_req_nterror(req, status))
		return;
	kloop_req_done(req);
}

} // namespace

size_t list_keep_bound = size_t(64) << 20;

size_t list_entry_cost(size_t name_len, size_t short_name_len)
{
	// An hpool chunk costs its header and its bytes rounded up to 16.
	constexpr size_t chunk = 96;
	return sizeof(file_info) + 2 * chunk + name_len + 1 + short_name_len + 1;
}

NTSTATUS core_search_entries(HPOOL_CTX *mem_ctx, const uint8_t *raw, size_t raw_len, int time_zone, file_info **pfinfo,
                             size_t *pnum)
{
	size_t num = raw_len / DIR_STRUCT_SIZE;
	*pfinfo = nullptr;
	*pnum = 0;
	file_info *finfo = hpool_zero_array(mem_ctx, struct file_info, num);
	if (finfo == nullptr)
		return NT_STATUS_NO_MEMORY;
	for (size_t i = 0; i < num; i++) {
		const uint8_t *p = raw + i * DIR_STRUCT_SIZE;
		finfo[i].mode = p[21];
		time_t t = make_unix_date(p + 22, time_zone);
		set_dos_times(&finfo[i], t, t, t);
		finfo[i].size = le32(p + 26);
		char *name = nullptr;
		size_t ret = pull_string_hpool(finfo, nullptr, 0, &name, p + 30, 12, STR_ASCII | STR_TERMINATE);
		if (ret == size_t(-1) || name == nullptr) {
			hpool_free(finfo);
			return NT_STATUS_NO_MEMORY;
		}
		finfo[i].name = name;
		finfo[i].short_name = hpool_strdup(finfo, name);
		if (finfo[i].short_name == nullptr) {
			hpool_free(finfo);
			return NT_STATUS_NO_MEMORY;
		}
	}
	*pfinfo = finfo;
	*pnum = num;
	return NT_STATUS_OK;
}

// Appends the count entries of one reply's data to *pfinfo (grown on
// mem_ctx; the names hang under the array). It stops, with
// *end_of_search, at the end of the data, at an entry it cannot parse and
// at the name the search went on from (a server looping in FIND_NEXT):
// what was taken before stays, and the status is still OK. NO_MEMORY
// leaves *pfinfo and *pnum as they were. data is written to (the last
// entry's next offset is made to end at the data's end).
NTSTATUS trans2_list_entries(HPOOL_CTX *mem_ctx, const trans2_walk &walk, uint8_t *data, size_t num_data,
                             uint16_t count, file_info **pfinfo, size_t *pnum, uint32_t *resume_key,
                             bool *end_of_search)
{
	size_t old = *pnum;
	*end_of_search = false;
	if (count == 0)
		return NT_STATUS_OK;
	KORVI_BOUND(old < SIZE_MAX / sizeof(struct file_info) - UINT16_MAX); // entries in memory
	file_info *grown = hpool_realloc_array(mem_ctx, *pfinfo, struct file_info, old + count);
	if (grown == nullptr)
		return NT_STATUS_NO_MEMORY;
	*pfinfo = grown;
	char *p = reinterpret_cast<char *>(data);
	char *end = p + num_data;
	size_t accepted = 0;
	for (size_t i = 0; i < count; i++) {
		if (p >= end) {
			*end_of_search = true;
			break;
		}
		// The last announced entry may carry any next-entry offset; it
		// ends where the data ends.
		uint32_t left = 0;
		if (walk.level == 0x104 && i == size_t(count) - 1 && end - p >= 4 && korvi::narrow_to(end - p, &left))
			put_le32(reinterpret_cast<uint8_t *>(p), left);
		file_info *finfo = &grown[old + i];
		memset(finfo, 0, sizeof(*finfo));
		p += long_filename(grown, walk.time_zone, walk.level, reinterpret_cast<char *>(data), walk.flags2, p,
		                   end, finfo, resume_key);
		if (finfo->name == nullptr) {
			DEBUG(1, ("cli_list: Error: unable to parse name from info level %d\n", walk.level));
			*end_of_search = true;
			break;
		}
		if (walk.continued != nullptr && walk.continued[0] != '\0' &&
		    strcmp(finfo->name, walk.continued) == 0) {
			DEBUG(1, ("Error: Looping in FIND_NEXT as name %s has already been seen?\n", finfo->name));
			free_entry_names(finfo);
			*end_of_search = true;
			break;
		}
		accepted++;
	}
	if (accepted != count) {
		// Shrinking never fails in practice, but keep the larger array if it does.
		KORVI_BOUND(accepted <= count);
		file_info *shrunk = hpool_realloc_array(mem_ctx, grown, struct file_info, old + accepted);
		if (shrunk != nullptr || old + accepted == 0)
			*pfinfo = shrunk;
	}
	*pnum = old + accepted;
	return NT_STATUS_OK;
}

} // namespace korvi::clilist

using namespace korvi::clilist;

size_t calc_next_entry_offset(const char *base, const char *pdata_end) noexcept
{
	size_t rest = size_t(pdata_end - base);
	if (rest < 4)
		return rest;
	uint32_t next = le32(reinterpret_cast<const uint8_t *>(base));
	if (next != 0 && next < rest)
		return next;
	return rest;
}

size_t interpret_long_filename(HPOOL_CTX *ctx, struct cli_state *cli, int level, const char *base_ptr,
                               uint16_t recv_flags2, const char *p, const char *pdata_end, struct file_info *finfo,
                               uint32_t *p_resume_key, DATA_BLOB *p_last_name_raw) noexcept
{
	if (finfo == nullptr || p == nullptr || pdata_end == nullptr || pdata_end < p)
		return 0;
	if (p_last_name_raw != nullptr)
		data_blob_free(p_last_name_raw);
	// A reused record would otherwise keep the previous entry's fields
	// (its name among them) wherever this entry stops short.
	memset(finfo, 0, sizeof(*finfo));
	int tz = cli != nullptr ? smb1cli_conn_server_time_zone(cli->conn) : 0;
	return long_filename(ctx, tz, level, base_ptr, recv_flags2, p, pdata_end, finfo, p_resume_key);
}

struct kloop_req *cli_list_old_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli,
                                    const char *mask, uint16_t attribute) noexcept
{
	cli_list_old_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_list_old_state);
	if (req == nullptr)
		return nullptr;
	state->ev = ev;
	state->cli = cli;
	state->attribute = attribute;
	state->first = true;
	state->server_tz = smb1cli_conn_server_time_zone(cli->conn);
	// A count field of 16 bits: a large buffer asks for as many as it holds.
	state->num_asked = uint16_t(std::min<size_t>(cli_state_available_size(cli, 100) / DIR_STRUCT_SIZE, UINT16_MAX));
	state->mask = hpool_strdup(state, mask);
	state->dirlist = hpool_array(state, uint8_t, 0);
	if (state->mask == nullptr || state->dirlist == nullptr || list_old_next(req, state, SMBsearch) == nullptr) {
		return nterror_posted(req, ev, NT_STATUS_NO_MEMORY, __location__);
	}
	return req;
}

NTSTATUS cli_list_old_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct file_info **pfinfo) noexcept
{
	auto *state = kloop_req_data(req, struct cli_list_old_state);
	NTSTATUS status = NT_STATUS_OK;
	*pfinfo = nullptr;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	size_t num = 0;
	status = core_search_entries(mem_ctx, state->dirlist, hpool_get_size(state->dirlist), state->server_tz, pfinfo,
	                             &num);
	kloop_req_received(req);
	return status;
}

NTSTATUS cli_list_old(struct cli_state *cli, const char *mask, uint16_t attribute, cli_list_fn fn,
                      void *private_data) noexcept
{
	return run_blocking(
	        cli,
	        [&](HPOOL_CTX *frame, kloop_context *ev) { return cli_list_old_send(frame, ev, cli, mask, attribute); },
	        [&](kloop_req *req, HPOOL_CTX *frame) {
		        file_info *finfo = nullptr;
		        NTSTATUS status = cli_list_old_recv(req, frame, &finfo);
		        size_t num = hpool_array_length(finfo);
		        for (size_t i = 0; NT_STATUS_IS_OK(status) && i < num; i++)
			        status = fn(cli->dfs_mountpoint, &finfo[i], mask, private_data);
		        return status;
	        });
}

NTSTATUS cli_list_trans(struct cli_state *cli, const char *mask, uint16_t attribute, int info_level, cli_list_fn fn,
                        void *private_data) noexcept
{
	uint16_t level = 0;
	if (!korvi::narrow_to(info_level, &level))
		return NT_STATUS_INVALID_LEVEL;
	return list_trans_blocking(cli, mask, attribute, level, fn, private_data);
}

struct kloop_req *cli_list_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, struct cli_state *cli, const char *mask,
                                uint16_t attribute, uint16_t info_level) noexcept
{
	cli_list_state *state;
	kloop_req *req = kloop_req_create(mem_ctx, &state, struct cli_list_state);
	if (req == nullptr)
		return nullptr;
	kloop_req *subreq;
	if (smbXcli_conn_protocol(cli->conn) <= PROTOCOL_LANMAN1) {
		subreq = cli_list_old_send(state, ev, cli, mask, attribute);
		state->recv_fn = list_old_recv_n;
	} else {
		subreq = cli_list_trans_send(state, ev, cli, mask, attribute, info_level);
		state->recv_fn = cli_list_trans_recv;
	}
	if (kloop_req_nomem(subreq, req))
		return kloop_req_post(req, ev);
	kloop_req_set_callback(subreq, list_done, req);
	return req;
}

NTSTATUS cli_list_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx, struct file_info **finfo, size_t *num_finfo) noexcept
{
	auto *state = kloop_req_data(req, struct cli_list_state);
	NTSTATUS status = NT_STATUS_OK;
	*finfo = nullptr;
	*num_finfo = 0;
	if (kloop_req_is_nterror(req, &status)) {
		kloop_req_received(req);
		return status;
	}
	*num_finfo = state->num;
	*finfo = hpool_move(mem_ctx, &state->finfo);
	kloop_req_received(req);
	return NT_STATUS_OK;
}

NTSTATUS cli_list(struct cli_state *cli, const char *mask, uint16_t attribute, cli_list_fn fn,
                  void *private_data) noexcept
{
	if (is_smb2(cli))
		return cli_smb2_list(cli, mask, attribute, fn, private_data);
	if (smbXcli_conn_protocol(cli->conn) <= PROTOCOL_LANMAN1)
		return cli_list_old(cli, mask, attribute, fn, private_data);
	uint16_t info_level = (smb1cli_conn_capabilities(cli->conn) & 0x10) ? 0x104 : 1;
	return list_trans_blocking(cli, mask, attribute, info_level, fn, private_data);
}
