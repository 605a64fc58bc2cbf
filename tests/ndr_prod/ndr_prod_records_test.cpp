// The open-file database record with its raw in-process values, and the
// SASL daemon request with its withheld password, and the placeholder call
// that carries nothing.
#include "ndr_gen/ndr_gen_util.h"

#include <korvi/gen/ndr_opendb.h>
#include <korvi/gen/ndr_sasl_helpers.h>
#include <korvi/gen/ndr_winstation.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrgen_test;

TEST(NdrProdRecords, OpendbFileLayout)
{
	Mem m;
	struct opendb_entry e = {};
	e.server = {0x11, 2, 3, 4};
	e.stream_id = 5;
	e.file_handle = (void *)0x1234;
	e.fd = (void *)0x5678;
	e.oplock_level = 2;
	struct opendb_file f = {};
	f.delete_on_close = 1;
	f.open_write_time = 0x0102030405060708ULL;
	f.path = "x";
	Bytes b = push(m.ctx, ndr_push_opendb_file, &f);
	EXPECT_EQ(to_hex(b), "01000000"
	                     "0807060504030201"
	                     "0000000000000000"
	                     "7800"
	                     "0000"
	                     "00000000"
	                     "00000000");

	f.num_entries = 1;
	f.entries = &e;
	b = push(m.ctx, ndr_push_opendb_file, &f);
	// the entry at 32, its two raw values after the masks, then the counts
	const size_t p = sizeof(void *);
	ASSERT_EQ(b.size(), 80 + 2 * p); // 88 with 4-byte pointers
	EXPECT_EQ(b[32], 0x11);
	struct opendb_file back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_opendb_file, b, &back), NDR_ERR_SUCCESS);
	ASSERT_EQ(back.num_entries, 1u);
	EXPECT_EQ(back.entries[0].fd, (void *)0x5678); // carried, never followed
	EXPECT_EQ(back.entries[0].oplock_level, 2u);
	EXPECT_EQ(back.num_pending, 0u);

	// A count without storage is refused; one beyond the bytes too.
	f.entries = nullptr;
	enum ndr_err_code err;
	push(m.ctx, ndr_push_opendb_file, &f, 0, &err);
	EXPECT_EQ(err, NDR_ERR_INVALID_POINTER);
	Bytes big = b;
	big[24] = 0xFF;
	big[25] = 0xFF;
	big[26] = 0xFF;
	EXPECT_NE(pull(m.ctx, ndr_pull_opendb_file, big, &back), NDR_ERR_SUCCESS);

	DATA_BLOB blob = data_blob_const(b.data(), b.size());
	korvi::test::ndr_alloc_failures([&](HPOOL_CTX *ctx) {
		struct opendb_file r;
		return korvi::test::pull_scratch(ctx, blob, &r, ndr_pull_opendb_file);
	});
}

TEST(NdrProdRecords, SaslauthdRequest)
{
	Mem m;
	struct saslauthdRequest q = {};
	q.authid = "u";
	q.service = nullptr;
	q.realm = "";
	for (uint32_t flags : {0u, (uint32_t)NDR_FLAG_LITTLE_ENDIAN, (uint32_t)NDR_FLAG_NDR64}) {
		EXPECT_EQ(to_hex(push(m.ctx, ndr_push_saslauthdRequest, &q, flags)), "0001"
		                                                                     "75"
		                                                                     "0000"
		                                                                     "0000"
		                                                                     "0000");
	}
	uint8_t pw[] = {'s', 'e', 'c', 'r', 'e', 't'};
	q.authid = "\xc3\xa9"; // two UTF-8 bytes
	q.passwd = pw;
	q.passwd_length = sizeof(pw);
	q.service = "imap";
	Bytes b = push(m.ctx, ndr_push_saslauthdRequest, &q);
	EXPECT_EQ(to_hex(b), "0002c3a9"
	                     "0006736563726574"
	                     "0004696d6170"
	                     "0000");
	struct saslauthdRequest back;
	ASSERT_EQ(pull(m.ctx, ndr_pull_saslauthdRequest, b, &back), NDR_ERR_SUCCESS);
	EXPECT_STREQ(back.authid, "\xc3\xa9");
	EXPECT_STREQ(back.realm, "");
	ASSERT_EQ(back.passwd_length, 6);
	EXPECT_EQ(memcmp(back.passwd, pw, 6), 0);
	std::string text = NDRGEN_PRINT(m.ctx, saslauthdRequest, "q", &back);
	EXPECT_EQ(text.find("73 65 63"), std::string::npos) << text;
	EXPECT_EQ(text.find("secret"), std::string::npos) << text;
	EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;

	b.resize(b.size() - 3);
	EXPECT_EQ(pull(m.ctx, ndr_pull_saslauthdRequest, b, &back), NDR_ERR_BUFSIZE);
	EXPECT_EQ(ndr_table_by_name("sasl_helpers"), &ndr_table_sasl_helpers);
}

