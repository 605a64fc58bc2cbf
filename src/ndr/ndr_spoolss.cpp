// Hand-written parts of the print spooler marshalling (idl/spoolss.idl).
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_spoolss.h>
#include <korvi/ndr_spoolss.h>
#include <korvi/util_time.h>

#include <ctime>
#include <initializer_list>
#include <type_traits>

#include "ndr/gen_support/gen_support.h"
#include "ndr/ndr_spoolss_int.h"
#include "os/wrap.h"

namespace {

// Device-mode private bytes travel behind a 16-bit count.
constexpr uint32_t kMaxDriverExtra = 0xFFFF;
constexpr uint32_t kDeviceModeFixed = 220;

enum ndr_err_code push_string_array_fn(struct ndr_push *ndr, int ndr_flags, const void *r) noexcept
{
	return ndr_push_spoolss_StringArray(ndr, ndr_flags, (const struct spoolss_StringArray *)r);
}

// One relative member under its own flags: the offset placeholder with
// the scalars, the pointee between the two relative steps with the
// buffers.
template <typename Fn>
enum ndr_err_code with_flags(struct ndr_push *ndr, uint32_t flags, Fn fn) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, flags);
	NDR_CHECK(fn());
	ndr->flags = save;
	return NDR_ERR_SUCCESS;
}

// A relative text's placeholder is keyed by the member holding it (s), as
// the generated records key theirs: two members holding the same text
// each get their own.
const void *rel_text_key(const char *const *s) noexcept
{
	return *s != nullptr ? s : nullptr;
}

enum ndr_err_code push_rel_string(struct ndr_push *ndr, const char *const *s) noexcept
{
	if (*s == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	return with_flags(ndr, NDR_FLAG_STR_NULLTERM, [&]() noexcept {
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, s));
		NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, *s));
		return ndr_push_relative_ptr2_end(ndr, s);
	});
}

// A record pointee in a sub-context of its own, so its inner offsets count
// from its first byte.
template <typename T, typename Push>
enum ndr_err_code push_rel_record(struct ndr_push *ndr, const T *p, int flags, Push push) noexcept
{
	if (p == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	return with_flags(ndr, NDR_FLAG_ALIGN4, [&]() noexcept {
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, p));
		struct ndr_push *sub = nullptr;
		NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, 0, -1));
		NDR_CHECK(push(sub, flags, p));
		NDR_CHECK(ndr_push_subcontext_end(ndr, sub, 0, -1));
		return ndr_push_relative_ptr2_end(ndr, p);
	});
}

} // namespace

// Worked out rather than measured: these sizes go on the wire before the
// record, and a measurement that ran out of memory would send 0.
size_t ndr_size_spoolss_Time(const struct spoolss_Time *r, uint32_t flags) noexcept
{
	if (r == nullptr || (flags & NDR_FLAG_NO_NDR_SIZE)) {
		return 0;
	}
	// eight 16-bit members, 2-aligned at both ends
	return 16;
}

uint64_t spoolss_devmode_extra_size(const struct ndr_push *, const struct spoolss_DeviceMode *r) noexcept
{
	// a count the 16-bit field cannot hold would mis-frame the buffer: a
	// size beyond the sub-context limit makes the push refuse it
	if (r->driverextra_data.length > kMaxDriverExtra) {
		return UINT64_MAX;
	}
	return r->driverextra_data.length;
}

uint64_t spoolss_devmode_extra_size(const struct ndr_pull *, const struct spoolss_DeviceMode *r) noexcept
{
	return r->__driverextra_length;
}

uint64_t spoolss_devmode_ctr_size(const struct ndr_push *ndr, const struct spoolss_DevmodeContainer *r) noexcept
{
	return _ndr_size_spoolss_DeviceMode(r->devmode, ndr->flags);
}

uint64_t spoolss_devmode_ctr_size(const struct ndr_pull *, const struct spoolss_DevmodeContainer *r) noexcept
{
	return r->_ndr_size;
}

