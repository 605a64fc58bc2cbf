// LDIF reading and writing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <korvi/hpool.h>
#include <korvi/vrx.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "common/time_limits.h"

namespace {

class VrxLdif : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem_ctx = hpool_new(nullptr);
		vrx = vrx_init(mem_ctx, nullptr);
		ASSERT_NE(vrx, nullptr);
		vrx_set_debug(
		        vrx,
		        [](void *p, int, const char *fmt, va_list ap) {
			        char *s = hpool_vasprintf(nullptr, fmt, ap);
			        *static_cast<std::string *>(p) += std::string(s != nullptr ? s : "") + "\n";
			        hpool_free(s);
		        },
		        &log);
		char tmpl[] = "/tmp/vrxldifXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		hpool_free(mem_ctx);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// "name=value|..." of the first record, or "NULL".
	std::string read(const std::string &text, int *changetype = nullptr)
	{
		const char *s = text.c_str();
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
		if (l == nullptr)
			return "NULL";
		if (changetype != nullptr)
			*changetype = l->changetype;
		std::string r = vrx_dn_get_linearized(l->msg->dn);
		for (uint32_t i = 0; i < l->msg->num_elements; i++) {
			const auto &el = l->msg->elements[i];
			r += "|" + std::string(el.name) + (el.flags != 0 ? "/" + std::to_string(el.flags) : "") + "=";
			for (uint32_t j = 0; j < el.num_values; j++)
				r += (j > 0 ? "," : "") +
				     std::string((const char *)el.values[j].data, el.values[j].length);
		}
		vrx_ldif_read_free(vrx, l);
		return r;
	}
	std::string write(const char *attr, const std::string &value, int changetype = 0)
	{
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, "cn=x");
		struct vrx_val v = {(uint8_t *)value.data(), (uint32_t)value.size()};
		vrx_msg_add_value(m, attr, &v, nullptr);
		char *s = vrx_ldif_message_string(vrx, mem_ctx, (enum vrx_changetype)changetype, m);
		return s != nullptr ? s : "NULL";
	}
	void *mem_ctx = nullptr;
	struct vrx_context *vrx = nullptr;
	std::string log, dir;
};

TEST_F(VrxLdif, ReadingLines)
{
	std::string reg = dir + "/value", empty = dir + "/empty", fifo = dir + "/fifo";
	std::ofstream(reg) << "from\nfile";
	std::ofstream(empty).close();
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	struct {
		std::string in, out;
	} cases[] = {
	        {"dn: cn=a\ncn: x\n\n", "cn=a|cn=x"},
	        {"\n\ndn: cn=a\ndescription: abc\n def\n", "cn=a|description=abcdef"},
	        {"dn: cn=a\n# a comment\ncn: x\n", "cn=a|cn=x"},
	        {"dn: cn=a\ncn:: eA==\n", "cn=a|cn=x"},
	        {"dn: cn=a\ncn:: eA\n", "cn=a|cn=x"},
	        // A value that does not decode fails the whole record.
	        {"dn: cn=a\nsn: y\ncn:: e A==\n", "NULL"},
	        {"dn:: Y249YQ==\ncn: x\n", "cn=a|cn=x"},
	        {"dn: cn=a\ncn :x\n", "cn=a|cn =x"},
	        {"dn: cn=a\ncn: a\nsn: b\ncn: c\n", "cn=a|cn=a|sn=b|cn=c"},
	        {"dn: cn=a\ncn: a\ncn: b\n", "cn=a|cn=a,b"},
	        {"dn: cn=a\ncn:\n", "cn=a|cn="},
	        {"dn: cn=a\ncn: a\ncn:\n", "NULL"},
	        {"cn: a\ndn: cn=a\n", "NULL"},
	        {"dn: cn=a,=b\n", "NULL"},
	        {"dn: cn=a\ncn:< file://" + reg + "\n", "cn=a|cn=from\nfile"},
	        {"dn: cn=a\ncn:< file://" + empty + "\n", "NULL"},
	        {"dn: cn=a\ncn:< file://" + dir + "/missing\n", "NULL"},
	        {"dn: cn=a\ncn:< file://" + fifo + "\n", "NULL"},
	        {"dn: cn=a\ncn:< file:///dev/zero\n", "NULL"},
	        {"dn: cn=a\ncn:< " + reg + "\n", "NULL"},
	        {"dn: cn=a\nchangetype: modify\nadd: cn\ncn: y\n-\nreplace: sn\nsn: z\n", "cn=a|cn/1=y|sn/2=z"},
	        {"dn: cn=a\nchangetype: rename\ncn: x\n", "cn=a|cn=x"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(read(c.in), c.out) << c.in;
	// The log names the attribute, never the value.
	log.clear();
	EXPECT_EQ(read("dn: cn=a\nuserPassword:: c2VjcmV0!\n"), "NULL");
	EXPECT_NE(log.find("userPassword"), std::string::npos);
	EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);

	const char *two = "dn: cn=a\ncn: 1\n\n\ndn: cn=b\ncn: 2\n";
	struct vrx_ldif *a = vrx_ldif_read_string(vrx, &two);
	struct vrx_ldif *b = vrx_ldif_read_string(vrx, &two);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(b->msg->dn), "cn=b");
	EXPECT_EQ(vrx_ldif_read_string(vrx, &two), nullptr);
}