// A computed length goes out only when its 16-bit field holds it: cut to
// the field, the bytes that follow would be read by the peer as the next
// fields (a long name's tail as the password, the service and the realm).
TEST(NdrProdRecords, SaslauthdRequestLengthsFitTheirFields)
{
	Mem m;
	struct Case {
		const char *field;
		size_t len;
		enum ndr_err_code want;
	};
	const Case cases[] = {
	        {"authid", 65535, NDR_ERR_SUCCESS}, {"authid", 65536, NDR_ERR_RANGE},  {"authid", 65541, NDR_ERR_RANGE},
	        {"service", 65536, NDR_ERR_RANGE},  {"realm", 65535, NDR_ERR_SUCCESS}, {"realm", 131077, NDR_ERR_RANGE},
	};
	for (const Case &c : cases) {
		std::string text(c.len, 'n');
		struct saslauthdRequest q = {};
		q.authid = q.service = q.realm = "";
		const char **field = !strcmp(c.field, "authid")    ? &q.authid
		                     : !strcmp(c.field, "service") ? &q.service
		                                                   : &q.realm;
		*field = text.c_str();
		enum ndr_err_code err;
		Bytes b = push(m.ctx, ndr_push_saslauthdRequest, &q, 0, &err);
		EXPECT_EQ(err, c.want) << c.field << " " << c.len;
		if (c.want != NDR_ERR_SUCCESS) {
			continue;
		}
		ASSERT_EQ(b.size(), 8 + c.len);
		struct saslauthdRequest back;
		ASSERT_EQ(pull(m.ctx, ndr_pull_saslauthdRequest, b, &back), NDR_ERR_SUCCESS);
		const char *got = !strcmp(c.field, "authid")    ? back.authid
		                  : !strcmp(c.field, "service") ? back.service
		                                                : back.realm;
		EXPECT_EQ(strlen(got), c.len) << c.field;
	}
}

TEST(NdrProdRecords, WinstationPlaceholder)
{
	Mem m;
	const struct ndr_interface_table *t = ndr_table_by_name("winstation");
	ASSERT_EQ(t, &ndr_table_winstation);
	const struct ndr_interface_call *c = &t->calls[NDR_WINSTATION_FOO];
	struct winstation_foo r = {};
	for (int flags : {NDR_IN, NDR_OUT}) {
		struct ndr_push *push = ndr_push_init_ctx(m.ctx);
		EXPECT_EQ(c->ndr_push(push, flags, &r), NDR_ERR_SUCCESS);
		EXPECT_EQ(push->offset, 0u);
		struct ndr_pull *pull = pull_over(m.ctx, Bytes(), 0);
		EXPECT_EQ(c->ndr_pull(pull, flags, &r), NDR_ERR_SUCCESS);
	}
	struct ndr_push *push = ndr_push_init_ctx(m.ctx);
	EXPECT_EQ(c->ndr_push(push, 0x80, &r), NDR_ERR_FLAGS);
	char *text = ndr_print_function_string(m.ctx, c->ndr_print, "f", NDR_IN | NDR_OUT, &r);
	ASSERT_NE(text, nullptr);
	EXPECT_NE(strstr(text, "in: struct winstation_foo"), nullptr) << text;
	EXPECT_NE(strstr(text, "out: struct winstation_foo"), nullptr) << text;
}
