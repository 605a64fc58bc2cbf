// The registry configuration back-end: what it stores and how it reads back,
// the parameters it refuses, the value types it renders, the cases the two
// back-ends share, and a writer killed inside a share creation.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <korvi/param_kx3.h>
#include <korvi/registry.h>
#include <korvi/smbconf.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "registry_db/reg_fixture.h"
#include "smbconf_fixture.h"
#include "common/proc_locks.h"

using smbconf_test::ctx_ptr;
using smbconf_test::params_of;
using smbconf_test::strings_of;

namespace {

class SmbconfReg : public korvi::test::RegistryFixture {
protected:
	ctx_ptr open_reg(const char *path = nullptr)
	{
		struct smbconf_ctx *c = nullptr;
		EXPECT_EQ(smbconf_init_reg(nullptr, &c, path), SBC_ERR_OK);
		return ctx_ptr(c);
	}
	// Writes a raw value on a key below the configuration key.
	void put_value(const std::string &path, const char *name, uint32_t type, const std::vector<uint8_t> &data)
	{
		struct security_token *token = nullptr;
		ASSERT_TRUE(NT_STATUS_IS_OK(registry_create_admin_token(mem, &token)));
		struct registry_key *key = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(reg_open_path(mem, path.c_str(), KEY_ALL_ACCESS, token, &key)));
		struct registry_value v = {type, {(uint8_t *)data.data(), data.size()}};
		ASSERT_TRUE(W_ERROR_IS_OK(reg_setvalue(key, name, &v)));
		hpool_free(key);
	}
	std::string share(struct smbconf_ctx *c, const char *name)
	{
		struct smbconf_service *s = nullptr;
		sbcErr e = smbconf_get_share(c, mem, name, &s);
		return SBC_ERROR_IS_OK(e) ? params_of(s) : sbcErrorString(e);
	}
	std::string param(struct smbconf_ctx *c, const char *share, const char *name)
	{
		char *v = nullptr;
		sbcErr e = smbconf_get_parameter(c, mem, share, name, &v);
		return SBC_ERROR_IS_OK(e) ? v : sbcErrorString(e);
	}
};

std::vector<uint8_t> utf16_multi(std::initializer_list<const char *> list)
{
	std::vector<uint8_t> out;
	for (const char *s : list) {
		for (; *s; s++) {
			out.push_back((uint8_t)*s);
			out.push_back(0);
		}
		out.push_back(0);
		out.push_back(0);
	}
	out.push_back(0);
	out.push_back(0);
	return out;
}

} // namespace

