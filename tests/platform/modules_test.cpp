/*
 * Loads small shared libraries built for these tests and checks which status comes back when the
 * file, its entry point or its init function fails. The good module sets an environment variable,
 * which is how a test sees that its init function ran. That variable and the working directory
 * belong to the whole process, so tests reset them around their use.
 */
#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/status.h>
#include <korvi/util_modules.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string kDir = KORVI_TEST_MODULE_DIR;

// Counts runs of the two functions below; a test sets it to zero before relying on it.
int calls;
NTSTATUS ok_fn()
{
	calls++;
	return NT_STATUS_OK;
}
NTSTATUS bad_fn()
{
	calls++;
	return NT_STATUS_UNSUCCESSFUL;
}

TEST(Modules, RunInitFunctions)
{
	// No list at all counts as success.
	EXPECT_TRUE(run_init_functions(nullptr));
	// The failing function sits in the middle: the third must still run, and the overall result
	// must still be false. The null entry ends the list.
	init_module_fn three[] = {ok_fn, bad_fn, ok_fn, nullptr};
	calls = 0;
	EXPECT_FALSE(run_init_functions(three));
	EXPECT_EQ(calls, 3) << "every function runs";
	init_module_fn good[] = {ok_fn, nullptr};
	EXPECT_TRUE(run_init_functions(good));
}

TEST(Modules, LoadOne)
{
	unsetenv("KORVI_TEST_MODULE_OK");
	std::string ok = kDir + "/korvi_test_module_ok.so";
	EXPECT_TRUE(NT_STATUS_IS_OK(smb_load_module("ignored-for-absolute-paths", ok.c_str())));
	EXPECT_STREQ(getenv("KORVI_TEST_MODULE_OK"), "1");

	std::string fail = kDir + "/korvi_test_module_fail.so";
	// The init function's own status is passed through. It differs from the UNSUCCESSFUL given for
	// a file that cannot be loaded or has no entry point.
	EXPECT_TRUE(NT_STATUS_EQUAL(smb_load_module(nullptr, fail.c_str()), NT_STATUS_NO_SUCH_FILE));
	std::string noinit = kDir + "/korvi_test_module_noinit.so";
	EXPECT_TRUE(NT_STATUS_EQUAL(smb_probe_module(nullptr, noinit.c_str()), NT_STATUS_UNSUCCESSFUL));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb_load_module(nullptr, "/no/such/module.so"), NT_STATUS_UNSUCCESSFUL));
	EXPECT_TRUE(NT_STATUS_EQUAL(smb_load_module("gensec", nullptr), NT_STATUS_INVALID_PARAMETER));
	// A relative name must not leave the subsystem's directory.
	for (const char *climbing : {"../../tmp/evil", "..", "sub/../../evil", "sub/.."}) {
		// A ".." component is refused wherever the path would end up, so "sub/.." fails too. The
		// status tells a refused name from one that was looked for and not found.
		EXPECT_TRUE(NT_STATUS_EQUAL(smb_load_module("gensec", climbing), NT_STATUS_INVALID_PARAMETER))
		        << climbing;
	}
	// Names that only look like it stay inside and are merely not found.
	for (const char *inside : {"sub/not-installed", "..x", "x../y"}) {
		EXPECT_TRUE(NT_STATUS_EQUAL(smb_probe_module("gensec", inside), NT_STATUS_UNSUCCESSFUL)) << inside;
	}
	EXPECT_TRUE(NT_STATUS_EQUAL(smb_probe_module("gensec", "not-installed"), NT_STATUS_UNSUCCESSFUL));

	void *handle = nullptr;
	EXPECT_NE(load_module(ok.c_str(), false, &handle), nullptr);
	EXPECT_NE(handle, nullptr);
	EXPECT_EQ(load_module(noinit.c_str(), true, nullptr), nullptr);

	const char *list[] = {ok.c_str(), fail.c_str(), "/no/such.so", nullptr};
	// The result counts successes: one module loads, one has a failing init and one does not
	// exist. The failures do not stop the call.
	EXPECT_EQ(smb_load_modules(list), 1);
}

// Without a subsystem a relative name with a directory is the caller's
// path, taken from the working directory like any other.
TEST(Modules, RelativePathWithoutSubsystem)
{
	std::string here = std::filesystem::current_path();
	std::filesystem::current_path(std::filesystem::path(kDir).parent_path());
	std::string rel = std::filesystem::path(kDir).filename().string() + "/korvi_test_module_ok.so";
	std::string dotted = "./" + rel;
	// An earlier test in the same process may have left the mark set.
	unsetenv("KORVI_TEST_MODULE_OK");
	EXPECT_TRUE(NT_STATUS_IS_OK(smb_load_module(nullptr, rel.c_str())));
	EXPECT_STREQ(getenv("KORVI_TEST_MODULE_OK"), "1");
	const char *list[] = {rel.c_str(), dotted.c_str(), "no-such-dir/x.so", nullptr};
	// Both spellings name the module loaded just above, and each still counts as a success.
	EXPECT_EQ(smb_load_modules(list), 2);
	std::filesystem::current_path(here);
}

TEST(Modules, MissingSubsystemDirectory)
{
	void *ctx = hpool_named_const(nullptr, 0, "modules test");
	EXPECT_EQ(load_korvi_modules(ctx, "no-such-subsystem-korvi"), nullptr);
	// The one remaining block is the context itself.
	EXPECT_EQ(hpool_total_blocks(ctx), 1u) << "nothing left behind";
	hpool_free(ctx);
}

} // namespace
