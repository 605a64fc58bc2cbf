// Every exported function that grows or writes an object from a source,
// given the object's own bytes as that source, against the same call given
// a copy of them. The rows come from the exported prototypes at build time
// (tools/alias_rows.py); a function that reads its source after growing
// over it reads freed memory under AddressSanitizer, and a wrong result
// shows in every build.
#include <gtest/gtest.h>

#include "util_alias/alias_generated.h"

namespace {

class GeneratedAlias : public ::testing::TestWithParam<alias_gen::row> {};

TEST_P(GeneratedAlias, OwnBytesActAsACopy)
{
	const alias_gen::row &r = GetParam();
	static const char *const places[] = {"start", "middle", "end"};
	for (int where = 0; where < 3; where++) {
		HPOOL_CTX *a = hpool_new(nullptr), *b = hpool_new(nullptr);
		ASSERT_TRUE(a != nullptr && b != nullptr);
		std::string copied = r.run(b, where, false);
		std::string own = r.run(a, where, true);
		EXPECT_EQ(own, copied) << r.name << " given its object's own bytes at their " << places[where];
		hpool_free(a);
		hpool_free(b);
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, GeneratedAlias, ::testing::ValuesIn(alias_gen::generated_rows()),
                         [](const ::testing::TestParamInfo<alias_gen::row> &info) {
	                         return std::string(info.param.name);
                         });

} // namespace
