/* A loadable module whose init function succeeds and leaves a mark. */
#include <stdlib.h>
#include <korvi/ntstatus.h>

NTSTATUS korvi_init_module(void);

NTSTATUS korvi_init_module(void)
{
	setenv("KORVI_TEST_MODULE_OK", "1", 1);
	return NT_STATUS_OK;
}
