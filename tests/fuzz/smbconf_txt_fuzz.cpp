// Configuration text through the text back-end: every share, parameter and
// include list of whatever the file holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <korvi/smbconf.h>
#include "common/tmp_path.h"

// Each input replaces the content of one per-process file, which is then loaded by path; the
// listing's own service and parameter names drive the lookups, whose results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string path = korvi::test::process_dir("korvi-smbconf-fuzz-") + "/smb.conf";
	static int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	// The descriptor stays open between inputs, so O_TRUNC acts only once: without ftruncate, a
	// 10-byte input after a 100-byte one would keep 90 stale bytes. A short write skips the input.
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
		return 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	if (mem == nullptr)
		return 0;
	struct smbconf_ctx *c = nullptr;
	if (smbconf_init_txt(mem, &c, path.c_str()) == SBC_ERR_OK) {
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		if (smbconf_get_config(c, mem, &n, &all) == SBC_ERR_OK) {
			for (uint32_t i = 0; i < n; i++) {
				uint32_t ni = 0;
				char **inc = nullptr;
				smbconf_get_includes(c, mem, all[i]->name, &ni, &inc);
				for (uint32_t j = 0; j < all[i]->param_count; j++) {
					char *v = nullptr;
					smbconf_get_parameter(c, mem, all[i]->name, all[i]->names[j], &v);
				}
			}
		}
	}
	hpool_free(mem);
	return 0;
}