TEST_F(SmbconfReg, OpenAndStore)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	EXPECT_STREQ(c->path, "HKLM\\SOFTWARE\\Korvi\\smbconf");
	EXPECT_TRUE(smbconf_is_writeable(c.get()));
	EXPECT_EQ(c->ops, &smbconf_ops_reg);
	// Clustering is off, so the "gkvf" option does not matter.
	EXPECT_FALSE(smbconf_backend_requires_messaging(c.get()));
	for (const char *source : {"registry:", "REG:", "reg:HKLM\\SOFTWARE\\Korvi\\smbconf"}) {
		struct smbconf_ctx *d = nullptr;
		ASSERT_EQ(smbconf_init(mem, &d, source), SBC_ERR_OK) << source;
		EXPECT_EQ(d->ops, &smbconf_ops_reg);
		EXPECT_STREQ(d->path, "HKLM\\SOFTWARE\\Korvi\\smbconf");
		smbconf_shutdown(d);
	}

	ASSERT_EQ(smbconf_create_share(c.get(), "zeta"), SBC_ERR_OK);
	ASSERT_EQ(smbconf_set_parameter(c.get(), "zeta", "path", "/z"), SBC_ERR_OK);
	ASSERT_EQ(smbconf_set_global_parameter(c.get(), "workgroup", "WG"), SBC_ERR_OK);
	const char *incs[] = {"/i1", "/i2"};
	ASSERT_EQ(smbconf_set_includes(c.get(), "zeta", 2, incs), SBC_ERR_OK);
	// The unnamed share: values on the configuration key itself.
	ASSERT_EQ(smbconf_set_parameter(c.get(), nullptr, "comment", "root"), SBC_ERR_OK);

	uint32_t n = 0;
	char **names = nullptr;
	ASSERT_EQ(smbconf_get_share_names(c.get(), mem, &n, &names), SBC_ERR_OK);
	EXPECT_EQ(strings_of(n, names), (std::vector<std::string>{"global", "zeta"}));
	EXPECT_EQ(share(c.get(), "zeta"), "path=/z;include=/i1;include=/i2;");
	EXPECT_EQ(share(c.get(), "global"), "workgroup=WG;");
	EXPECT_EQ(share(c.get(), nullptr), "comment=root;");
	uint32_t ni = 0;
	char **inc = nullptr;
	ASSERT_EQ(smbconf_get_includes(c.get(), mem, "zeta", &ni, &inc), SBC_ERR_OK);
	EXPECT_EQ(strings_of(ni, inc), (std::vector<std::string>{"/i1", "/i2"}));

	// The store survives the context, and a second context on the same
	// database sees it.
	c.reset();
	auto d = open_reg();
	EXPECT_EQ(param(d.get(), "ZETA", "path"), "/z");
	EXPECT_EQ(param(d.get(), "global", "workgroup"), "WG");

	// The back-end's own creation slot tells an existing key apart.
	korvi::test::LogCapture log;
	EXPECT_EQ(d->ops->create_share(d.get(), "zeta"), SBC_ERR_FILE_EXISTS);
	EXPECT_TRUE(log.has("Key 'zeta' already exists."));

	// Includes: a count of 0 removes the list; deleting twice is fine.
	ASSERT_EQ(smbconf_set_includes(d.get(), "zeta", 0, nullptr), SBC_ERR_OK);
	EXPECT_EQ(share(d.get(), "zeta"), "path=/z;");
	EXPECT_EQ(smbconf_set_includes(d.get(), "zeta", 1, nullptr), SBC_ERR_INVALID_PARAM);
	ASSERT_EQ(smbconf_set_global_includes(d.get(), 1, incs), SBC_ERR_OK);
	ASSERT_EQ(smbconf_delete_global_includes(d.get()), SBC_ERR_OK);
	ASSERT_EQ(smbconf_delete_includes(d.get(), "global"), SBC_ERR_OK);
	EXPECT_EQ(share(d.get(), "global"), "workgroup=WG;");

	// Parameters: deleting a missing one is no error.
	ASSERT_EQ(smbconf_delete_parameter(d.get(), "zeta", "path"), SBC_ERR_OK);
	ASSERT_EQ(smbconf_delete_parameter(d.get(), "zeta", "path"), SBC_ERR_OK);
	EXPECT_EQ(param(d.get(), "zeta", "path"), "SBC_ERR_INVALID_PARAM");
	EXPECT_EQ(smbconf_delete_parameter(d.get(), "missing", "path"), SBC_ERR_NO_SUCH_SERVICE);

	// Deleting the unnamed share empties the configuration key's values.
	ASSERT_EQ(smbconf_delete_share(d.get(), nullptr), SBC_ERR_OK);
	EXPECT_EQ(share(d.get(), nullptr), "");
	EXPECT_EQ(smbconf_get_share_names(d.get(), mem, &n, &names), SBC_ERR_OK);
	EXPECT_EQ(n, 2u);

	// Dropping removes every share, the values of the unnamed share stay.
	ASSERT_EQ(smbconf_set_parameter(d.get(), nullptr, "comment", "kept"), SBC_ERR_OK);
	ASSERT_EQ(smbconf_drop(d.get()), SBC_ERR_OK);
	ASSERT_EQ(smbconf_get_share_names(d.get(), mem, &n, &names), SBC_ERR_OK);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(names, nullptr);
	EXPECT_FALSE(smbconf_share_exists(d.get(), "global"));
	EXPECT_EQ(share(d.get(), nullptr), "comment=kept;");
	struct smbconf_service **all = nullptr;
	ASSERT_EQ(smbconf_get_config(d.get(), mem, &n, &all), SBC_ERR_OK);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(all, nullptr);
}

