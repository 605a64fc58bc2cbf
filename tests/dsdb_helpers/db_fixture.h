// A fresh kvf-backed directory database in a temporary folder.
#pragma once

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>
#include "common/tmp_path.h"

namespace dsdb_test {

using attrs_t = std::vector<std::pair<std::string, std::vector<std::string>>>;

class DbFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A death test's child re-runs this set-up and then dies without its
		// tear-down: it makes its folder inside its parent's, which the
		// parent's tear-down removes.
		std::string tmpl = korvi::test::tmp_template("dsdb");
		bool nested = false;
		if (const char *outer = getenv("KORVI_TEST_DB_DIR")) {
			const char *colon = strchr(outer, ':');
			nested = colon != nullptr && atol(outer) == (long)getppid();
			if (nested)
				tmpl = std::string(colon + 1) + "/childXXXXXX";
		}
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		if (!nested)
			setenv("KORVI_TEST_DB_DIR", (std::to_string(getpid()) + ":" + dir).c_str(), 1);
		setenv("VRX_MODULES_PATH", VRX_MODULE_DIR, 1);
		mem = hpool_new(nullptr);
		vrx = vrx_init(mem, nullptr);
		ASSERT_NE(vrx, nullptr);
		vrx_set_debug(
		        vrx, [](void *, int, const char *, va_list) {}, nullptr);
		std::string path = dir + "/sam.kvf";
		ASSERT_EQ(vrx_connect(vrx, path.c_str(), VRX_FLG_NOSYNC, nullptr), VRX_SUCCESS) << vrx_errstring(vrx);
	}
	void TearDown() override
	{
		hpool_free(mem);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	struct vrx_message *msg(const std::string &dn, const attrs_t &attrs, int flags = 0)
	{
		struct vrx_message *m = vrx_msg_new(mem);
		m->dn = vrx_dn_new(m, vrx, dn.c_str());
		for (const auto &a : attrs) {
			vrx_msg_add_empty(m, a.first.c_str(), flags, nullptr);
			for (const auto &v : a.second) {
				// Values may be binary: copied with their NULs and one more.
				auto *data = (uint8_t *)hpool_size(m, v.size() + 1);
				memcpy(data, v.data(), v.size());
				data[v.size()] = 0;
				struct vrx_val val = {data, (uint32_t)v.size()};
				vrx_msg_add_value(m, a.first.c_str(), &val, nullptr);
			}
		}
		return m;
	}
	void add(const std::string &dn, const attrs_t &attrs)
	{
		ASSERT_EQ(vrx_add(vrx, msg(dn, attrs)), VRX_SUCCESS) << dn << ": " << vrx_errstring(vrx);
	}
	struct vrx_dn *dn(const char *text) { return vrx_dn_new(mem, vrx, text); }

	std::string dir;
	HPOOL_CTX *mem = nullptr;
	struct vrx_context *vrx = nullptr;
};

} // namespace dsdb_test
