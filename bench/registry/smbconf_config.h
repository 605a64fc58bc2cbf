// The registry benches' view of a configuration, the form both sides of a
// case are compared in before they are timed.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <korvi/hpool.h>
#include <korvi/smbconf.h>

namespace korvi::bench {

// Every share as "name: n=v; ...", sorted; empty when the read failed.
inline std::vector<std::string> config_of(struct smbconf_ctx *ctx)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	uint32_t n = 0;
	struct smbconf_service **all = nullptr;
	std::vector<std::string> out;
	if (smbconf_get_config(ctx, mem, &n, &all) == SBC_ERR_OK) {
		for (uint32_t i = 0; i < n; i++) {
			std::string s = std::string(all[i]->name) + ":";
			for (uint32_t j = 0; j < all[i]->param_count; j++)
				s += std::string(" ") + all[i]->names[j] + "=" + all[i]->values[j] + ";";
			out.push_back(s);
		}
	}
	hpool_free(mem);
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace korvi::bench
