// The connection layer's listing and quota record parsers over arbitrary
// reply data: TRANS2 listing entries at levels 1, 2 and 0x104 (the first
// byte picks the level and the Unicode flag), SMB2 directory entries, the
// stream list, the user-quota walk and the referral reply. Names must be
// whole strings and every parse must stay inside the data (ASan checks the
// reads); nothing may be left on the context after it is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <korvi/cli_list.h>
#include <korvi/debug.h>
#include <korvi/hpool.h>

#include "libsmb/clilist_internal.h"

using namespace korvi::clilist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	uint8_t pick = data[0];
	// Copies of exactly the input's length, so that any read past the
	// reply is caught.
	std::vector<uint8_t> body(data + 1, data + size);
	uint8_t *copy = static_cast<uint8_t *>(malloc(body.empty() ? 1 : body.size()));
	if (!body.empty())
		memcpy(copy, body.data(), body.size());

	static const int levels[] = {1, 2, 0x104, 0x105};
	trans2_walk walk{levels[pick & 3], uint16_t((pick & 4) ? 0x8000 : 0), 0, (pick & 8) ? "x" : nullptr};
	file_info *finfo = hpool_array(mem, struct file_info, 0);
	size_t num = 0;
	uint32_t resume = 0;
	bool eos = false;
	uint16_t count = uint16_t(1 + (pick >> 4) * 17);
	trans2_list_entries(mem, walk, copy, body.size(), count, &finfo, &num, &resume, &eos);
	for (size_t i = 0; i < num; i++)
		(void)strlen(finfo[i].name);

	if (!body.empty())
		memcpy(copy, body.data(), body.size());
	size_t left = body.size();
	const uint8_t *cur = copy;
	for (int guard = 0; guard < 4096; guard++) {
		file_info *fi = hpool_zero(mem, struct file_info);
		uint32_t next = 0;
		if (fi == nullptr || !NT_STATUS_IS_OK(parse_finfo_id_both_directory_info(cur, left, fi, &next)) ||
		    next == 0 || next >= left)
			break;
		cur += next;
		left -= next;
	}

	unsigned int nstreams = 0;
	stream_struct *streams = nullptr;
	if (parse_streams_blob(mem, copy, body.size(), &nstreams, &streams))
		for (unsigned int i = 0; i < nstreams; i++)
			(void)strlen(streams[i].name);

	HPOOL_CTX *list_ctx = nullptr;
	SMB_NTQUOTA_LIST *list = nullptr;
	walk_quota_reply(copy, uint32_t(body.size()), &list_ctx, &list);
	hpool_free(list_ctx);

	static const uint8_t path[] = {'\\', 0, 'a', 0, '\\', 0, 'b', 0, 0, 0};
	client_dfs_referral *refs = nullptr;
	size_t nrefs = 0, consumed = 0;
	if (NT_STATUS_IS_OK(parse_dfs_referral_reply(mem, copy, body.size(), (pick & 0x40) != 0, path, sizeof(path),
	                                             (pick & 0x80) != 0, &refs, &nrefs, &consumed)))
		for (size_t i = 0; i < nrefs; i++)
			if (refs[i].target_path != nullptr)
				(void)strlen(refs[i].target_path);

	free(copy);
	hpool_free(mem);
	return 0;
}
