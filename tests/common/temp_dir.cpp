/*
 * Creates, fills and removes a scratch tree. path_ is the only state: it is set once mkdtemp
 * succeeds, and while it is empty there is nothing to remove.
 */
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include "common/tmp_path.h"

namespace korvi::test {

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	// Takes files and empty directories alike; a nonzero result stops the walk and becomes nftw's
	// own.
	return ::remove(path);
}

} // namespace

temp_dir::temp_dir(const char *tag)
{
	std::string tmpl = tmp_template(std::string("korvi-") + tag + "-");
	if (mkdtemp(tmpl.data()) == nullptr) {
		ADD_FAILURE() << "cannot create " << tmpl;
		return;
	}
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	remove_now();
}

void temp_dir::remove_now()
{
	if (path_.empty())
		return;
	// FTW_DEPTH visits contents before their directory, which must be empty to go; FTW_PHYS
	// removes a symbolic link itself and does not follow it.
	if (nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
		ADD_FAILURE() << "cannot remove " << path_;
	// Cleared even after a failure, so the destructor does not try and report again.
	path_.clear();
}

std::string temp_dir::write(const std::string &name, const void *data, size_t len) const
{
	const std::string f = file(name);
	std::ofstream out(f, std::ios::binary);
	out.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
	EXPECT_TRUE(out.good()) << "cannot write " << f;
	return f;
}

std::string temp_dir::read(const std::string &name) const
{
	std::ifstream in(file(name), std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace korvi::test