uint32_t _ndr_size_spoolss_DeviceMode(const struct spoolss_DeviceMode *devmode, uint32_t flags) noexcept
{
	if (devmode == nullptr || (flags & NDR_FLAG_NO_NDR_SIZE) ||
	    devmode->driverextra_data.length > kMaxDriverExtra) {
		return 0;
	}
	// the fixed part, the private bytes, and under NDR64 the trailer
	// alignment to 4 (a fresh stream starts aligned)
	uint32_t n = kDeviceModeFixed + (uint32_t)devmode->driverextra_data.length;
	if ((flags & NDR_FLAG_NDR64) && !(flags & NDR_FLAG_NOALIGN)) {
		n = (n + 3) & ~3u;
	}
	return n;
}

uint32_t ndr_size_spoolss_StringArray(const struct spoolss_StringArray *r, uint32_t flags) noexcept
{
	if (r == nullptr) {
		return 4;
	}
	return korvi::ndr::measured_size(ndr_size_struct(r, flags, push_string_array_fn));
}

void ndr_print_spoolss_Time(struct ndr_print *ndr, const char *name, const struct spoolss_Time *r) noexcept
{
	struct tm tm = {};
	tm.tm_sec = r->second;
	tm.tm_min = r->minute;
	tm.tm_hour = r->hour;
	tm.tm_mday = r->day;
	tm.tm_mon = r->month - 1;
	tm.tm_year = r->year - 1900;
	tm.tm_wday = r->day_of_week;
	tm.tm_yday = 0;
	tm.tm_isdst = -1;
	time_t t = mktime(&tm);
	char *str = timestring(ndr, t);
	ndr_print_struct(ndr, name, "spoolss_Time");
	ndr->depth++;
	ndr_print_string(ndr, "", str);
	ndr->depth--;
	hpool_free(str);
}

enum ndr_err_code ndr_push_spoolss_security_descriptor(struct ndr_push *ndr, int ndr_flags,
                                                       const struct security_descriptor *sd) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_LITTLE_ENDIAN | NDR_FLAG_NO_RELATIVE_REVERSE);
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		NDR_CHECK(ndr_push_security_descriptor_revision(ndr, NDR_SCALARS, sd->revision));
		NDR_CHECK(ndr_push_security_descriptor_type(ndr, NDR_SCALARS, sd->type));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, sd->owner_sid));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, sd->group_sid));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, sd->sacl));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, sd->dacl));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if (ndr_flags & NDR_BUFFERS) {
		// the ACLs go first, unlike the generic descriptor
		for (const struct security_acl *acl : {sd->sacl, sd->dacl}) {
			if (acl != nullptr) {
				NDR_CHECK(ndr_push_relative_ptr2_start(ndr, acl));
				NDR_CHECK(ndr_push_security_acl(ndr, NDR_SCALARS | NDR_BUFFERS, acl));
				NDR_CHECK(ndr_push_relative_ptr2_end(ndr, acl));
			}
		}
		for (const struct dom_sid *sid : {sd->owner_sid, sd->group_sid}) {
			if (sid != nullptr) {
				NDR_CHECK(ndr_push_relative_ptr2_start(ndr, sid));
				NDR_CHECK(ndr_push_dom_sid(ndr, NDR_SCALARS, sid));
				NDR_CHECK(ndr_push_relative_ptr2_end(ndr, sid));
			}
		}
	}
	ndr->flags = save;
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_spoolss_security_descriptor(struct ndr_pull *ndr, int ndr_flags,
                                                       struct security_descriptor *sd) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_NO_RELATIVE_REVERSE);
	NDR_CHECK(ndr_pull_security_descriptor(ndr, ndr_flags, sd));
	ndr->flags = save;
	return NDR_ERR_SUCCESS;
}

void ndr_print_spoolss_security_descriptor(struct ndr_print *ndr, const char *name,
                                           const struct security_descriptor *sd) noexcept
{
	ndr_print_security_descriptor(ndr, name, sd);
}

