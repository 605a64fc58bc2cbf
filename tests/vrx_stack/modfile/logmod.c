/* A module file for the loader tests: its initialiser appends its name to
 * the file named by VRX_TEST_MODULE_LOG and returns VRX_TEST_MODULE_RESULT. */
#include <stdio.h>
#include <stdlib.h>

int vrx_init_module(const char *version);

int vrx_init_module(const char *version)
{
	const char *log = getenv("VRX_TEST_MODULE_LOG");
	if (log != NULL) {
		FILE *f = fopen(log, "a");
		if (f != NULL) {
			fprintf(f, "%s %s\n", VRX_TEST_MODULE_NAME, version);
			fclose(f);
		}
	}
	return VRX_TEST_MODULE_RESULT;
}
