// Replies of many records that point at their parts with relative pointers,
// for the tests and the benchmark of how a pull scales with the records:
// the entries of a spooler job enumeration (level 1) and a PAC's buffers.
#pragma once

#include <korvi/gen/ndr_krb5pac.h>
#include <korvi/gen/ndr_spoolss.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>
#include <korvi/ndr_spoolss.h>

#include <cstdio>
#include <string>
#include <vector>

namespace relative_records {

// n job entries as the spooler's byte string carries them: fixed parts from
// its start, texts from its end. Five texts of every entry are one text
// shared by all of them (one printer, one server), the document's name is
// each entry's own.
inline std::vector<uint8_t> enum_jobs_wire(uint32_t n)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::vector<union spoolss_JobInfo> info(n);
	std::vector<std::string> docs(n);
	std::vector<const char *> doc_ptrs(n);
	static const char *printer = "printer", *server = "\\\\server", *user = "user", *type = "RAW",
	                  *status = "printing";
	for (uint32_t i = 0; i < n; i++) {
		char buf[32];
		snprintf(buf, sizeof(buf), "document %u", i);
		docs[i] = buf;
		doc_ptrs[i] = docs[i].c_str();
		struct spoolss_JobInfo1 &j = info[i].info1;
		j.job_id = i;
		j.printer_name = printer;
		j.server_name = server;
		j.user_name = user;
		j.document_name = doc_ptrs[i];
		j.data_type = type;
		j.text_status = status;
		j.position = i;
	}
	uint32_t offered = ndr_size_spoolss_EnumJobs_info(mem, 1, n, info.data());
	std::vector<uint8_t> out;
	struct __spoolss_EnumJobs a = {};
	a.in.level = 1;
	a.in.count = n;
	a.out.info = info.data();
	struct ndr_push *buf = ndr_push_init_ctx(mem);
	struct ndr_push *sub = nullptr;
	if (offered != 0 && buf != nullptr && ndr_push_subcontext_start(buf, &sub, 0, offered) == NDR_ERR_SUCCESS &&
	    ndr_push___spoolss_EnumJobs(sub, NDR_OUT, &a) == NDR_ERR_SUCCESS &&
	    ndr_push_subcontext_end(buf, sub, 0, offered) == NDR_ERR_SUCCESS) {
		out.assign(buf->data, buf->data + buf->offset);
	}
	hpool_free(mem);
	return out;
}

// The entries of wire under mem, or NULL when the pull fails.
inline union spoolss_JobInfo *pull_enum_jobs(HPOOL_CTX *mem, const std::vector<uint8_t> &wire, uint32_t n)
{
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	if (ndr == nullptr) {
		return nullptr;
	}
	struct __spoolss_EnumJobs a = {};
	a.in.level = 1;
	a.in.count = n;
	return ndr_pull___spoolss_EnumJobs(ndr, NDR_OUT, &a) == NDR_ERR_SUCCESS ? a.out.info : nullptr;
}

// A PAC of n buffers of 8 bytes each, kept as bytes.
inline std::vector<uint8_t> pac_wire(uint32_t n)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	std::vector<struct PAC_BUFFER_RAW> buffers(n);
	std::vector<struct DATA_BLOB_REM> blobs(n);
	std::vector<uint8_t> bytes((size_t)n * 8);
	for (uint32_t i = 0; i < n; i++) {
		for (int k = 0; k < 8; k++) {
			bytes[(size_t)i * 8 + k] = (uint8_t)(i >> (k % 4 * 8));
		}
		blobs[i].remaining = data_blob_const(&bytes[(size_t)i * 8], 8);
		buffers[i].type = PAC_TYPE_LOGON_NAME;
		buffers[i].ndr_size = 8;
		buffers[i].info = &blobs[i];
	}
	struct PAC_DATA_RAW pac = {n, 0, buffers.data()};
	std::vector<uint8_t> out;
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	if (ndr != nullptr && ndr_push_PAC_DATA_RAW(ndr, NDR_SCALARS | NDR_BUFFERS, &pac) == NDR_ERR_SUCCESS) {
		out.assign(ndr->data, ndr->data + ndr->offset);
	}
	hpool_free(mem);
	return out;
}

inline struct PAC_DATA_RAW *pull_pac(HPOOL_CTX *mem, const std::vector<uint8_t> &wire)
{
	DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
	struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
	struct PAC_DATA_RAW *pac = hpool_zero(mem, struct PAC_DATA_RAW);
	if (ndr == nullptr || pac == nullptr ||
	    ndr_pull_PAC_DATA_RAW(ndr, NDR_SCALARS | NDR_BUFFERS, pac) != NDR_ERR_SUCCESS) {
		return nullptr;
	}
	return pac;
}

} // namespace relative_records