enum ndr_err_code ndr_push_spoolss_PrinterInfo2(struct ndr_push *ndr, int ndr_flags,
                                                const struct spoolss_PrinterInfo2 *r) noexcept
{
	const char *const *strings[] = {&r->servername,     &r->printername, &r->sharename, &r->portname,
	                                &r->drivername,     &r->comment,     &r->location,  &r->sepfile,
	                                &r->printprocessor, &r->datatype,    &r->parameters};
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_push_align(ndr, 5));
		// member order: the device mode stands between location and sepfile
		for (size_t i = 0; i < 7; i++) {
			NDR_CHECK(with_flags(ndr, NDR_FLAG_STR_NULLTERM,
			                     [&]() noexcept { return ndr_push_relative_ptr1(ndr, rel_text_key(strings[i])); }));
		}
		NDR_CHECK(with_flags(ndr, NDR_FLAG_ALIGN4,
		                     [&]() noexcept { return ndr_push_relative_ptr1(ndr, r->devmode); }));
		for (size_t i = 7; i < 11; i++) {
			NDR_CHECK(with_flags(ndr, NDR_FLAG_STR_NULLTERM,
			                     [&]() noexcept { return ndr_push_relative_ptr1(ndr, rel_text_key(strings[i])); }));
		}
		NDR_CHECK(with_flags(ndr, NDR_FLAG_ALIGN4,
		                     [&]() noexcept { return ndr_push_relative_ptr1(ndr, r->secdesc); }));
		NDR_CHECK(ndr_push_spoolss_PrinterAttributes(ndr, NDR_SCALARS, r->attributes));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->priority));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->defaultpriority));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->starttime));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->untiltime));
		NDR_CHECK(ndr_push_spoolss_PrinterStatus(ndr, NDR_SCALARS, r->status));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->cjobs));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->averageppm));
		NDR_CHECK(ndr_push_trailer_align(ndr, 5));
	}
	if (ndr_flags & NDR_BUFFERS) {
		// all strings first, then the device mode, then the descriptor: in
		// the reverse layout the strings lie nearest the buffer's end
		for (const char *const *s : strings) {
			NDR_CHECK(push_rel_string(ndr, s));
		}
		NDR_CHECK(push_rel_record(ndr, r->devmode, NDR_SCALARS, ndr_push_spoolss_DeviceMode));
		NDR_CHECK(push_rel_record(ndr, r->secdesc, NDR_SCALARS | NDR_BUFFERS,
		                          ndr_push_spoolss_security_descriptor));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_spoolss_StringArray(struct ndr_push *ndr, int ndr_flags,
                                               const struct spoolss_StringArray *r) noexcept
{
	NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);
	if (!(ndr_flags & NDR_SCALARS)) {
		return NDR_ERR_SUCCESS;
	}
	NDR_CHECK(ndr_push_align(ndr, 4));
	// while this push is itself measured the count is a placeholder
	bool measuring = (ndr->flags & NDR_FLAG_NO_NDR_SIZE) != 0;
	uint32_t size = ndr_size_spoolss_StringArray(r, ndr->flags);
	NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, korvi::wrap_sub(size, 4u) / 2));
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, NDR_FLAG_STR_NULLTERM | NDR_FLAG_ALIGN2);
	NDR_CHECK(ndr_push_string_array(ndr, NDR_SCALARS, r->string));
	ndr->flags = save;
	NDR_CHECK(ndr_push_trailer_align(ndr, 4));
	if (size == 0 && !measuring) {
		// the list itself went out, so only memory can have failed the
		// measurement: the count written is wrong
		return ndr_push_error(ndr, NDR_ERR_ALLOC, "Alloc %s failed: %s\n", "r->_ndr_size", __location__);
	}
	return NDR_ERR_SUCCESS;
}

uint64_t spoolss_enum_values_data_size(const struct ndr_push *, const struct spoolss_PrinterEnumValues *r) noexcept
{
	return r->data != nullptr ? r->data->length : 0;
}

