// The spooler's enumeration calls (idl/spoolss.idl): the entries travel
// as one byte string of the size the client offered, their fixed parts
// from its start and their variable parts from its end. These routines
// turn the call records into their wire forms and back, building or
// splitting that byte string on the way.
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_spoolss.h>
#include <korvi/ndr_spoolss.h>

#include <cstring>

#include "ndr/ndr_spoolss_int.h"

namespace {

// The smallest fixed part of an entry at a level with an arm (one offset
// or one word), and of a printer value.
constexpr uint32_t kMinEntry = 4;
constexpr uint32_t kMinValue = 20;

enum ndr_err_code check_buffer(struct ndr_push *ndr, const DATA_BLOB *buffer, uint32_t offered) noexcept
{
	if (buffer == nullptr && offered != 0) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE, "SPOOLSS Buffer: r->in.offered[%u] but there's no buffer",
		                      offered);
	}
	if (buffer != nullptr && buffer->length != offered) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
		                      "SPOOLSS Buffer: r->in.offered[%u] doesn't match length of r->in.buffer[%zu]",
		                      offered, buffer->length);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code check_buffer(struct ndr_pull *ndr, const DATA_BLOB *buffer, uint32_t offered) noexcept
{
	if (buffer == nullptr && offered != 0) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "SPOOLSS Buffer: r->in.offered[%u] but there's no buffer",
		                      offered);
	}
	if (buffer != nullptr && buffer->length != offered) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE,
		                      "SPOOLSS Buffer: r->in.offered[%u] doesn't match length of r->in.buffer[%zu]",
		                      offered, buffer->length);
	}
	return NDR_ERR_SUCCESS;
}

// The entries pushed into a byte string of exactly offered bytes, whose
// end the reverse layout fills from; with push_entries false, offered
// zero bytes.
template <typename A>
enum ndr_err_code build_buffer(struct ndr_push *ndr, uint32_t offered, bool push_entries, A *a,
                               enum ndr_err_code (*push)(struct ndr_push *, int, const A *), DATA_BLOB *out) noexcept
{
	struct ndr_push *buf = ndr_push_init_ctx(ndr);
	if (buf == nullptr) {
		return NDR_ERR_ALLOC;
	}
	buf->flags = ndr->flags;
	if (push_entries) {
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(buf, &sub, 0, offered));
		NDR_CHECK(push(sub, NDR_OUT, a));
		NDR_CHECK(ndr_push_subcontext_end(buf, sub, 0, offered));
	}
	if (buf->offset < offered) {
		NDR_CHECK(ndr_push_zero(buf, offered - buf->offset));
	}
	if (buf->offset > offered) {
		return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
		                      "SPOOLSS Buffer: r->in.offered[%u] doesn't match length of out buffer[%u]!",
		                      offered, buf->offset);
	}
	*out = data_blob_const(buf->data, buf->offset);
	return NDR_ERR_SUCCESS;
}

// A pull context over the reply's byte string, its memory context the
// holder of the decoded entries. The count came off the wire: every entry's
// fixed part takes at least min_entry bytes of the string, so a count the
// string cannot hold is refused before an array of that many is made.
enum ndr_err_code split_buffer(struct ndr_pull *ndr, const DATA_BLOB *blob, uint32_t count, uint32_t min_entry,
                               void *holder, struct ndr_pull **out) noexcept
{
	if ((uint64_t)count * min_entry > blob->length) {
		return ndr_pull_error(ndr, NDR_ERR_BUFSIZE, "SPOOLSS Buffer: count[%u] doesn't fit buffer[%zu]", count,
		                      blob->length);
	}
	struct ndr_pull *sub = ndr_pull_init_blob(blob, holder);
	if (sub == nullptr) {
		return NDR_ERR_ALLOC;
	}
	sub->flags = ndr->flags;
	sub->current_mem_ctx = (HPOOL_CTX *)holder;
	// the string is part of the reply: its entries spend the reply's budget
	korvi::ndr::pull_share_budget(sub, ndr);
	*out = sub;
	return NDR_ERR_SUCCESS;
}

template <typename Info>
enum ndr_err_code alloc_info(struct ndr_pull *ndr, Info ***info) noexcept
{
	NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	*info = static_cast<Info **>(
	        korvi::ndr::pull_alloc_zero(ndr, sizeof(Info *), 1, "r->out.info", "r->out.info", __location__, &err));
	return *info == nullptr ? err : NDR_ERR_SUCCESS;
}