TEST_F(SmbconfReg, ParametersAreCheckedAndCanonicalised)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	ASSERT_EQ(smbconf_create_share(c.get(), "s"), SBC_ERR_OK);
	ASSERT_EQ(smbconf_create_share(c.get(), "GLOBAL"), SBC_ERR_OK);
	struct {
		const char *share, *name, *value;
		sbcErr want;
	} const cases[] = {
	        {"s", "lock directory", "/l", SBC_ERR_INVALID_PARAM},
	        {"s", "Lock Directory", "/l", SBC_ERR_INVALID_PARAM},
	        {"s", "lockdirectory", "/l", SBC_ERR_INVALID_PARAM},
	        {"s", "lock dir", "/l", SBC_ERR_INVALID_PARAM},
	        {"s", "CONFIG BACKEND", "registry", SBC_ERR_INVALID_PARAM},
	        {"s", "include", "/i", SBC_ERR_INVALID_PARAM},
	        {"s", "In Clude", "/i", SBC_ERR_INVALID_PARAM},
	        {"s", "includes", "/i", SBC_ERR_INVALID_PARAM},
	        {"s", "state directory", "/s", SBC_ERR_INVALID_PARAM},
	        {"s", "no such parameter", "x", SBC_ERR_INVALID_PARAM},
	        {"s", "writeable", "perhaps", SBC_ERR_INVALID_PARAM}, // inverted, no boolean
	        {"s", "path", nullptr, SBC_ERR_INVALID_PARAM},
	        {"s", "workgroup", "W", SBC_ERR_INVALID_PARAM}, // global outside "global"
	        {nullptr, "workgroup", "W", SBC_ERR_INVALID_PARAM},
	        {"GLOBAL", "workgroup", "W", SBC_ERR_OK},
	        {"missing", "path", "/p", SBC_ERR_NO_SUCH_SERVICE},
	        {"s", "writeable", "yes", SBC_ERR_OK}, // synonym with inverted meaning
	        {"s", "my:option", "v", SBC_ERR_OK},   // parametric options pass
	};
	korvi::test::LogCapture log;
	for (const auto &k : cases)
		EXPECT_EQ(smbconf_set_parameter(c.get(), k.share, k.name, k.value), k.want)
		        << (k.share ? k.share : "(null)") << " " << k.name;
	EXPECT_TRUE(log.has("Parameter 'Lock Directory' not allowed in registry."));
	EXPECT_TRUE(log.has("Global parameter 'workgroup' not allowed in service definition ('s')."));
	EXPECT_TRUE(log.has("Global parameter 'workgroup' not allowed in service definition ('smbconf')."));
	EXPECT_TRUE(log.has("Invalid parameter 'no such parameter' given."));

	// Stored under the canonical name with the inverted value; a synonym is
	// not looked up on reading.
	EXPECT_EQ(share(c.get(), "s"), "read only=no;my:option=v;");
	EXPECT_EQ(param(c.get(), "s", "read only"), "no");
	EXPECT_EQ(param(c.get(), "s", "writeable"), "SBC_ERR_INVALID_PARAM");
	EXPECT_EQ(param(c.get(), "s", "include"), "SBC_ERR_INVALID_PARAM");
	EXPECT_EQ(param(c.get(), "GLOBAL", "workgroup"), "W");
	EXPECT_EQ(smbconf_delete_parameter(c.get(), "s", "includes"), SBC_ERR_INVALID_PARAM);
}

