/* Hand-written parts of the print spooler marshalling: the time print, the
 * device-mode and string-list sizes, the spooler's self-relative security
 * descriptor and the level-2 printer record writer. The records themselves
 * are generated (<korvi/gen/ndr_spoolss.h>), which includes this header once
 * its types are declared.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_NDR_SPOOLSS_H
#define KORVI_NDR_SPOOLSS_H

#include <korvi/export.h>
#include <korvi/ndr.h>

#include <korvi/gen/ndr_security.h>
#include <korvi/gen/ndr_spoolss.h>

KORVI_BEGIN_DECLS

/* Bytes the device mode's push writes with flags (220 plus its private
 * bytes, NDR64 rounding to 4); 0 for a NULL device mode, for one that
 * cannot be pushed, or while a size is being measured. Allocates nothing
 * that outlives the call. */
KORVI_EXPORT uint32_t _ndr_size_spoolss_DeviceMode(const struct spoolss_DeviceMode *devmode,
                                                   uint32_t flags) KORVI_NOEXCEPT;

/* Bytes the string list's push writes with flags; 4 for a NULL record, 0
 * while a size is being measured or when the push fails. Allocates nothing
 * that outlives the call. */
KORVI_EXPORT uint32_t ndr_size_spoolss_StringArray(const struct spoolss_StringArray *r, uint32_t flags) KORVI_NOEXCEPT;

/* Writes sd self-relative and little-endian, laid out forward whatever the
 * enclosing record chose: the ACLs' data before the SIDs'. The engine's
 * error of the first step that fails; the flags word is put back only on
 * success. Never reads the element flags beyond NDR_SCALARS/NDR_BUFFERS. */
KORVI_EXPORT enum ndr_err_code
ndr_push_spoolss_security_descriptor(struct ndr_push *ndr, int ndr_flags,
                                     const struct security_descriptor *sd) KORVI_NOEXCEPT;
/* Reads a self-relative descriptor into sd (caller's record), its parts
 * allocated under the current memory context; the generic descriptor
 * pull's error on failure. */
KORVI_EXPORT enum ndr_err_code ndr_pull_spoolss_security_descriptor(struct ndr_pull *ndr, int ndr_flags,
                                                                    struct security_descriptor *sd) KORVI_NOEXCEPT;
/* Prints sd as the generic descriptor print does; returns nothing,
 * allocates nothing the caller owns. */
KORVI_EXPORT void ndr_print_spoolss_security_descriptor(struct ndr_print *ndr, const char *name,
                                                        const struct security_descriptor *sd) KORVI_NOEXCEPT;

/* The alignment flag a printer value's data takes in an enumeration
 * buffer, by its registry type: NDR_FLAG_ALIGN2, 4 or 8, or 0. Never fails. */
KORVI_EXPORT uint32_t ndr_spoolss_PrinterEnumValues_align(enum winreg_Type type) KORVI_NOEXCEPT;

/* Bytes the printer value's push writes at level with flags; 0 for a NULL
 * value, while a size is being measured, or when the push fails. */
KORVI_EXPORT uint32_t ndr_size_spoolss_PrinterData(const union spoolss_PrinterData *r, uint32_t level,
                                                   uint32_t flags) KORVI_NOEXCEPT;

/* Writes file_count file records behind one offset, with no count of their
 * own; the engine's error of the first step that fails. */
KORVI_EXPORT enum ndr_err_code ndr_push_spoolss_DriverInfo101(struct ndr_push *ndr, int ndr_flags,
                                                              const struct spoolss_DriverInfo101 *r) KORVI_NOEXCEPT;
/* Reads a level-101 driver record into r (caller's record), its pointees
 * under the current memory context; file_count bounds the file records. */
KORVI_EXPORT enum ndr_err_code ndr_pull_spoolss_DriverInfo101(struct ndr_pull *ndr, int ndr_flags,
                                                              struct spoolss_DriverInfo101 *r) KORVI_NOEXCEPT;

/* Bytes the entries of an enumeration reply take in its byte string, in
 * the measuring layout (each variable part after the fixed parts, padded to
 * 8); 0 on any failure. Nothing stays allocated under mem_ctx. */
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPrinters_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                         union spoolss_PrinterInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumJobs_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                     union spoolss_JobInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPrinterDrivers_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                               union spoolss_DriverInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPrintProcessors_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                                union spoolss_PrintProcessorInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumForms_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                      union spoolss_FormInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPorts_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                      union spoolss_PortInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumMonitors_info(HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count,
                                                         union spoolss_MonitorInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPrintProcDataTypes_info(
        HPOOL_CTX *mem_ctx, uint32_t level, uint32_t count, union spoolss_PrintProcDataTypesInfo *info) KORVI_NOEXCEPT;
KORVI_EXPORT uint32_t ndr_size_spoolss_EnumPrinterDataEx_info(HPOOL_CTX *mem_ctx, uint32_t count,
                                                              struct spoolss_PrinterEnumValues *info) KORVI_NOEXCEPT;

KORVI_END_DECLS

#if defined(__cplusplus) && defined(KORVI_BUILDING_LIBRARY)
/* (this header may be read inside the generated header's C block) */
extern "C++" {
/* The sizes the generated device-mode code delimits its sub-contexts by:
 * what the record holds on push, what the wire said on pull. */
uint64_t spoolss_devmode_extra_size(const struct ndr_push *ndr, const struct spoolss_DeviceMode *r) noexcept;
uint64_t spoolss_devmode_extra_size(const struct ndr_pull *ndr, const struct spoolss_DeviceMode *r) noexcept;
uint64_t spoolss_devmode_ctr_size(const struct ndr_push *ndr, const struct spoolss_DevmodeContainer *r) noexcept;
uint64_t spoolss_devmode_ctr_size(const struct ndr_pull *ndr, const struct spoolss_DevmodeContainer *r) noexcept;
uint64_t spoolss_enum_values_data_size(const struct ndr_push *ndr, const struct spoolss_PrinterEnumValues *r) noexcept;
uint64_t spoolss_enum_values_data_size(const struct ndr_pull *ndr, const struct spoolss_PrinterEnumValues *r) noexcept;
}
size_t ndr_size_spoolss_Time(const struct spoolss_Time *r, uint32_t flags) noexcept;
uint32_t spoolss_port_data_size(int version, uint32_t flags) noexcept;
uint32_t spoolss_os_version_size(bool ex, uint32_t flags) noexcept;
uint32_t spoolss_unidrvextra_size(uint32_t flags) noexcept;
#endif

#endif