TEST_F(VrxLdif, Modrdn)
{
	int ct = 0;
	EXPECT_EQ(read("dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\n", &ct),
	          "cn=a,dc=x|newrdn=cn=b|deleteoldrdn=1");
	EXPECT_EQ(ct, VRX_CHANGETYPE_MODRDN);
	EXPECT_EQ(read("dn: cn=a,dc=x\nchangetype: moddn\nnewrdn: cn=b\n"), "NULL");
	EXPECT_EQ(read("dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: yes\n"), "NULL");
	const char *s = "dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 0\n";
	struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
	ASSERT_NE(l, nullptr);
	struct vrx_dn *newdn = nullptr, *sup = nullptr;
	bool del = true;
	ASSERT_EQ(vrx_ldif_parse_modrdn(vrx, l, mem_ctx, nullptr, nullptr, &del, &sup, &newdn), VRX_SUCCESS);
	EXPECT_FALSE(del);
	EXPECT_EQ(sup, nullptr);
	EXPECT_STREQ(vrx_dn_get_linearized(newdn), "cn=b,dc=x");
	l->msg->num_elements = 1;
	EXPECT_EQ(vrx_ldif_parse_modrdn(vrx, l, mem_ctx, nullptr, nullptr, nullptr, nullptr, nullptr), VRX_ERR_OTHER);
}