// The eight calls with a level: C the call record, W its wire form, A its
// entries; copy_in moves the members before level (the call's own).
template <typename C, typename W, typename A, typename Info, typename CopyIn>
struct Enum {
	enum ndr_err_code (*push_w)(struct ndr_push *, int, const W *);
	enum ndr_err_code (*pull_w)(struct ndr_pull *, int, W *);
	enum ndr_err_code (*push_a)(struct ndr_push *, int, const A *);
	enum ndr_err_code (*pull_a)(struct ndr_pull *, int, A *);
	CopyIn copy_in;

	void in_to_wire(const C *r, W *w) const noexcept
	{
		copy_in(r, w);
		w->in.level = r->in.level;
		w->in.buffer = r->in.buffer;
		w->in.offered = r->in.offered;
	}

	enum ndr_err_code push(struct ndr_push *ndr, int flags, const C *r) const noexcept
	{
		NDR_PUSH_CHECK_FN_FLAGS(ndr, flags);
		if (flags & NDR_IN) {
			NDR_CHECK(check_buffer(ndr, r->in.buffer, r->in.offered));
			W w = {};
			in_to_wire(r, &w);
			NDR_CHECK(push_w(ndr, NDR_IN, &w));
		}
		if (flags & NDR_OUT) {
			W w = {};
			in_to_wire(r, &w);
			w.out.needed = r->out.needed;
			w.out.count = r->out.count;
			w.out.result = r->out.result;
			bool entries = r->out.info != nullptr && *r->out.info != nullptr;
			if (entries && r->in.buffer == nullptr) {
				return ndr_push_error(ndr, NDR_ERR_BUFSIZE,
				                      "SPOOLSS Buffer: *r->out.info but there's no r->in.buffer");
			}
			DATA_BLOB blob = data_blob_null;
			if (r->in.buffer != nullptr) {
				if (entries && r->out.count == nullptr) {
					return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");
				}
				A a = {};
				a.in.level = r->in.level;
				a.in.count = entries ? *r->out.count : 0;
				a.out.info = entries ? *r->out.info : nullptr;
				NDR_CHECK(build_buffer(ndr, r->in.offered, entries, &a, push_a, &blob));
				w.out.info = &blob;
			}
			NDR_CHECK(push_w(ndr, NDR_OUT, &w));
		}
		return NDR_ERR_SUCCESS;
	}

	enum ndr_err_code pull(struct ndr_pull *ndr, int flags, C *r) const noexcept
	{
		NDR_PULL_CHECK_FN_FLAGS(ndr, flags);
		if (flags & NDR_IN) {
			memset(&r->out, 0, sizeof(r->out));
			W w = {};
			NDR_CHECK(pull_w(ndr, NDR_IN, &w));
			copy_in(&w, r);
			r->in.level = w.in.level;
			r->in.buffer = w.in.buffer;
			r->in.offered = w.in.offered;
			r->out.needed = w.out.needed;
			r->out.count = w.out.count;
			NDR_CHECK(check_buffer(ndr, r->in.buffer, r->in.offered));
			NDR_CHECK(alloc_info(ndr, &r->out.info));
		}
		if (flags & NDR_OUT) {
			W w = {};
			in_to_wire(r, &w);
			w.out.needed = r->out.needed;
			w.out.count = r->out.count;
			NDR_CHECK(pull_w(ndr, NDR_OUT, &w));
			if ((ndr->flags & NDR_FLAG_REF_ALLOC) || r->out.info == nullptr) {
				NDR_CHECK(alloc_info(ndr, &r->out.info));
			}
			*r->out.info = nullptr;
			r->out.needed = w.out.needed;
			r->out.count = w.out.count;
			r->out.result = w.out.result;
			if (w.out.info != nullptr) {
				if (w.out.info->length != r->in.offered) {
					return ndr_pull_error(
					        ndr, NDR_ERR_BUFSIZE,
					        "SPOOLSS Buffer: offered[%u] doesn't match length of buffer[%u]",
					        r->in.offered, (unsigned)w.out.info->length);
				}
				// a buffer too small for the answer carries no entries
				if (*r->out.needed <= w.out.info->length) {
					struct ndr_pull *sub = nullptr;
					NDR_CHECK(split_buffer(ndr, w.out.info, *r->out.count, kMinEntry, r->out.info,
					                       &sub));
					A a = {};
					a.in.level = r->in.level;
					a.in.count = *r->out.count;
					enum ndr_err_code err = pull_a(sub, NDR_OUT, &a);
					hpool_free(sub);
					NDR_CHECK(err);
					*r->out.info = a.out.info;
				}
			}
		}
		return NDR_ERR_SUCCESS;
	}
};