TEST_F(SmbconfReg, ValuesOfEveryTypeReadAsText)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	ASSERT_EQ(smbconf_create_share(c.get(), "s"), SBC_ERR_OK);
	const std::string key = "HKLM\\SOFTWARE\\Korvi\\smbconf\\s";
	put_value(key, "max connections", REG_DWORD, {0xff, 0xff, 0xff, 0xff});
	put_value(key, "comment", REG_MULTI_SZ, utf16_multi({"a", "b"}));
	put_value(key, "path", REG_BINARY, {1, 2, 3});
	put_value(key, "browseable", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
	put_value(key, "guest ok", REG_DWORD, {1, 2}); // too short for a number
	put_value(key, "no such parameter", REG_SZ, {'x', 0, 0, 0});
	// An include list that is no multi-string counts as none.
	put_value(key, "includes", REG_SZ, {'x', 0, 0, 0});
	EXPECT_EQ(share(c.get(), "s"), "max connections=-1;comment=\"a\" \"b\" ;path=binary (3 bytes);"
	                               "browseable=<unprintable>;guest ok=<null>;");
	uint32_t n = 9;
	char **inc = nullptr;
	EXPECT_EQ(smbconf_get_includes(c.get(), mem, "s", &n, &inc), SBC_ERR_OK);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(inc, nullptr);
	EXPECT_EQ(param(c.get(), "s", "max connections"), "-1");
	EXPECT_EQ(param(c.get(), "s", "guest ok"), "SBC_ERR_NOMEM"); // no text form
}

TEST_F(SmbconfReg, OtherConfigurationKey)
{
	auto c = open_reg("HKLM\\Custom\\conf");
	ASSERT_TRUE(c);
	ASSERT_EQ(smbconf_create_share(c.get(), "x"), SBC_ERR_OK);
	EXPECT_EQ(smbconf_set_parameter(c.get(), nullptr, "workgroup", "W"), SBC_ERR_INVALID_PARAM);
	auto d = open_reg();
	EXPECT_FALSE(smbconf_share_exists(d.get(), "x"));
	// A path outside every hive is refused, and takes no database reference.
	int refs = korvi::registry::regdb_refcount();
	struct smbconf_ctx *bad = nullptr;
	EXPECT_EQ(smbconf_init_reg(nullptr, &bad, "NOHIVE\\x"), SBC_ERR_BADFILE);
	EXPECT_EQ(bad, nullptr);
	EXPECT_EQ(korvi::registry::regdb_refcount(), refs);
}

