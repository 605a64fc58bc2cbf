/* The status interface from C: constants are plain values usable in
 * switch labels and static initialisers, and the lookups work. */
#include <string.h>

#include <korvi/status.h>

static const NTSTATUS fixed_status = NT_STATUS_ACCESS_DENIED;
static const WERROR fixed_werror = WERR_BADFILE;

/* Compiles only if NT_STATUS_V turns a constant status into an integer constant expression, as
   case labels require; the argument itself may be a run-time value. */
static int classify(NTSTATUS s)
{
	switch (NT_STATUS_V(s)) {
	case NT_STATUS_V(NT_STATUS_OK):
		return 0;
	case NT_STATUS_V(NT_STATUS_ACCESS_DENIED):
		return 1;
	default:
		return 2;
	}
}

/* Returns the number of the first check that failed, or 0. */
int cabi_status(void)
{
	uint8_t cls = 0;
	uint32_t code = 0;

	if (classify(fixed_status) != 1 || classify(NT_STATUS_OK) != 0) {
		return 1;
	}
	if (!NT_STATUS_IS_ERR(fixed_status) || NT_STATUS_IS_OK(fixed_status)) {
		return 2;
	}
	if (strcmp(nt_errstr(fixed_status), "NT_STATUS_ACCESS_DENIED") != 0) {
		return 3;
	}
	if (strcmp(win_errstr(fixed_werror), "WERR_BADFILE") != 0) {
		return 4;
	}
	if (strcmp(hresult_errstr(HRES_E_ACCESSDENIED), "HRES_E_ACCESSDENIED") != 0) {
		return 5;
	}
	/* cls and code start at 0, so the expected pair can only come from the call, which reports
	   through both pointers. */
	ntstatus_to_dos(NT_STATUS_WRONG_PASSWORD, &cls, &code);
	if (cls != ERRSRV || code != ERRbadpw) {
		return 6;
	}
	if (!W_ERROR_EQUAL(ntstatus_to_werror(fixed_status), WERR_ACCESS_DENIED)) {
		return 7;
	}
	/* The name is passed in lower case to show that the lookup ignores case. */
	if (!NT_STATUS_EQUAL(nt_status_string_to_code("nt_status_ok"), NT_STATUS_OK)) {
		return 8;
	}
	/* The tables are read directly here, which also checks that the exported arrays and their
	   element layout are usable from C. */
	if (strcmp(nt_errs[0].name, "NT_STATUS_OK") != 0 || nt_err_desc[0].message == NULL) {
		return 9;
	}
	if (strcmp(dos_err_strs[0].message, "Success") != 0) {
		return 10;
	}
	return 0;
}