template <typename A, typename Info>
uint32_t entries_size(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count, Info *info,
                      enum ndr_err_code (*push_a)(struct ndr_push *, int, const A *)) noexcept
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return 0;
	}
	ndr->flags |= NDR_FLAG_NO_NDR_SIZE;
	A a = {};
	a.in.level = level;
	a.in.count = count;
	a.out.info = info;
	uint32_t n = push_a(ndr, NDR_OUT, &a) == NDR_ERR_SUCCESS ? ndr->offset : 0;
	hpool_free(ndr);
	return n;
}

// Moves the members a call has before level between record and wire form
// (both hold them under the same names and types).
#define SPOOLSS_COPY(tag, ...)                                   \
	struct tag {                                             \
		template <typename S, typename D>                \
		void operator()(const S *r, D *w) const noexcept \
		{                                                \
			__VA_ARGS__                              \
		}                                                \
	}

#define M(x) w->in.x = r->in.x;

#define SPOOLSS_ENUM(name, info_t, copy)                                                                        \
	SPOOLSS_COPY(copy_##name, copy);                                                                        \
	const Enum<struct spoolss_##name, struct _spoolss_##name, struct __spoolss_##name, info_t, copy_##name> \
	        enum_##name = {ndr_push__spoolss_##name, ndr_pull__spoolss_##name, ndr_push___spoolss_##name,   \
	                       ndr_pull___spoolss_##name, copy_##name{}};

SPOOLSS_ENUM(EnumPrinters, union spoolss_PrinterInfo, M(flags) M(server))
SPOOLSS_ENUM(EnumJobs, union spoolss_JobInfo, M(handle) M(firstjob) M(numjobs))
SPOOLSS_ENUM(EnumPrinterDrivers, union spoolss_DriverInfo, M(server) M(environment))
SPOOLSS_ENUM(EnumPrintProcessors, union spoolss_PrintProcessorInfo, M(servername) M(environment))
SPOOLSS_ENUM(EnumForms, union spoolss_FormInfo, M(handle))
SPOOLSS_ENUM(EnumPorts, union spoolss_PortInfo, M(servername))
SPOOLSS_ENUM(EnumMonitors, union spoolss_MonitorInfo, M(servername))
SPOOLSS_ENUM(EnumPrintProcDataTypes, union spoolss_PrintProcDataTypesInfo, M(servername) M(print_processor_name))

} // namespace

