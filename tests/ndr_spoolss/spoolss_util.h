// Fixtures of the print spooler marshalling tests.
#pragma once

#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_spoolss.h>
#include <korvi/ndr_spoolss.h>

#include <string>
#include <vector>

namespace spoolss_test {

using namespace ndrgen_test;

inline uint32_t le32(const Bytes &b, size_t at)
{
	return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

inline uint16_t le16(const Bytes &b, size_t at)
{
	return (uint16_t)(b[at] | b[at + 1] << 8);
}

// The UTF-16LE bytes of an ASCII text with its zero unit.
inline Bytes utf16z(const char *s)
{
	Bytes out;
	for (; *s; s++) {
		out.push_back((uint8_t)*s);
		out.push_back(0);
	}
	out.push_back(0);
	out.push_back(0);
	return out;
}

// A device mode with names, a few settings and n private bytes.
inline struct spoolss_DeviceMode devmode(size_t n, uint8_t *extra)
{
	struct spoolss_DeviceMode d = {};
	d.devicename = "Printer";
	d.formname = "Letter";
	d.specversion = DMSPEC_NT4_AND_ABOVE;
	d.driverversion = 0x0600;
	d.size = 220;
	d.fields = DEVMODE_ORIENTATION | DEVMODE_PAPERSIZE | DEVMODE_FORMNAME;
	d.orientation = DMORIENT_LANDSCAPE;
	d.papersize = DMPAPER_A4;
	d.copies = 1;
	d.printquality = DMRES_HIGH;
	d.logpixels = 0x1234;
	d.panningheight = 0xCAFEF00D;
	for (size_t i = 0; i < n; i++) {
		extra[i] = (uint8_t)(0xA0 + i);
	}
	d.driverextra_data = data_blob_const(extra, n);
	return d;
}

// Pushes a reverse-layout union at level into a buffer of size bytes (a
// sub-context of fixed size, which gives the layout its end).
template <typename U, typename Fn>
Bytes push_in_buffer(HPOOL_CTX *mem, Fn fn, const U *u, uint32_t level, int size, enum ndr_err_code *err = nullptr)
{
	struct ndr_push *outer = ndr_push_init_ctx(mem);
	struct ndr_push *sub = nullptr;
	enum ndr_err_code e = outer == nullptr ? NDR_ERR_ALLOC : ndr_push_subcontext_start(outer, &sub, 0, size);
	if (e == NDR_ERR_SUCCESS) {
		e = ndr_push_set_switch_value(sub, u, level);
	}
	if (e == NDR_ERR_SUCCESS) {
		e = fn(sub, NDR_SCALARS | NDR_BUFFERS, u);
	}
	if (e == NDR_ERR_SUCCESS) {
		e = ndr_push_subcontext_end(outer, sub, 0, size);
	}
	if (err != nullptr) {
		*err = e;
	}
	Bytes out;
	if (e == NDR_ERR_SUCCESS) {
		out.assign(outer->data, outer->data + outer->offset);
	}
	hpool_free(outer);
	return out;
}

template <typename U, typename Fn>
enum ndr_err_code pull_union(HPOOL_CTX *mem, Fn fn, const Bytes &b, U *u, uint32_t level, uint32_t flags = 0)
{
	memset(u, 0, sizeof(*u));
	struct ndr_pull *ndr = pull_over(mem, b, flags);
	NDR_CHECK(ndr_pull_set_switch_value(ndr, u, level));
	return fn(ndr, NDR_SCALARS | NDR_BUFFERS, u);
}

// The print text of a union at level, and of a record printed with the
// set-values flag.
#define SPOOLSS_PRINT_UNION(mem, type, level, ptr)                                                     \
	std::string(ndr_print_union_string((mem),                                                      \
	                                   [](struct ndr_print *n_, const char *nm_, const void *p_) { \
		                                   ndr_print_##type(n_, nm_, (decltype(ptr))p_);       \
	                                   },                                                          \
	                                   "u", (level), (ptr)))
#define SPOOLSS_PRINT_SET_VALUES(mem, type, ptr)                                                        \
	std::string(ndr_print_struct_string((mem),                                                      \
	                                    [](struct ndr_print *n_, const char *nm_, const void *p_) { \
		                                    n_->flags |= NDR_FLAG_PRINT_SET_VALUES;             \
		                                    ndr_print_##type(n_, nm_, (decltype(ptr))p_);       \
	                                    },                                                          \
	                                    "r", (ptr)))

// A call half pushed, its bytes (empty with *err on failure, out of memory
// included); the push context is gone when it returns.
template <typename T>
Bytes push_call(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_push *, int, const T *), const T *r, int flags,
                enum ndr_err_code *err = nullptr)
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem);
	enum ndr_err_code e = ndr == nullptr ? NDR_ERR_ALLOC : fn(ndr, flags, r);
	if (err != nullptr) {
		*err = e;
	}
	Bytes out = e == NDR_ERR_SUCCESS ? Bytes(ndr->data, ndr->data + ndr->offset) : Bytes();
	hpool_free(ndr);
	return out;
}