// One table, both stores: a text file and a registry holding the same
// configuration.
TEST_F(SmbconfReg, SharedCasesOnBothBackends)
{
	std::string conf = dir.write("shared.conf", "[zeta]\n path = /z\n include = /i1\n include = /i2\n"
	                                            "[global]\n workgroup = WG\n");
	struct smbconf_ctx *t = nullptr;
	ASSERT_EQ(smbconf_init_txt(nullptr, &t, conf.c_str()), SBC_ERR_OK);
	ctx_ptr txt(t);
	auto reg = open_reg();
	ASSERT_TRUE(reg);
	char *zn[] = {(char *)"path", (char *)"include", (char *)"INCLUDE"};
	char *zv[] = {(char *)"/z", (char *)"/i1", (char *)"/i2"};
	struct smbconf_service zeta = {(char *)"zeta", 3, zn, zv};
	ASSERT_EQ(smbconf_create_set_share(reg.get(), &zeta), SBC_ERR_OK);
	ASSERT_EQ(smbconf_set_global_parameter(reg.get(), "workgroup", "WG"), SBC_ERR_OK);

	for (struct smbconf_ctx *c : {txt.get(), reg.get()}) {
		SCOPED_TRACE(c == txt.get() ? "text" : "registry");
		uint32_t n = 0;
		char **names = nullptr;
		ASSERT_EQ(smbconf_get_share_names(c, mem, &n, &names), SBC_ERR_OK);
		EXPECT_EQ(strings_of(n, names), (std::vector<std::string>{"global", "zeta"}));
		EXPECT_EQ(share(c, "zeta"), "path=/z;include=/i1;include=/i2;");
		EXPECT_EQ(share(c, "nope"), "SBC_ERR_NO_SUCH_SERVICE");
		EXPECT_EQ(param(c, "zeta", "PATH"), "/z");
		EXPECT_EQ(param(c, "zeta", "comment"), "SBC_ERR_INVALID_PARAM");
		EXPECT_EQ(param(c, "nope", "path"), "SBC_ERR_NO_SUCH_SERVICE");
		char *v = nullptr;
		EXPECT_EQ(smbconf_get_global_parameter(c, mem, "workgroup", &v), SBC_ERR_OK);
		EXPECT_STREQ(v, "WG");
		uint32_t ni = 0;
		char **inc = nullptr;
		ASSERT_EQ(smbconf_get_includes(c, mem, "zeta", &ni, &inc), SBC_ERR_OK);
		EXPECT_EQ(strings_of(ni, inc), (std::vector<std::string>{"/i1", "/i2"}));
		EXPECT_EQ(smbconf_create_share(c, "ZETA"), SBC_ERR_FILE_EXISTS);
		EXPECT_EQ(smbconf_create_set_share(c, &zeta), SBC_ERR_FILE_EXISTS);
		EXPECT_EQ(smbconf_delete_share(c, "nope"), SBC_ERR_NO_SUCH_SERVICE);
		EXPECT_EQ(smbconf_transaction_start(c), SBC_ERR_OK);
		EXPECT_EQ(smbconf_transaction_commit(c), SBC_ERR_OK);
		struct smbconf_csn csn = {0};
		EXPECT_TRUE(smbconf_changed(c, &csn, nullptr, nullptr));
		EXPECT_FALSE(smbconf_changed(c, &csn, nullptr, nullptr));
		struct smbconf_service **all = nullptr;
		ASSERT_EQ(smbconf_get_config(c, mem, &n, &all), SBC_ERR_OK);
		ASSERT_EQ(n, 2u);
		EXPECT_STREQ(all[0]->name, "global");
		EXPECT_STREQ(all[1]->name, "zeta");
	}
	// Where the stores differ: only the registry changes.
	EXPECT_EQ(smbconf_create_share(txt.get(), "new"), SBC_ERR_NOT_SUPPORTED);
	EXPECT_EQ(smbconf_create_share(reg.get(), "new"), SBC_ERR_OK);
	struct smbconf_csn csn = {0};
	smbconf_changed(reg.get(), &csn, nullptr, nullptr);
	EXPECT_EQ(smbconf_delete_share(reg.get(), "new"), SBC_ERR_OK);
	EXPECT_TRUE(smbconf_changed(reg.get(), &csn, nullptr, nullptr));
	EXPECT_FALSE(smbconf_share_exists(reg.get(), "new"));
}

TEST_F(SmbconfReg, CreateSetShareCancelsOnARefusedParameter)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	char *names[] = {(char *)"path", (char *)"include", (char *)"workgroup"};
	char *values[] = {(char *)"/p", (char *)"/i", (char *)"W"};
	struct smbconf_service svc = {(char *)"s", 3, names, values};
	EXPECT_EQ(smbconf_create_set_share(c.get(), &svc), SBC_ERR_INVALID_PARAM);
	EXPECT_FALSE(smbconf_share_exists(c.get(), "s"));
	svc.param_count = 2;
	ASSERT_EQ(smbconf_create_set_share(c.get(), &svc), SBC_ERR_OK);
	EXPECT_EQ(share(c.get(), "s"), "path=/p;include=/i;");
}

TEST_F(SmbconfReg, AllocationFailuresOverGetConfig)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	char *names[] = {(char *)"path", (char *)"comment", (char *)"include"};
	char *values[] = {(char *)"/p", (char *)"c", (char *)"/i"};
	for (const char *s : {"a", "b", "global"}) {
		struct smbconf_service svc = {(char *)s, 2, names, values};
		if (strcmp(s, "global") != 0)
			svc.param_count = 3;
		ASSERT_EQ(smbconf_create_set_share(c.get(), &svc), SBC_ERR_OK);
	}
	// Read from the store's records in place, a failed allocation ends the
	// read in SBC_ERR_NOMEM; a read that succeeds holds every share.
	size_t full = 0;
	auto op = [&](HPOOL_CTX *m) {
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		sbcErr err = smbconf_get_config(c.get(), m, &n, &all);
		if (!SBC_ERROR_IS_OK(err)) {
			EXPECT_EQ(err, SBC_ERR_NOMEM) << sbcErrorString(err);
			return false;
		}
		EXPECT_EQ(n, 3u);
		full += n == 3;
		return true;
	};
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	HPOOL_CTX *warm = hpool_new(nullptr);
	EXPECT_TRUE(op(warm));
	hpool_free(warm);
	EXPECT_GT(korvi::test::run_alloc_failures(op, nullptr, opts), 10u);
	EXPECT_GE(full, 2u); // the warm-up and the last run, where nothing failed
}