#define SPOOLSS_ENUM_FNS(name, info_t)                                                                                \
	enum ndr_err_code ndr_push_spoolss_##name(struct ndr_push *ndr, int flags,                                    \
	                                          const struct spoolss_##name *r) noexcept                            \
	{                                                                                                             \
		return enum_##name.push(ndr, flags, r);                                                               \
	}                                                                                                             \
	enum ndr_err_code ndr_pull_spoolss_##name(struct ndr_pull *ndr, int flags, struct spoolss_##name *r) noexcept \
	{                                                                                                             \
		return enum_##name.pull(ndr, flags, r);                                                               \
	}                                                                                                             \
	uint32_t ndr_size_spoolss_##name##_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,                   \
	                                        info_t *info) noexcept                                                \
	{                                                                                                             \
		return entries_size(mem_ctx, level, count, info, ndr_push___spoolss_##name);                          \
	}

SPOOLSS_ENUM_FNS(EnumPrinters, union spoolss_PrinterInfo)
SPOOLSS_ENUM_FNS(EnumJobs, union spoolss_JobInfo)
SPOOLSS_ENUM_FNS(EnumPrinterDrivers, union spoolss_DriverInfo)
SPOOLSS_ENUM_FNS(EnumPrintProcessors, union spoolss_PrintProcessorInfo)
SPOOLSS_ENUM_FNS(EnumForms, union spoolss_FormInfo)
SPOOLSS_ENUM_FNS(EnumPorts, union spoolss_PortInfo)
SPOOLSS_ENUM_FNS(EnumMonitors, union spoolss_MonitorInfo)
SPOOLSS_ENUM_FNS(EnumPrintProcDataTypes, union spoolss_PrintProcDataTypesInfo)

enum ndr_err_code ndr_push_spoolss_EnumPrinterDataEx(struct ndr_push *ndr, int flags,
                                                     const struct spoolss_EnumPrinterDataEx *r) noexcept
{
	NDR_PUSH_CHECK_FN_FLAGS(ndr, flags);
	struct _spoolss_EnumPrinterDataEx w = {};
	w.in.handle = r->in.handle;
	w.in.key_name = r->in.key_name;
	w.in.offered = r->in.offered;
	if (flags & NDR_IN) {
		NDR_CHECK(ndr_push__spoolss_EnumPrinterDataEx(ndr, NDR_IN, &w));
	}
	if (flags & NDR_OUT) {
		if (r->out.count == nullptr || r->out.needed == nullptr || r->out.info == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");
		}
		w.out.needed = r->out.needed;
		w.out.count = r->out.count;
		w.out.result = r->out.result;
		w.out.info = data_blob_null;
		if (r->in.offered >= *r->out.needed) {
			struct __spoolss_EnumPrinterDataEx a = {};
			bool entries = *r->out.info != nullptr;
			a.in.count = entries ? *r->out.count : 0;
			a.out.info = *r->out.info;
			NDR_CHECK(build_buffer(ndr, r->in.offered, true, &a, ndr_push___spoolss_EnumPrinterDataEx,
			                       &w.out.info));
		}
		NDR_CHECK(ndr_push__spoolss_EnumPrinterDataEx(ndr, NDR_OUT, &w));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_spoolss_EnumPrinterDataEx(struct ndr_pull *ndr, int flags,
                                                     struct spoolss_EnumPrinterDataEx *r) noexcept
{
	NDR_PULL_CHECK_FN_FLAGS(ndr, flags);
	if (flags & NDR_IN) {
		memset(&r->out, 0, sizeof(r->out));
		struct _spoolss_EnumPrinterDataEx w = {};
		NDR_CHECK(ndr_pull__spoolss_EnumPrinterDataEx(ndr, NDR_IN, &w));
		r->in.handle = w.in.handle;
		r->in.key_name = w.in.key_name;
		r->in.offered = w.in.offered;
		r->out.needed = w.out.needed;
		r->out.count = w.out.count;
		NDR_CHECK(alloc_info(ndr, &r->out.info));
	}
	if (flags & NDR_OUT) {
		struct _spoolss_EnumPrinterDataEx w = {};
		w.in.handle = r->in.handle;
		w.in.key_name = r->in.key_name;
		w.in.offered = r->in.offered;
		w.out.needed = r->out.needed;
		w.out.count = r->out.count;
		NDR_CHECK(ndr_pull__spoolss_EnumPrinterDataEx(ndr, NDR_OUT, &w));
		if ((ndr->flags & NDR_FLAG_REF_ALLOC) || r->out.info == nullptr) {
			NDR_CHECK(alloc_info(ndr, &r->out.info));
		}
		*r->out.info = nullptr;
		r->out.needed = w.out.needed;
		r->out.count = w.out.count;
		r->out.result = w.out.result;
		if (w.out.info.length != 0) {
			if (w.out.info.length != r->in.offered) {
				return ndr_pull_error(ndr, NDR_ERR_BUFSIZE,
				                      "SPOOLSS Buffer: offered[%u] doesn't match length of buffer[%zu]",
				                      r->in.offered, w.out.info.length);
			}
			if (*r->out.needed <= w.out.info.length) {
				struct ndr_pull *sub = nullptr;
				NDR_CHECK(split_buffer(ndr, &w.out.info, *r->out.count, kMinValue, r->out.info, &sub));
				struct __spoolss_EnumPrinterDataEx a = {};
				a.in.count = *r->out.count;
				enum ndr_err_code err = ndr_pull___spoolss_EnumPrinterDataEx(sub, NDR_OUT, &a);
				hpool_free(sub);
				NDR_CHECK(err);
				*r->out.info = a.out.info;
			}
		}
	}
	return NDR_ERR_SUCCESS;
}

uint32_t ndr_size_spoolss_EnumPrinterDataEx_info(HPOOL_CTX *mem_ctx, uint32_t count,
                                                 struct spoolss_PrinterEnumValues *info) noexcept
{
	struct ndr_push *ndr = ndr_push_init_ctx(mem_ctx);
	if (ndr == nullptr) {
		return 0;
	}
	ndr->flags |= NDR_FLAG_NO_NDR_SIZE;
	struct __spoolss_EnumPrinterDataEx a = {};
	a.in.count = count;
	a.out.info = info;
	uint32_t n = ndr_push___spoolss_EnumPrinterDataEx(ndr, NDR_OUT, &a) == NDR_ERR_SUCCESS ? ndr->offset : 0;
	hpool_free(ndr);
	return n;
}
