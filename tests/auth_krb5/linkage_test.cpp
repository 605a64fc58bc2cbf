// The library links Heimdal's Kerberos and GSS-API, never MIT's.
#include <gtest/gtest.h>

#include <string>

#include "common/command.h"

namespace {

TEST(Linkage, HeimdalOnly)
{
	std::string ldd = korvi::test::command_output(std::string("ldd ") + KORVI_BINARY_DIR + "/libkorvi.so");
	EXPECT_NE(ldd.find("libkrb5.so.26"), std::string::npos) << ldd;
	EXPECT_NE(ldd.find("libgssapi.so.3"), std::string::npos) << ldd;
	EXPECT_EQ(ldd.find("libkrb5.so.3"), std::string::npos) << ldd;
	EXPECT_EQ(ldd.find("libgssapi_krb5.so.2"), std::string::npos) << ldd;
}

} // namespace