uint64_t spoolss_enum_values_data_size(const struct ndr_pull *, const struct spoolss_PrinterEnumValues *r) noexcept
{
	return r->data_length;
}

uint32_t spoolss_port_data_size(int version, uint32_t flags) noexcept
{
	if (flags & NDR_FLAG_NO_NDR_SIZE) {
		return 0;
	}
	// fixed layouts; the one 16-bit gap before a 32-bit member goes
	// without alignment
	uint32_t n = version == 1 ? 964 : 1068;
	return (flags & NDR_FLAG_NOALIGN) ? n - 2 : n;
}

uint32_t spoolss_os_version_size(bool ex, uint32_t flags) noexcept
{
	if (flags & NDR_FLAG_NO_NDR_SIZE) {
		return 0;
	}
	// five words and the 256-byte name window, then the extended words
	return ex ? 284 : 276;
}

uint32_t spoolss_unidrvextra_size(uint32_t flags) noexcept
{
	// a fixed layout of 32- and 16-bit members and two arrays
	return (flags & NDR_FLAG_NO_NDR_SIZE) ? 0 : 572;
}

uint32_t ndr_spoolss_PrinterEnumValues_align(enum winreg_Type type) noexcept
{
	switch (type) {
	case REG_SZ:
	case REG_EXPAND_SZ:
	case REG_MULTI_SZ:
	case REG_RESOURCE_LIST:
	case REG_RESOURCE_REQUIREMENTS_LIST:
		return NDR_FLAG_ALIGN2;
	case REG_DWORD:
	case REG_DWORD_BIG_ENDIAN:
	case REG_FULL_RESOURCE_DESCRIPTOR:
		return NDR_FLAG_ALIGN4;
	case REG_QWORD:
		return NDR_FLAG_ALIGN8;
	default:
		return 0;
	}
}

namespace {

enum ndr_err_code push_printer_data_fn(struct ndr_push *ndr, int ndr_flags, const void *r) noexcept
{
	return ndr_push_spoolss_PrinterData(ndr, ndr_flags, (const union spoolss_PrinterData *)r);
}

} // namespace

uint32_t ndr_size_spoolss_PrinterData(const union spoolss_PrinterData *r, uint32_t level, uint32_t flags) noexcept
{
	if (r == nullptr) {
		return 0;
	}
	return korvi::ndr::measured_size(ndr_size_union(r, flags, level, push_printer_data_fn));
}

void ndr_print_spoolss_Field(struct ndr_print *ndr, const char *name, const union spoolss_Field *r) noexcept
{
	uint32_t level = ndr_print_get_switch_value(ndr, r);
	ndr_print_union(ndr, name, (int)level, "spoolss_Field");
	switch (level) {
	case PRINTER_NOTIFY_TYPE:
		ndr_print_spoolss_PrintNotifyField(ndr, "field", (enum spoolss_PrintNotifyField)r->field);
		break;
	case JOB_NOTIFY_TYPE:
		ndr_print_spoolss_JobNotifyField(ndr, "field", (enum spoolss_JobNotifyField)r->field);
		break;
	default:
		ndr_print_uint16(ndr, "field", r->field);
		break;
	}
}

