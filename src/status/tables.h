// Row types of the generated status tables (gen/status/tables.cpp).
#ifndef KORVI_STATUS_TABLES_H
#define KORVI_STATUS_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include <korvi/status.h>

namespace korvi::status {

struct werror_name_row {
	const char *name;
	WERROR code;
};

struct hresult_row {
	HRESULT code;
	const char *name;
	const char *message;
};

struct ntstatus_werror_row {
	NTSTATUS status;
	WERROR code;
};

struct ntstatus_dos_row {
	uint8_t dos_class;
	uint32_t dos_code;
	NTSTATUS status;
};

struct errno_ntstatus_row {
	int unix_error;
	NTSTATUS status;
};

struct dos_code_row {
	const char *name;
	uint32_t code;
};

struct dos_class_row {
	uint32_t dos_class;
	const char *name;
	const dos_code_row *codes;
};

extern const size_t dos_err_strs_count;
extern const werror_name_row werror_name_table[]; // ends with a NULL name
extern const hresult_row hresult_table[];         // sorted, by count
extern const size_t hresult_table_count;
extern const ntstatus_werror_row ntstatus_werror_table[]; // ends with {0, 0}
extern const ntstatus_dos_row ntstatus_dos_table[];
extern const size_t ntstatus_dos_table_count;
extern const ntstatus_dos_row dos_ntstatus_table[];
extern const size_t dos_ntstatus_table_count;
extern const errno_ntstatus_row errno_ntstatus_common_table[];
extern const size_t errno_ntstatus_common_count;
extern const dos_class_row dos_error_class_table[]; // ends with a NULL name

} // namespace korvi::status

#endif
