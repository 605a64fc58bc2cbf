// LDIF reading and writing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "common/tmp_path.h"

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
		std::string tmpl_buf = korvi::test::tmp_template("vrxldif");
		char *tmpl = tmpl_buf.data();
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
	// Every record of the text, one "dn|name=value..." line each, as read()
	// gives them, up to the first NULL.
	std::string read_all(const std::string &text)
	{
		const char *s = text.c_str();
		std::string r;
		struct vrx_ldif *l;
		while ((l = vrx_ldif_read_string(vrx, &s)) != nullptr) {
			std::string one = vrx_dn_get_linearized(l->msg->dn);
			for (uint32_t i = 0; i < l->msg->num_elements; i++) {
				const auto &el = l->msg->elements[i];
				one += "|" + std::string(el.name) + "=";
				for (uint32_t j = 0; j < el.num_values; j++)
					one += (j > 0 ? "," : "") +
					       std::string((const char *)el.values[j].data, el.values[j].length);
			}
			r += one + "\n";
			vrx_ldif_read_free(vrx, l);
		}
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
	        // A line without a colon is no attribute: refused, never joined
	        // to the next line's name ("objectClass top\ncn") or dropped.
	        {"dn: cn=a\nobjectClass top\ncn: x\n", "NULL"},
	        {"dn: cn=a\ncn: x\nobjectClass top\n", "NULL"},
	        {"dn cn=a\ncn: x\n", "NULL"},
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

// A bad last record and the end of the input both give NULL; errno tells
// them apart, also when the bad record ends the file without a line end
// (feof is already true then).
TEST_F(VrxLdif, TheEndIsToldFromABadRecord)
{
	struct {
		const char *what;
		std::string text;
		int second_errno;
	} cases[] = {
	        {"bad base64 last, no final newline", "dn: cn=a\ncn: 1\n\ndn: cn=b\ncn:: e A==", EINVAL},
	        {"a line without a colon last", "dn: cn=a\ncn: 1\n\ndn: cn=b\nobjectClass top", EINVAL},
	        {"a good last record", "dn: cn=a\ncn: 1\n\ndn: cn=b\ncn: 2", 0},
	};
	for (const auto &c : cases) {
		std::string path = dir + "/in.ldif";
		std::ofstream(path, std::ios::binary) << c.text;
		FILE *f = fopen(path.c_str(), "r");
		ASSERT_NE(f, nullptr);
		struct vrx_ldif *first = vrx_ldif_read_file(vrx, f);
		ASSERT_NE(first, nullptr) << c.what;
		vrx_ldif_read_free(vrx, first);
		vrx_reset_err_string(vrx);
		errno = 12345;
		struct vrx_ldif *second = vrx_ldif_read_file(vrx, f);
		if (c.second_errno == 0) {
			ASSERT_NE(second, nullptr) << c.what;
			vrx_ldif_read_free(vrx, second);
		} else {
			EXPECT_EQ(second, nullptr) << c.what;
			EXPECT_EQ(errno, c.second_errno) << c.what;
			ASSERT_NE(vrx_errstring(vrx), nullptr) << c.what;
			EXPECT_NE(strstr(vrx_errstring(vrx), "Error:"), nullptr) << vrx_errstring(vrx);
		}
		errno = 12345;
		EXPECT_EQ(vrx_ldif_read_file(vrx, f), nullptr) << c.what;
		EXPECT_EQ(errno, 0) << c.what;
		fclose(f);
	}
	const char *none = "";
	errno = 12345;
	EXPECT_EQ(vrx_ldif_read_string(vrx, &none), nullptr);
	EXPECT_EQ(errno, 0);
}

// What other tools write: CRLF line ends (directory export tools), folded
// comments (ldapsearch -L folds its "# <dn>" line) and a leading version
// line (-L and -LL, and the format's own examples).
TEST_F(VrxLdif, ReadsTheFormsOtherToolsWrite)
{
	struct {
		const char *what;
		std::string in, out;
	} cases[] = {
	        {"CRLF", "dn: cn=a\r\ncn: x\r\n\r\ndn: cn=b\r\ncn: y\r\n", "cn=a|cn=x\ncn=b|cn=y\n"},
	        {"CRLF, folded and blank lines between records",
	         "\r\ndn: cn=a\r\ndescription: ab\r\n cd\r\n\r\n\r\ndn: cn=b\r\ncn: y",
	         "cn=a|description=abcd\ncn=b|cn=y\n"},
	        {"a CR that ends no line stays", "dn: cn=a\ncn: x\ry\n", "cn=a|cn=x\ry\n"},
	        {"folded comment inside a record", "dn: cn=a\ncn: x\n# a comment\n that is folded\nsn: y\n",
	         "cn=a|cn=x|sn=y\n"},
	        {"folded comment before a record",
	         "# cn=a long name,\n  ou=people\r\n  ,dc=x\ndn: cn=a long name,ou=people,dc=x\ncn: a\n\n"
	         "# cn=b\n folded\ndn: cn=b\ncn: y\n",
	         "cn=a long name,ou=people,dc=x|cn=a\ncn=b|cn=y\n"},
	        {"a comment's folded line starting with '#'", "dn: cn=a\n# c\n #d\ncn: x\n", "cn=a|cn=x\n"},
	        {"version line before the first dn", "version: 1\ndn: cn=a\ncn: x\n\ndn: cn=b\ncn: y\n",
	         "cn=a|cn=x\ncn=b|cn=y\n"},
	        {"version line, then a blank line", "version: 1\n\ndn: cn=a\ncn: x\n", "cn=a|cn=x\n"},
	        {"ldapsearch -L head, CRLF", "version: 1\r\n\r\n#\r\n# LDAPv3\r\n#\r\n\r\n# a\r\ndn: cn=a\r\ncn: x\r\n",
	         "cn=a|cn=x\n"},
	        {"only a version line", "version: 1\n", ""},
	        {"a version line after the dn is an attribute", "dn: cn=a\nversion: 1\n", "cn=a|version=1\n"},
	};
	for (const auto &c : cases) {
		log.clear();
		EXPECT_EQ(read_all(c.in), c.out) << c.what;
		EXPECT_EQ(log, "") << c.what;
	}
	EXPECT_EQ(read_all("version: 2\ndn: cn=a\n"), "");
	EXPECT_NE(log.find("must be a dn not 'version'"), std::string::npos) << log;
}

// A DN is written in base64 where a plain "dn: " line would not read back
// as the same DN; every other DN is written as before.
TEST_F(VrxLdif, DnsReadBackAsThemselves)
{
	const std::string needs[] = {"cn=a\nsn: injected,dc=x", "cn=a\r,dc=x", "cn=a\rb,dc=x", " cn=a,dc=x",
	                             "cn=a,dc=x "};
	for (const auto &dn : needs) {
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		struct vrx_val v = {(uint8_t *)dn.data(), (uint32_t)dn.size()};
		m->dn = vrx_dn_from_vrx_val(m, vrx, &v);
		ASSERT_NE(m->dn, nullptr) << dn;
		vrx_msg_add_string(m, "cn", "a");
		char *s = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
		ASSERT_NE(s, nullptr) << dn;
		std::string text = s;
		EXPECT_EQ(text.substr(0, 5), "dn:: ") << text;
		EXPECT_EQ(text.substr(text.find('\n')), "\ncn: a\n\n") << text;
		const char *p = s;
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &p);
		ASSERT_NE(l, nullptr) << text;
		EXPECT_EQ(l->msg->num_elements, 1u) << text;
		EXPECT_STREQ(vrx_dn_get_extended_linearized(mem_ctx, l->msg->dn, 1), dn.c_str()) << text;
		vrx_ldif_read_free(vrx, l);
	}
	// A long one is folded like a value.
	std::string long_dn = "cn=" + std::string(100, 'x') + "\n,dc=x";
	struct vrx_message *m = vrx_msg_new(mem_ctx);
	struct vrx_val v = {(uint8_t *)long_dn.data(), (uint32_t)long_dn.size()};
	m->dn = vrx_dn_from_vrx_val(m, vrx, &v);
	char *s = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s).find('\n'), 78u) << s;
	EXPECT_EQ(read(s), long_dn);

	const char *plain[] = {"cn=x", "cn=J\xc3\xbcrgen,dc=x", "cn=a\\?b,dc=x", "cn=a\\ ,dc=x", "cn=a:b,dc=x"};
	for (const char *dn : plain) {
		struct vrx_message *pm = vrx_msg_new(mem_ctx);
		pm->dn = vrx_dn_new(pm, vrx, dn);
		vrx_msg_add_string(pm, "cn", "a");
		char *ps = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, pm);
		EXPECT_STREQ(ps, ("dn: " + std::string(dn) + "\ncn: a\n\n").c_str());
	}
}

