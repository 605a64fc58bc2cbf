/* A loadable module whose init function fails. */
#include <korvi/ntstatus.h>

NTSTATUS korvi_init_module(void);

NTSTATUS korvi_init_module(void)
{
	return NT_STATUS_NO_SUCH_FILE;
}