namespace {

// Level 101 carries its strings without the 2-byte alignment flag.
constexpr uint32_t kStr101 = NDR_FLAG_STR_NULLTERM;

enum ndr_err_code push_rel_strings(struct ndr_push *ndr, const char *const *s) noexcept
{
	if (*s == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	return with_flags(ndr, kStr101, [&]() noexcept {
		NDR_CHECK(ndr_push_relative_ptr2_start(ndr, s));
		NDR_CHECK(ndr_push_string(ndr, NDR_SCALARS, *s));
		return ndr_push_relative_ptr2_end(ndr, s);
	});
}

// A relative member's offset, read as the record's own members are.
enum ndr_err_code pull_rel_offset(struct ndr_pull *ndr, uint32_t *ofs) noexcept
{
	uint32_t save = ndr->flags;
	ndr_set_flags(&ndr->flags, kStr101);
	enum ndr_err_code err = ndr_pull_uint32(ndr, NDR_SCALARS, ofs);
	ndr->flags = save;
	return err;
}

// The offset of a relative member: a target allocated for it (a text's
// holder) and its position noted, or NULL for offset 0.
template <typename T>
enum ndr_err_code pull_rel_ptr1(struct ndr_pull *ndr, T **p, const char *what) noexcept
{
	uint32_t ofs = 0;
	NDR_CHECK(pull_rel_offset(ndr, &ofs));
	if (ofs == 0) {
		*p = nullptr;
		return NDR_ERR_SUCCESS;
	}
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	*p = static_cast<T *>(korvi::ndr::pull_alloc_zero(ndr, sizeof(T), 1, what, what, __location__, &err));
	if (*p == nullptr) {
		return err;
	}
	return ndr_pull_relative_ptr1(ndr, *p, ofs);
}

// A relative pointee: read where its offset points, under itself as the
// memory context, then back to the fixed part.
// A text (held is false: p is the member, the key of its offset) goes
// under the current context instead.
template <typename T, typename Fn>
enum ndr_err_code pull_rel_ptr2(struct ndr_pull *ndr, T *p, uint32_t flags, bool held, Fn fn) noexcept
{
	if (p == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	uint32_t save_flags = ndr->flags;
	ndr_set_flags(&ndr->flags, flags);
	uint32_t save_offset = ndr->offset;
	NDR_CHECK(ndr_pull_relative_ptr2(ndr, p));
	HPOOL_CTX *mem = NDR_PULL_GET_MEM_CTX(ndr);
	if (held) {
		NDR_PULL_SET_MEM_CTX(ndr, p);
	}
	NDR_CHECK(fn());
	NDR_PULL_SET_MEM_CTX(ndr, mem);
	if (ndr->offset > ndr->relative_highest_offset) {
		ndr->relative_highest_offset = ndr->offset;
	}
	ndr->offset = save_offset;
	ndr->flags = save_flags;
	return NDR_ERR_SUCCESS;
}

// The offset of a relative text or list, noted under the member itself;
// the member marks it pending until the buffers pass reads it.
template <typename T>
enum ndr_err_code pull_rel_text1(struct ndr_pull *ndr, T *p) noexcept
{
	uint32_t ofs = 0;
	NDR_CHECK(pull_rel_offset(ndr, &ofs));
	if (ofs == 0) {
		*p = nullptr;
		return NDR_ERR_SUCCESS;
	}
	if constexpr (std::is_same_v<T, const char *>) {
		*p = korvi::ndr::gen::pending_string;
	} else {
		*p = const_cast<const char **>(korvi::ndr::gen::pending_string_list);
	}
	return ndr_pull_relative_ptr1(ndr, p, ofs);
}

enum ndr_err_code pull_rel_string(struct ndr_pull *ndr, const char **s) noexcept
{
	if (*s == nullptr) {
		return NDR_ERR_SUCCESS;
	}
	return pull_rel_ptr2(ndr, s, kStr101, false, [&]() noexcept { return ndr_pull_string(ndr, NDR_SCALARS, s); });
}

} // namespace

enum ndr_err_code ndr_push_spoolss_DriverInfo101(struct ndr_push *ndr, int ndr_flags,
                                                 const struct spoolss_DriverInfo101 *r) noexcept
{
	auto ptr1 = [&](const void *p, uint32_t flags) noexcept {
		return with_flags(ndr, flags, [&]() noexcept { return ndr_push_relative_ptr1(ndr, p); });
	};
	if (ndr_flags & NDR_SCALARS) {
		if (r->file_count > 0 && r->file_info == nullptr) {
			return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array %s with %u elements",
			                      "file_info", r->file_count);
		}
		NDR_CHECK(ndr_push_align(ndr, 8));
		NDR_CHECK(ndr_push_spoolss_DriverOSVersion(ndr, NDR_SCALARS, r->version));
		NDR_CHECK(ptr1(rel_text_key(&r->driver_name), kStr101));
		NDR_CHECK(ptr1(rel_text_key(&r->architecture), kStr101));
		NDR_CHECK(ndr_push_relative_ptr1(ndr, r->file_info));
		NDR_CHECK(ndr_push_uint32(ndr, NDR_SCALARS, r->file_count));
		NDR_CHECK(ptr1(rel_text_key(&r->monitor_name), kStr101));
		NDR_CHECK(ptr1(rel_text_key(&r->default_datatype), kStr101));
		NDR_CHECK(ptr1(r->previous_names != nullptr ? &r->previous_names : nullptr, kStr101));
		NDR_CHECK(ndr_push_NTTIME(ndr, NDR_SCALARS, r->driver_date));
		NDR_CHECK(ndr_push_hyper(ndr, NDR_SCALARS, r->driver_version));
		NDR_CHECK(ptr1(rel_text_key(&r->manufacturer_name), kStr101));
		NDR_CHECK(ptr1(rel_text_key(&r->manufacturer_url), kStr101));
		NDR_CHECK(ptr1(rel_text_key(&r->hardware_id), kStr101));
		NDR_CHECK(ptr1(rel_text_key(&r->provider), kStr101));
		NDR_CHECK(ndr_push_trailer_align(ndr, 8));
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(push_rel_strings(ndr, &r->driver_name));
		NDR_CHECK(push_rel_strings(ndr, &r->architecture));
		if (r->file_info != nullptr) {
			// the records without a count: their scalars, then their names.
			// The array as a whole sits on a 4-byte boundary of the buffer
			// and its records follow each other with no padding: padding
			// of a record's own would count from where the array was
			// built, not from where the reverse layout moves it.
			NDR_CHECK(with_flags(ndr, NDR_FLAG_ALIGN4, [&]() noexcept {
				return ndr_push_relative_ptr2_start(ndr, r->file_info);
			}));
			NDR_CHECK(with_flags(ndr, NDR_FLAG_NOALIGN, [&]() noexcept {
				for (uint32_t i = 0; i < r->file_count; i++) {
					NDR_CHECK(ndr_push_spoolss_DriverFileInfo(ndr, NDR_SCALARS, &r->file_info[i]));
				}
				return NDR_ERR_SUCCESS;
			}));
			for (uint32_t i = 0; i < r->file_count; i++) {
				NDR_CHECK(ndr_push_spoolss_DriverFileInfo(ndr, NDR_BUFFERS, &r->file_info[i]));
			}
			NDR_CHECK(with_flags(ndr, NDR_FLAG_ALIGN4,
			                     [&]() noexcept { return ndr_push_relative_ptr2_end(ndr, r->file_info); }));
		}
		NDR_CHECK(push_rel_strings(ndr, &r->monitor_name));
		NDR_CHECK(push_rel_strings(ndr, &r->default_datatype));
		if (r->previous_names != nullptr) {
			NDR_CHECK(with_flags(ndr, kStr101, [&]() noexcept {
				NDR_CHECK(ndr_push_relative_ptr2_start(ndr, &r->previous_names));
				NDR_CHECK(ndr_push_string_array(ndr, NDR_SCALARS, r->previous_names));
				return ndr_push_relative_ptr2_end(ndr, &r->previous_names);
			}));
		}
		NDR_CHECK(push_rel_strings(ndr, &r->manufacturer_name));
		NDR_CHECK(push_rel_strings(ndr, &r->manufacturer_url));
		NDR_CHECK(push_rel_strings(ndr, &r->hardware_id));
		NDR_CHECK(push_rel_strings(ndr, &r->provider));
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_spoolss_DriverInfo101(struct ndr_pull *ndr, int ndr_flags,
                                                 struct spoolss_DriverInfo101 *r) noexcept
{
	if (ndr_flags & NDR_SCALARS) {
		NDR_CHECK(ndr_pull_align(ndr, 8));
		NDR_CHECK(ndr_pull_spoolss_DriverOSVersion(ndr, NDR_SCALARS, &r->version));
		NDR_PULL_FIX_CURRENT_MEM_CTX(ndr);
		NDR_CHECK(pull_rel_text1(ndr, &r->driver_name));
		NDR_CHECK(pull_rel_text1(ndr, &r->architecture));
		NDR_CHECK(pull_rel_ptr1(ndr, &r->file_info, "r->file_info"));
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &r->file_count));
		NDR_CHECK(pull_rel_text1(ndr, &r->monitor_name));
		NDR_CHECK(pull_rel_text1(ndr, &r->default_datatype));
		NDR_CHECK(pull_rel_text1(ndr, &r->previous_names));
		NDR_CHECK(ndr_pull_NTTIME(ndr, NDR_SCALARS, &r->driver_date));
		NDR_CHECK(ndr_pull_hyper(ndr, NDR_SCALARS, &r->driver_version));
		NDR_CHECK(pull_rel_text1(ndr, &r->manufacturer_name));
		NDR_CHECK(pull_rel_text1(ndr, &r->manufacturer_url));
		NDR_CHECK(pull_rel_text1(ndr, &r->hardware_id));
		NDR_CHECK(pull_rel_text1(ndr, &r->provider));
		NDR_CHECK(ndr_pull_trailer_align(ndr, 8));
	}
	if (ndr_flags & NDR_BUFFERS) {
		NDR_CHECK(pull_rel_string(ndr, &r->driver_name));
		NDR_CHECK(pull_rel_string(ndr, &r->architecture));
		if (r->file_info != nullptr) {
			struct spoolss_DriverFileInfo *holder = r->file_info;
			NDR_CHECK(pull_rel_ptr2(ndr, holder, 0, true, [&]() noexcept {
				// the count came off the wire: bound it by the bytes left
				// (12 per record) before allocating
				NDR_PULL_ARRAY_CHECK(ndr, r->file_count, sizeof(struct spoolss_DriverFileInfo), 12);
				struct spoolss_DriverFileInfo *files = nullptr;
				NDR_PULL_ALLOC_N(ndr, files, r->file_count == 0 ? 1 : r->file_count);
				r->file_info = files;
				HPOOL_CTX *mem = NDR_PULL_GET_MEM_CTX(ndr);
				NDR_PULL_SET_MEM_CTX(ndr, files);
				// the records are packed from the offset on, wherever it
				// points: no alignment before a record
				uint32_t save_flags = ndr->flags;
				ndr_set_flags(&ndr->flags, NDR_FLAG_NOALIGN);
				for (uint32_t i = 0; i < r->file_count; i++) {
					NDR_CHECK(ndr_pull_spoolss_DriverFileInfo(ndr, NDR_SCALARS, &files[i]));
				}
				ndr->flags = save_flags;
				for (uint32_t i = 0; i < r->file_count; i++) {
					NDR_CHECK(ndr_pull_spoolss_DriverFileInfo(ndr, NDR_BUFFERS, &files[i]));
				}
				NDR_PULL_SET_MEM_CTX(ndr, mem);
				return NDR_ERR_SUCCESS;
			}));
		}
		NDR_CHECK(pull_rel_string(ndr, &r->monitor_name));
		NDR_CHECK(pull_rel_string(ndr, &r->default_datatype));
		if (r->previous_names != nullptr) {
			NDR_CHECK(pull_rel_ptr2(ndr, &r->previous_names, kStr101, false, [&]() noexcept {
				return ndr_pull_string_array(ndr, NDR_SCALARS, &r->previous_names);
			}));
		}
		NDR_CHECK(pull_rel_string(ndr, &r->manufacturer_name));
		NDR_CHECK(pull_rel_string(ndr, &r->manufacturer_url));
		NDR_CHECK(pull_rel_string(ndr, &r->hardware_id));
		NDR_CHECK(pull_rel_string(ndr, &r->provider));
	}
	return NDR_ERR_SUCCESS;
}