TEST_F(VrxLdif, WritingFoldingBase64AndRedaction)
{
	std::string out = write("cn", std::string(200, 'a'));
	size_t first = out.find('\n', out.find('\n') + 1);
	std::string line1 = out.substr(out.find('\n') + 1, first - out.find('\n') - 1);
	EXPECT_EQ(line1.size(), 78u);
	EXPECT_EQ(line1.substr(0, 4), "cn: ");
	size_t second = out.find('\n', first + 1);
	EXPECT_EQ(out.substr(first + 1, second - first - 1), " " + std::string(77, 'a'));

	struct {
		std::string value, line;
	} cases[] = {{" x", "cn:: IHg="},
	             {":x", "cn:: Ong="},
	             {"a\nb", "cn:: YQpi"},
	             {"\x80", "cn:: gA=="},
	             {std::string("a\0b", 3), "cn:: YQBi"},
	             {"<x", "cn: <x"},
	             {"x ", "cn: x "}};
	for (const auto &c : cases)
		EXPECT_EQ(write("cn", c.value), "dn: cn=x\n" + c.line + "\n\n") << c.value;
	EXPECT_EQ(write("cn", "y", VRX_CHANGETYPE_ADD), "dn: cn=x\nchangetype: add\ncn: y\n\n");

	// Written text reads back to the same values.
	for (const auto &c : cases) {
		std::string text = write("cn", c.value);
		EXPECT_EQ(read(text), "cn=x|cn=" + c.value) << text;
	}

	static const char *secrets[] = {"unicodePwd", nullptr};
	ASSERT_EQ(vrx_set_opaque(vrx, "VRX_SECRET_ATTRIBUTE_LIST", secrets), VRX_SUCCESS);
	struct vrx_message *m = vrx_msg_new(mem_ctx);
	m->dn = vrx_dn_new(m, vrx, "cn=x");
	vrx_msg_add_string(m, "unicodePwd", "hunter2");
	char *redacted = vrx_ldif_message_redacted_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
	EXPECT_STREQ(redacted, "dn: cn=x\n# unicodePwd::: REDACTED SECRET ATTRIBUTE\n\n");
	char *plain = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
	EXPECT_STREQ(plain, "dn: cn=x\nunicodePwd: hunter2\n\n");
}

TEST_F(VrxLdif, ReaderUnderAllocationFailure)
{
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		const char *s = "dn: cn=a\ncn: x\ncn: y\nsn:: eA==\ndescription: long\n  folded\n";
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
		if (l == nullptr)
			return false;
		vrx_ldif_read_free(vrx, l);
		return true;
	});
}

// A long value is folded one character at a time; the string writer must stay
// linear and give exactly what the file writer gives.
TEST_F(VrxLdif, LongValuesWriteInLinearTime)
{
	struct vrx_message *m = vrx_msg_new(mem_ctx);
	m->dn = vrx_dn_new(m, vrx, "cn=x");
	std::string plain(1500000, 'a'), binary(300000, '\x80');
	struct vrx_val v1 = {(uint8_t *)plain.data(), (uint32_t)plain.size()};
	struct vrx_val v2 = {(uint8_t *)binary.data(), (uint32_t)binary.size()};
	vrx_msg_add_value(m, "description", &v1, nullptr);
	vrx_msg_add_value(m, "jpegPhoto", &v2, nullptr);

	auto start = std::chrono::steady_clock::now();
	char *s = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
	auto took = std::chrono::steady_clock::now() - start;
	ASSERT_NE(s, nullptr);
	EXPECT_LT(took, korvi::test::runaway_bound(3000));
	EXPECT_EQ(hpool_get_size(s), strlen(s) + 1);

	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	ASSERT_NE(f, nullptr);
	struct vrx_ldif ldif = {VRX_CHANGETYPE_NONE, m};
	EXPECT_GT(vrx_ldif_write_file(vrx, f, &ldif), 0);
	fclose(f);
	EXPECT_EQ(std::string(s), std::string(buf, len));
	free(buf);
}

TEST_F(VrxLdif, WriterUnderAllocationFailure)
{
	const std::string long_value(600, 'z'); // messages refer to their strings, they do not copy them
	korvi::test::alloc_fail_options opts;
	// A value whose syntax copy fails is still written, as base64 of the stored bytes.
	opts.success_after_failure_ok = true;
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct vrx_message *m = vrx_msg_new(ctx);
		if (m == nullptr)
			return false;
		m->dn = vrx_dn_new(m, vrx, "cn=x");
		char *s = nullptr;
		if (m->dn != nullptr && vrx_msg_add_string(m, "cn", "y") == VRX_SUCCESS &&
		    vrx_msg_add_string(m, "description", long_value.c_str()) == VRX_SUCCESS)
			s = vrx_ldif_message_string(vrx, ctx, VRX_CHANGETYPE_ADD, m);
		hpool_free(m);
		return s != nullptr;
	}, nullptr, opts);
}

} // namespace