template <typename T>
enum ndr_err_code pull_call(HPOOL_CTX *mem, enum ndr_err_code (*fn)(struct ndr_pull *, int, T *), const Bytes &b, T *r,
                            int flags, uint32_t ctx_flags = 0)
{
	struct ndr_pull *ndr = pull_over(mem, b, ctx_flags);
	return fn(ndr, flags, r);
}

template <auto Fn, typename T>
std::string print_call(HPOOL_CTX *mem, const char *name, int flags, const T *r)
{
	char *s = ndr_print_function_string(
	        mem, [](struct ndr_print *n, const char *nm, int f, const void *p) { Fn(n, nm, f, (const T *)p); },
	        name, flags, r);
	return s ? std::string(s) : std::string();
}

// Two drivers at level 3 and two jobs at level 1 built as a server builds
// the records of one reply, from shared texts (every driver of one
// environment names the same string, every job the same printer), with
// the EnumPrinterDrivers and EnumJobs calls that carry them in one
// 2048-byte buffer. The calls point into the object, so it stays put.
struct SharedTextReplies {
	const char *env = "Windows x64", *mon = "Local Port", *raw = "RAW";
	const char *dnames[2] = {"Generic / Text Only", "HP LaserJet"};
	const char *paths[2] = {"unidrv.dll", "pcl5.dll"};
	const char *prn = "lp", *srv = "\\\\srv", *user = "me", *docs[2] = {"report.txt", "memo.txt"};
	std::vector<uint8_t> space = std::vector<uint8_t>(2048);
	DATA_BLOB buf = data_blob_const(space.data(), space.size());

	union spoolss_DriverInfo drivers[2];
	union spoolss_DriverInfo *pdrivers = drivers;
	uint32_t dcount = 2, dneeded = 0;
	struct spoolss_EnumPrinterDrivers ed = {};

	union spoolss_JobInfo jobs[2];
	union spoolss_JobInfo *pjobs = jobs;
	uint32_t jcount = 2, jneeded = 0;
	struct policy_handle h = {};
	struct spoolss_EnumJobs ej = {};

	explicit SharedTextReplies(HPOOL_CTX *mem)
	{
		memset(drivers, 0, sizeof(drivers));
		for (int i = 0; i < 2; i++) {
			struct spoolss_DriverInfo3 &d = drivers[i].info3;
			d.version = SPOOLSS_DRIVER_VERSION_200X;
			d.driver_name = dnames[i];
			d.architecture = env;
			d.driver_path = paths[i];
			d.data_file = paths[i]; // shared inside one record as well
			d.monitor_name = mon;
			d.default_datatype = raw;
		}
		dneeded = ndr_size_spoolss_EnumPrinterDrivers_info(mem, 3, 2, drivers);
		ed.in.server = "srv";
		ed.in.level = 3;
		ed.in.buffer = &buf;
		ed.in.offered = (uint32_t)space.size();
		ed.out.count = &dcount;
		ed.out.info = &pdrivers;
		ed.out.needed = &dneeded;

		memset(jobs, 0, sizeof(jobs));
		for (int i = 0; i < 2; i++) {
			struct spoolss_JobInfo1 &j = jobs[i].info1;
			j.job_id = 7 + (uint32_t)i;
			j.printer_name = prn;
			j.server_name = srv;
			j.user_name = user;
			j.document_name = docs[i];
			j.data_type = raw;
			j.status = JOB_STATUS_PRINTING;
			j.submitted = {2014, 3, 1, 10, 12, 30, 5, 0};
		}
		jneeded = ndr_size_spoolss_EnumJobs_info(mem, 1, 2, jobs);
		h.handle_type = 1;
		memset(&h.uuid, 0x42, sizeof(h.uuid));
		ej.in.handle = &h;
		ej.in.numjobs = 2;
		ej.in.level = 1;
		ej.in.buffer = &buf;
		ej.in.offered = (uint32_t)space.size();
		ej.out.count = &jcount;
		ej.out.info = &pjobs;
		ej.out.needed = &jneeded;
	}
	SharedTextReplies(const SharedTextReplies &) = delete;
	SharedTextReplies &operator=(const SharedTextReplies &) = delete;
};

} // namespace spoolss_test
