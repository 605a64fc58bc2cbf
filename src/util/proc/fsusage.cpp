// File-system usage in 512-byte units, whatever the block size.
#include <korvi/util_proc.h>

#include <sys/statvfs.h>

namespace {

uint64_t to_512(uint64_t blocks, uint64_t bsize)
{
	if (bsize == 0 || bsize == 512)
		return blocks;
	if (bsize > 512)
		return blocks * (bsize / 512);
	return (blocks + 1) / (512 / bsize);
}

} // namespace

extern "C" int sys_fsusage(const char *path, uint64_t *dfree, uint64_t *dsize) noexcept
{
	struct statvfs fsd;
	if (statvfs(path, &fsd) < 0)
		return -1;
	uint64_t bsize = fsd.f_frsize != 0 ? fsd.f_frsize : fsd.f_bsize;
	*dsize = to_512(fsd.f_blocks, bsize);
	*dfree = to_512(fsd.f_bavail, bsize);
	return 0;
}
