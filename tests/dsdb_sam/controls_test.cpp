// The controls a search's helper flags become, on a request that has none
// yet and on one that has some already.
#include <cstring>

#include <gtest/gtest.h>

#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/vrx_fixture.h"

namespace {

class FlagControls : public korvi::test::vrx_test {
protected:
	struct vrx_request *request(void *ctx)
	{
		struct vrx_request *req = nullptr;
		if (vrx_build_search_req(&req, vrx, ctx, nullptr, VRX_SCOPE_BASE, nullptr, nullptr, nullptr, nullptr,
		                         vrx_search_default_callback, nullptr) != VRX_SUCCESS)
			return nullptr;
		return req;
	}
};

TEST_F(FlagControls, DataOrderAndEarlierControls)
{
	// The flags' controls come after a request's own, in the table's order,
	// with the data their readers expect, each a chunk a module may take
	// away from the request; a failed allocation leaves nothing behind.
	const uint32_t flags = DSDB_SEARCH_SEARCH_ALL_PARTITIONS | DSDB_SEARCH_EXTENDED_DN | DSDB_MODIFY_WITH_RELAX;
	for (const char *earlier : {(const char *)nullptr, "1.2.3.4"}) {
		SCOPED_TRACE(earlier != nullptr ? earlier : "none");
		auto op = [&](HPOOL_CTX *ctx) {
			struct vrx_request *req = request(ctx);
			if (req == nullptr)
				return false;
			if ((earlier != nullptr &&
			     vrx_request_add_control(req, earlier, false, nullptr) != VRX_SUCCESS) ||
			    dsdb_request_add_controls(req, flags) != VRX_SUCCESS) {
				hpool_free(req);
				return false;
			}
			struct vrx_control **c = req->controls;
			unsigned first = earlier != nullptr ? 1 : 0;
			if (earlier != nullptr) {
				EXPECT_STREQ(c[0]->oid, earlier);
			}
			EXPECT_STREQ(c[first]->oid, VRX_CONTROL_SEARCH_OPTIONS_OID);
			EXPECT_TRUE(c[first]->critical);
			EXPECT_EQ(static_cast<struct vrx_search_options_control *>(c[first]->data)->search_options, 2u);
			EXPECT_STREQ(c[first + 1]->oid, VRX_CONTROL_EXTENDED_DN_OID);
			EXPECT_TRUE(c[first + 1]->critical);
			EXPECT_EQ(static_cast<struct vrx_extended_dn_control *>(c[first + 1]->data)->type, 1);
			EXPECT_STREQ(c[first + 2]->oid, VRX_CONTROL_RELAX_OID);
			EXPECT_FALSE(c[first + 2]->critical);
			EXPECT_EQ(c[first + 2]->data, nullptr);
			EXPECT_EQ(c[first + 3], nullptr);
			struct vrx_control **rest = vrx_controls_except_specified(c, ctx, c[first]);
			bool taken = rest != nullptr;
			hpool_free(req);
			hpool_free(rest);
			return taken;
		};
		EXPECT_GT(korvi::test::run_alloc_failures(op), 0u);
	}
}

TEST_F(FlagControls, AControlIsAddedOnce)
{
	struct vrx_request *req = request(mem);
	ASSERT_NE(req, nullptr);
	ASSERT_EQ(vrx_request_add_control(req, VRX_CONTROL_EXTENDED_DN_OID, false, nullptr), VRX_SUCCESS);
	EXPECT_EQ(dsdb_request_add_controls(req, DSDB_SEARCH_EXTENDED_DN), VRX_ERR_ATTRIBUTE_OR_VALUE_EXISTS);
	EXPECT_EQ(dsdb_request_add_controls(nullptr, DSDB_SEARCH_EXTENDED_DN), VRX_ERR_OPERATIONS_ERROR);
	hpool_free(req);
}

} // namespace