// A DN text its reader refuses is not written: it would read back as no
// record. What the reader takes is written, each as before.
TEST_F(VrxLdif, DnsTheReaderRefusesAreNotWritten)
{
	for (const char *dn : {"cn=<a", "cn=a>b,dc=x", "cn=a,dc", "=a", "cn=a;dc=x", "cn=a,,dc=x"}) {
		EXPECT_EQ(read("dn: " + std::string(dn) + "\ncn: a\n\n"), "NULL") << dn;
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, dn);
		ASSERT_NE(m->dn, nullptr) << dn;
		vrx_msg_add_string(m, "cn", "a");
		log.clear();
		EXPECT_EQ(vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m), nullptr) << dn;
		EXPECT_EQ(vrx_ldif_message_redacted_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m), nullptr) << dn;
		EXPECT_NE(log.find("Invalid dn"), std::string::npos) << dn;
	}
	for (const char *dn : {"cn=\\<a", "", "@BASEINFO"}) {
		struct vrx_message *m = vrx_msg_new(mem_ctx);
		m->dn = vrx_dn_new(m, vrx, dn);
		vrx_msg_add_string(m, "cn", "a");
		char *s = vrx_ldif_message_string(vrx, mem_ctx, VRX_CHANGETYPE_NONE, m);
		ASSERT_NE(s, nullptr) << dn;
		EXPECT_NE(read(s), "NULL") << s;
	}
}