// The whole configuration is read under one lock of the store: it must give
// what reading the shares one by one (each read locking on its own) gives,
// and leave the store writable afterwards, whether the read succeeded or
// ran out of memory half way.
TEST_F(SmbconfReg, WholeReadUnderOneLockAgreesWithSharesReadOneByOne)
{
	auto c = open_reg();
	ASSERT_TRUE(c);
	char *names[] = {(char *)"path", (char *)"comment", (char *)"include"};
	for (int i = 0; i < 40; i++) {
		std::string name = "s" + std::to_string(i), path = "/p/" + std::to_string(i);
		char *values[] = {(char *)path.c_str(), (char *)name.c_str(), (char *)"/inc"};
		struct smbconf_service svc = {(char *)name.c_str(), (uint32_t)(i % 3 + 1), names, values};
		ASSERT_EQ(smbconf_create_set_share(c.get(), &svc), SBC_ERR_OK);
	}
	uint32_t count = 0;
	char **share_names = nullptr;
	ASSERT_EQ(smbconf_get_share_names(c.get(), mem, &count, &share_names), SBC_ERR_OK);
	std::vector<std::string> one_by_one;
	for (uint32_t i = 0; i < count; i++)
		one_by_one.push_back(std::string(share_names[i]) + ":" + share(c.get(), share_names[i]));

	auto whole = [&]() {
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		std::vector<std::string> out;
		EXPECT_EQ(smbconf_get_config(c.get(), mem, &n, &all), SBC_ERR_OK);
		for (uint32_t i = 0; i < n; i++)
			out.push_back(std::string(all[i]->name) + ":" + params_of(all[i]));
		return out;
	};
	EXPECT_EQ(whole(), one_by_one);
	EXPECT_EQ(smbconf_set_parameter(c.get(), "s1", "comment", "changed"), SBC_ERR_OK);
	EXPECT_EQ(param(c.get(), "s1", "comment"), "changed");

	// A read cut short by a failed allocation gives the lock back too.
	auto op = [&](HPOOL_CTX *m) {
		uint32_t n = 0;
		struct smbconf_service **all = nullptr;
		return SBC_ERROR_IS_OK(smbconf_get_config(c.get(), m, &n, &all));
	};
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures(op, nullptr, opts);
	EXPECT_EQ(smbconf_set_parameter(c.get(), "s2", "comment", "again"), SBC_ERR_OK);
	EXPECT_EQ(param(c.get(), "s2", "comment"), "again");

	// Inside the caller's transaction the read sees the transaction's changes.
	ASSERT_EQ(smbconf_transaction_start(c.get()), SBC_ERR_OK);
	EXPECT_EQ(smbconf_set_parameter(c.get(), "s3", "comment", "in-tx"), SBC_ERR_OK);
	bool seen = false;
	for (const auto &line : whole())
		seen |= line.rfind("s3:", 0) == 0 && line.find("comment=in-tx;") != std::string::npos;
	EXPECT_TRUE(seen);
	EXPECT_EQ(smbconf_transaction_commit(c.get()), SBC_ERR_OK);
}

