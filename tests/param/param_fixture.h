// Shared helpers of the configuration tests.
#pragma once

#include <cstdio>
#include <string>

#include <korvi/hpool.h>
#include <korvi/param.h>

#include "param/param_internal.h"

namespace param_test {

// Prints a value the way the dump does.
inline std::string printed(const struct parm_struct *p, void *ptr)
{
	// open_memstream allocates buf and grows it, and buf and len are final only after a flush or
	// close, so fclose must come before the string is built.
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	lpcfg_print_parameter(p, ptr, f);
	fclose(f);
	std::string s(buf, len);
	// The string holds its own copy, so the malloc'd buffer is released here.
	free(buf);
	return s;
}

inline std::string dump_of(struct loadparm_context *lp_ctx, bool show_defaults = false)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	lpcfg_dump(lp_ctx, f, show_defaults, lpcfg_numservices(lp_ctx));
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

inline std::string write_file(const std::string &dir, const std::string &name, const std::string &text)
{
	std::string path = dir + "/" + name;
	FILE *f = fopen(path.c_str(), "w");
	// Writing by size() lets text with NUL bytes reach the file whole.
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
	return path;
}

} // namespace param_test