// An attribute name has no base64 form: one that would not read back as
// that name is refused, not written.
TEST_F(VrxLdif, NamesThatWouldNotReadBackAreRefused)
{
	for (const char *name : {"cn\nsn", "cn\r", "a:b", " cn", "#cn", ""}) {
		log.clear();
		EXPECT_EQ(write(name, "x"), "NULL") << name;
		EXPECT_NE(log.find("Invalid element name"), std::string::npos) << name;
	}
	EXPECT_EQ(write("cn;lang-de", "x"), "dn: cn=x\ncn;lang-de: x\n\n");
	EXPECT_EQ(write("1.2.3", "x"), "dn: cn=x\n1.2.3: x\n\n");
}

// Names the reader takes as the record's structure wherever they stand (a
// change type, a modification's start or end) are refused in every kind of
// record: an entry with "changetype: delete" would read back as a delete of
// its DN. Names that merely start like them are written and read back.
TEST_F(VrxLdif, NamesThatReadAsStructureAreRefused)
{
	for (int changetype : {(int)VRX_CHANGETYPE_NONE, (int)VRX_CHANGETYPE_ADD, (int)VRX_CHANGETYPE_MODIFY}) {
		for (const char *name : {"changetype", "ChangeType", "add", "ADD", "replace", "Delete", "-"}) {
			log.clear();
			EXPECT_EQ(write(name, "delete", changetype), "NULL") << name << " in " << changetype;
			EXPECT_NE(log.find("Invalid element name"), std::string::npos) << name;
		}
	}
	for (const char *name : {"changetypes", "adds", "replaced", "-x", "add;binary"}) {
		std::string text = write(name, "v");
		EXPECT_EQ(text, "dn: cn=x\n" + std::string(name) + ": v\n\n");
		EXPECT_EQ(read(text), "cn=x|" + std::string(name) + "=v") << name;
	}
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

// A search result dumped to a stream: each message numbered from 1, then
// its record with no change type; an empty result writes nothing.
TEST_F(VrxLdif, DumpedResults)
{
	auto dump = [&](struct vrx_result *res) {
		char *buf = nullptr;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		if (f == nullptr)
			return std::string("(no stream)");
		vrx_dump_results(vrx, res, f);
		fclose(f);
		std::string out(buf, len);
		free(buf);
		return out;
	};
	struct vrx_message *msgs[2];
	for (int i = 0; i < 2; i++) {
		msgs[i] = vrx_msg_new(mem_ctx);
		msgs[i]->dn = vrx_dn_new(msgs[i], vrx, i == 0 ? "cn=a,dc=x" : "cn=b,dc=x");
		vrx_msg_add_string(msgs[i], "cn", i == 0 ? "a" : " b");
	}
	struct vrx_result res = {2, msgs, nullptr, nullptr, nullptr};
	EXPECT_EQ(dump(&res), "# record 1\ndn: cn=a,dc=x\ncn: a\n\n# record 2\ndn: cn=b,dc=x\ncn:: IGI=\n\n");
	res.count = 0;
	EXPECT_EQ(dump(&res), "");
	EXPECT_EQ(dump(nullptr), "");
	vrx_dump_results(vrx, &res, nullptr);
}

TEST_F(VrxLdif, ReaderUnderAllocationFailure)
{
	korvi::test::run_alloc_failures([&](HPOOL_CTX *) {
		const char *s = "dn: cn=a\ncn: x\ncn: y\nsn:: eA==\ndescription: long\n  folded\n";
		struct vrx_ldif *l = vrx_ldif_read_string(vrx, &s);
		if (l == nullptr)
			return false;
		vrx_ldif_read_free(vrx, l);
		// a version record, a folded comment and CRLF line ends
		s = "version: 1\r\n\r\n# a\r\n b\r\ndn: cn=a\r\ncn: x\r\n";
		l = vrx_ldif_read_string(vrx, &s);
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
			s = vrx_ldif_message_string(vrx, m, VRX_CHANGETYPE_ADD, m);
		// a DN that goes in base64
		struct vrx_val dn = {(uint8_t *)"cn=a\nb", 6};
		bool ok = s != nullptr && (m->dn = vrx_dn_from_vrx_val(m, vrx, &dn)) != nullptr &&
		          vrx_ldif_message_string(vrx, m, VRX_CHANGETYPE_NONE, m) != nullptr;
		hpool_free(m);
		return ok;
	}, nullptr, opts);
}

} // namespace