// A writer killed with -9 at any point inside smbconf_create_set_share
// leaves the share whole or absent.
TEST_F(SmbconfReg, KilledWriterLeavesAllOrNothing)
{
	constexpr int kParams = 40;
	std::vector<std::string> comments;
	for (int i = 0; i < kParams; i++)
		comments.push_back("value " + std::to_string(i));
	for (int round = 0; round < 8; round++) {
		korvi::test::close_registry();
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(ready[0]);
			struct smbconf_ctx *c = nullptr;
			if (smbconf_init_reg(nullptr, &c, nullptr) != SBC_ERR_OK)
				_exit(2);
			// Opening the registry takes longer than a round of writes:
			// the parent's clock starts once the writer is writing.
			if (write(ready[1], "r", 1) != 1)
				_exit(3);
			std::vector<char *> names, values;
			for (int i = 0; i < kParams; i++) {
				names.push_back((char *)(i % 2 ? "comment" : "path"));
				values.push_back((char *)comments[i].c_str());
			}
			names.back() = (char *)"include";
			struct smbconf_service svc = {(char *)"s", (uint32_t)kParams, names.data(), values.data()};
			for (;;) {
				smbconf_create_set_share(c, &svc);
				smbconf_delete_share(c, "s");
			}
		}
		close(ready[1]);
		char byte;
		ASSERT_EQ(read(ready[0], &byte, 1), 1);
		close(ready[0]);
		usleep(500 + round * 1700);
		kill(pid, SIGKILL);
		int status = 0;
		waitpid(pid, &status, 0);
		ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

		auto c = open_reg();
		ASSERT_TRUE(c);
		struct smbconf_service *s = nullptr;
		sbcErr err = smbconf_get_share(c.get(), mem, "s", &s);
		if (SBC_ERROR_IS_OK(err)) {
			// The last path and comment win on the key; the include list is whole.
			std::vector<std::string> got;
			for (uint32_t i = 0; i < s->param_count; i++)
				got.push_back(std::string(s->names[i]) + "=" + s->values[i]);
			std::sort(got.begin(), got.end());
			EXPECT_EQ(got, (std::vector<std::string>{"comment=value " + std::to_string(kParams - 3),
			                                         "include=value " + std::to_string(kParams - 1),
			                                         "path=value " + std::to_string(kParams - 2)}));
		} else {
			EXPECT_EQ(err, SBC_ERR_NO_SUCH_SERVICE);
		}
	}
}

// A set that waits for another process's transaction, which deletes the
// share meanwhile, reports the share gone, not "out of memory". The other
// process commits only once this one is seen waiting for the store's lock,
// so the set is past its own look-up of the share every run.
TEST_F(SmbconfReg, ASetWhoseShareGoesWhileItWaitsSaysSo)
{
	{
		auto c = open_reg();
		ASSERT_TRUE(c);
		ASSERT_EQ(smbconf_create_share(c.get(), "s"), SBC_ERR_OK);
	}
	korvi::test::close_registry();
	auto c = open_reg();
	ASSERT_TRUE(c);
	ASSERT_TRUE(smbconf_share_exists(c.get(), "s"));
	// The store's locks lie on its file and on the file of its locks
	// beside it (made at the first transaction, which made the share).
	struct stat st, al;
	ASSERT_EQ(stat(db_path().c_str(), &st), 0);
	if (stat((db_path() + "_AL").c_str(), &al) != 0)
		al.st_ino = st.st_ino;
	pid_t parent = getpid();
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(ready[0]);
		korvi::test::close_registry();
		struct smbconf_ctx *other = nullptr;
		if (smbconf_init_reg(nullptr, &other, nullptr) != SBC_ERR_OK ||
		    smbconf_transaction_start(other) != SBC_ERR_OK || smbconf_delete_share(other, "s") != SBC_ERR_OK)
			_exit(2);
		if (write(ready[1], "r", 1) != 1)
			_exit(3);
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!korvi::test::waits_for_lock(parent, st.st_ino) && !korvi::test::waits_for_lock(parent, al.st_ino))
			if (std::chrono::steady_clock::now() > until)
				_exit(4);
		_exit(smbconf_transaction_commit(other) == SBC_ERR_OK ? 0 : 5);
	}
	close(ready[1]);
	char byte;
	ASSERT_EQ(read(ready[0], &byte, 1), 1);
	close(ready[0]);
	EXPECT_EQ(smbconf_set_parameter(c.get(), "s", "comment", "x"), SBC_ERR_NO_SUCH_SERVICE);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_FALSE(smbconf_share_exists(c.get(), "s"));
}
