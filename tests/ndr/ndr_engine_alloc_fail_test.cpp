// The engine under allocation failure: strings of every flag form, string
// arrays, charset fields, blobs, addresses, SIDs, security descriptors,
// sub-contexts, appended input, unions, prints and conversion handles opened
// on first use, with the 1st, 2nd, ... allocation failing. Each failing run
// must end in NDR_ERR_ALLOC (NULL for prints) with nothing left behind; the
// run that succeeds gives the result of a run with no failure.
#include "ndr_engine_util.h"

#include <cstring>
#include <functional>
#include <string>

#include <korvi/charset.h>
#include <korvi/gen/ndr_security.h>

#include "common/ndr_alloc_fail.h"

using namespace ndrtest;
using korvi::test::ndr_alloc_failures;

namespace {

std::string hex_of(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// Runs push(ndr) under failure with the context flags and compares the
// bytes of the run that succeeds with those of a plain run.
void push_case(uint32_t flags, const std::function<enum ndr_err_code(struct ndr_push *)> &push)
{
	Mem m;
	struct ndr_push *ref = push_with(m.ctx, flags);
	ASSERT_EQ(push(ref), NDR_ERR_SUCCESS);
	const std::string want = hex_of(ref->data, ref->offset);
	size_t runs = ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct ndr_push *ndr = push_with(mem, flags);
		if (ndr == nullptr) {
			return NDR_ERR_ALLOC;
		}
		enum ndr_err_code err = push(ndr);
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(hex_of(ndr->data, ndr->offset), want);
		}
		hpool_free(ndr);
		return err;
	});
	EXPECT_GT(runs, 0u);
}

// Runs pull(ndr) over wire under failure, into a scratch context freed on
// failure; check() looks at the result of the run that succeeds.
void pull_case(const Bytes &wire, uint32_t flags, const std::function<enum ndr_err_code(struct ndr_pull *)> &pull,
               const std::function<void()> &check)
{
	size_t runs = ndr_alloc_failures(
	        [&](HPOOL_CTX *mem) {
		        HPOOL_CTX *scratch = hpool_new(mem);
		        if (scratch == nullptr) {
			        return NDR_ERR_ALLOC;
		        }
		        DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
		        struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
		        enum ndr_err_code err = NDR_ERR_ALLOC;
		        if (ndr != nullptr) {
			        ndr->flags = flags;
			        err = pull(ndr);
			        uint32_t highest = ndr->offset > ndr->relative_highest_offset
			                                   ? ndr->offset
			                                   : ndr->relative_highest_offset;
			        if (err == NDR_ERR_SUCCESS && highest != ndr->data_size) {
				        err = NDR_ERR_UNREAD_BYTES;
			        }
		        }
		        if (err != NDR_ERR_SUCCESS) {
			        hpool_free(scratch);
		        }
		        return err;
	        },
	        [&](HPOOL_CTX *) { check(); });
	EXPECT_GT(runs, 0u);
}

Bytes push_bytes(uint32_t flags, const std::function<enum ndr_err_code(struct ndr_push *)> &push)
{
	Mem m;
	struct ndr_push *ndr = push_with(m.ctx, flags);
	EXPECT_EQ(push(ndr), NDR_ERR_SUCCESS);
	return pushed(ndr);
}

TEST(NdrEngineAllocFail, FlagStrings)
{
	const char *text = "gr\xc3\xbc\xc3\x9f dich, welt";
	const uint32_t forms[] = {
	        NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4,
	        NDR_FLAG_STR_LEN4 | NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_NOTERM,
	        NDR_FLAG_STR_SIZE4,
	        NDR_FLAG_STR_LEN4,
	        NDR_FLAG_STR_SIZE2,
	        NDR_FLAG_STR_SIZE2 | NDR_FLAG_STR_NOTERM | NDR_FLAG_STR_BYTESIZE,
	        NDR_FLAG_STR_NULLTERM,
	        NDR_FLAG_STR_NULLTERM | NDR_FLAG_STR_UTF8,
	        NDR_FLAG_STR_NULLTERM | NDR_FLAG_STR_RAW8,
	        NDR_FLAG_STR_SIZE4 | NDR_FLAG_STR_CHARLEN,
	        NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING,
	};
	for (uint32_t f : forms) {
		SCOPED_TRACE(f);
		auto push = [&](struct ndr_push *ndr) { return ndr_push_string(ndr, NDR_SCALARS, text); };
		push_case(f, push);
		Bytes wire = push_bytes(f, push);
		const char *back = nullptr;
		pull_case(
		        wire, f, [&](struct ndr_pull *ndr) { return ndr_pull_string(ndr, NDR_SCALARS, &back); },
		        [&] { EXPECT_STREQ(back, text); });
	}
}

TEST(NdrEngineAllocFail, StringArraysAndCharsets)
{
	const char *src[] = {"eins", "zw\xc3\xb6lf", nullptr};
	for (uint32_t f : {(uint32_t)NDR_FLAG_STR_NULLTERM, (uint32_t)(NDR_FLAG_STR_NOTERM | NDR_FLAG_REMAINING)}) {
		SCOPED_TRACE(f);
		auto push = [&](struct ndr_push *ndr) {
			return ndr_push_string_array(ndr, NDR_SCALARS, (const char **)src);
		};
		push_case(f, push);
		Bytes wire = push_bytes(f, push);
		const char **back = nullptr;
		pull_case(
		        wire, f, [&](struct ndr_pull *ndr) { return ndr_pull_string_array(ndr, NDR_SCALARS, &back); },
		        [&] {
			        ASSERT_NE(back, nullptr);
			        size_t i = 0;
			        for (; src[i] != nullptr; i++) {
				        ASSERT_NE(back[i], nullptr) << i;
				        EXPECT_STREQ(back[i], src[i]);
			        }
			        EXPECT_EQ(back[i], nullptr);
		        });
	}

	// a [string] field and a fixed field, the way generated code moves them
	const char *name = "\xc3\xa9t\xc3\xa9";
	uint32_t len = ndr_charset_length(name, CHARSET_UTF16LE);
	auto push = [&](struct ndr_push *ndr) {
		NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, name, len, 2, CHARSET_UTF16LE));
		return ndr_push_charset(ndr, NDR_SCALARS, name, 8, 2, CHARSET_UTF16LE);
	};
	push_case(0, push);
	Bytes wire = push_bytes(0, push);
	const char *a = nullptr, *b = nullptr;
	pull_case(
	        wire, 0,
	        [&](struct ndr_pull *ndr) {
		        NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &a, len, 2, CHARSET_UTF16LE));
		        return ndr_pull_charset_to_null(ndr, NDR_SCALARS, &b, 8, 2, CHARSET_UTF16LE);
	        },
	        [&] {
		        EXPECT_STREQ(a, name);
		        EXPECT_STREQ(b, name);
	        });
}

TEST(NdrEngineAllocFail, BlobsAddressesAndTokens)
{
	static const uint8_t bytes[5] = {1, 2, 3, 4, 5};
	DATA_BLOB blob = data_blob_const(bytes, sizeof(bytes));
	auto push = [&](struct ndr_push *ndr) {
		NDR_CHECK(ndr_push_DATA_BLOB(ndr, NDR_SCALARS, blob));
		NDR_CHECK(ndr_push_ipv4address(ndr, NDR_SCALARS, "192.168.1.20"));
		// the switch value and the full pointer ids live in token lists
		NDR_CHECK(ndr_push_set_switch_value(ndr, bytes, 3));
		NDR_CHECK(ndr_push_full_ptr(ndr, bytes));
		NDR_CHECK(ndr_push_full_ptr(ndr, bytes + 1));
		NDR_CHECK(ndr_push_full_ptr(ndr, bytes));
		return ndr_push_uint32(ndr, NDR_SCALARS, ndr_push_get_switch_value(ndr, bytes));
	};
	push_case(0, push);
	Bytes wire = push_bytes(0, push);
	DATA_BLOB back = data_blob_null;
	const char *addr = nullptr;
	uint32_t ids[4] = {};
	pull_case(
	        wire, 0,
	        [&](struct ndr_pull *ndr) {
		        NDR_CHECK(ndr_pull_DATA_BLOB(ndr, NDR_SCALARS, &back));
		        NDR_CHECK(ndr_pull_ipv4address(ndr, NDR_SCALARS, &addr));
		        NDR_CHECK(ndr_pull_set_switch_value(ndr, bytes, 3));
		        NDR_CHECK(ndr_pull_array_size(ndr, &ids[0]));
		        for (int i = 1; i < 3; i++) {
			        NDR_CHECK(ndr_pull_generic_ptr(ndr, &ids[i]));
		        }
		        NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ids[3]));
		        return ndr_check_array_size(ndr, &ids[0], 1);
	        },
	        [&] {
		        ASSERT_EQ(back.length, sizeof(bytes));
		        EXPECT_EQ(memcmp(back.data, bytes, sizeof(bytes)), 0);
		        EXPECT_STREQ(addr, "192.168.1.20");
		        EXPECT_EQ(ids[1], 2u);
		        EXPECT_EQ(ids[2], 1u);
		        EXPECT_EQ(ids[3], 3u);
	        });

	// input that arrives in two pieces: the second append copies the first
	Bytes first = {1, 0, 0, 0}, second = {2, 0, 0, 0};
	uint32_t v1 = 0, v2 = 0;
	ndr_alloc_failures([&](HPOOL_CTX *mem) {
		HPOOL_CTX *scratch = hpool_new(mem);
		if (scratch == nullptr) {
			return NDR_ERR_ALLOC;
		}
		DATA_BLOB b1 = data_blob_const(first.data(), first.size());
		DATA_BLOB b2 = data_blob_const(second.data(), second.size());
		struct ndr_pull *ndr = ndr_pull_init_blob(&b1, scratch);
		enum ndr_err_code err = ndr ? ndr_pull_append(ndr, &b2) : NDR_ERR_ALLOC;
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_pull_uint32(ndr, NDR_SCALARS, &v1);
		}
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_pull_uint32(ndr, NDR_SCALARS, &v2);
		}
		if (err == NDR_ERR_SUCCESS) {
			EXPECT_EQ(v1, 1u);
			EXPECT_EQ(v2, 2u);
		}
		hpool_free(scratch);
		return err;
	});
}

TEST(NdrEngineAllocFail, SubContexts)
{
	const uint32_t headers[] = {0, 2, 4, NDR_SUBCONTEXT_TYPE_SERIALIZATION};
	for (uint32_t h : headers) {
		SCOPED_TRACE(h);
		auto push = [&](struct ndr_push *ndr) {
			struct ndr_push *sub = nullptr;
			NDR_CHECK(ndr_push_subcontext_start(ndr, &sub, h, -1));
			NDR_CHECK(ndr_push_uint32(sub, NDR_SCALARS, 0x11223344));
			NDR_CHECK(ndr_push_string(sub, NDR_SCALARS, "sub"));
			return ndr_push_subcontext_end(ndr, sub, h, -1);
		};
		uint32_t f = NDR_FLAG_STR_NULLTERM;
		push_case(f, push);
		Bytes wire = push_bytes(f, push);
		uint32_t v = 0;
		const char *s = nullptr;
		pull_case(
		        wire, f,
		        [&](struct ndr_pull *ndr) {
			        struct ndr_pull *sub = nullptr;
			        NDR_CHECK(ndr_pull_subcontext_start(ndr, &sub, h, -1));
			        NDR_CHECK(ndr_pull_uint32(sub, NDR_SCALARS, &v));
			        NDR_CHECK(ndr_pull_string(sub, NDR_SCALARS, &s));
			        if (h == NDR_SUBCONTEXT_TYPE_SERIALIZATION) {
				        // the padding to 8 that the header's length counts
				        sub->offset = sub->data_size;
			        }
			        return ndr_pull_subcontext_end(ndr, sub, h, -1);
		        },
		        [&] {
			        EXPECT_EQ(v, 0x11223344u);
			        EXPECT_STREQ(s, "sub");
		        });
	}
}

TEST(NdrEngineAllocFail, SecurityDescriptor)
{
	struct dom_sid owner = make_sid(5, {32, 544}), group = make_sid(5, {18}), world = make_sid(1, {0});
	struct security_ace aces[2];
	memset(aces, 0, sizeof(aces));
	aces[0].type = SEC_ACE_TYPE_ACCESS_ALLOWED;
	aces[0].flags = 3;
	aces[0].access_mask = 0x001F01FF;
	aces[0].trustee = world;
	aces[1].type = SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT;
	aces[1].access_mask = 0x100;
	aces[1].trustee = make_sid(5, {21, 1, 2, 3, 500});
	aces[1].object.object.flags = 3;
	aces[1].object.object.type.type = {0x01020304, 0x0506, 0x0708, {9, 10}, {11, 12, 13, 14, 15, 16}};
	aces[1].object.object.inherited_type.inherited_type = {0x11121314, 0x1516, 0x1718, {1, 2}, {3, 4, 5, 6, 7, 8}};
	struct security_acl dacl = {SECURITY_ACL_REVISION_ADS, 0, 2, aces};
	struct security_acl sacl = {SECURITY_ACL_REVISION_NT4, 0, 1, aces};
	struct security_descriptor sd = {SECURITY_DESCRIPTOR_REVISION_1, 0x8014, &owner, &group, &sacl, &dacl};

	auto push = [&](struct ndr_push *ndr) {
		return ndr_push_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS, &sd);
	};
	push_case(0, push);
	Bytes wire = push_bytes(0, push);
	struct security_descriptor back;
	pull_case(
	        wire, 0,
	        [&](struct ndr_pull *ndr) {
		        memset(&back, 0, sizeof(back));
		        return ndr_pull_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS, &back);
	        },
	        [&] {
		        EXPECT_EQ(push_bytes(0,
		                             [&](struct ndr_push *ndr) {
			                             return ndr_push_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS,
			                                                                 &back);
		                             }),
		                  wire);
	        });

	auto print = [](struct ndr_print *p, const char *n, const void *v) {
		ndr_print_security_descriptor(p, n, (const struct security_descriptor *)v);
	};
	Mem m;
	char *text = ndr_print_struct_string(m.ctx, print, "sd", &sd);
	ASSERT_NE(text, nullptr);
	const std::string want = text;
	ndr_alloc_failures([&](HPOOL_CTX *mem) {
		char *s = ndr_print_struct_string(mem, print, "sd", &sd);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		EXPECT_EQ(std::string(s), want);
		return NDR_ERR_SUCCESS;
	});
}

TEST(NdrEngineAllocFail, SidForms)
{
	struct dom_sid sid = make_sid(5, {21, 7, 8, 9, 500});
	auto push = [&](struct ndr_push *ndr) {
		NDR_CHECK(ndr_push_dom_sid(ndr, NDR_SCALARS, &sid));
		NDR_CHECK(ndr_push_dom_sid2(ndr, NDR_SCALARS, &sid));
		NDR_CHECK(ndr_push_dom_sid28(ndr, NDR_SCALARS, &sid));
		return ndr_push_dom_sid0(ndr, NDR_SCALARS, &sid);
	};
	push_case(0, push);
	Bytes wire = push_bytes(0, push);
	struct dom_sid back[4];
	pull_case(
	        wire, 0,
	        [&](struct ndr_pull *ndr) {
		        memset(back, 0, sizeof(back));
		        NDR_CHECK(ndr_pull_dom_sid(ndr, NDR_SCALARS, &back[0]));
		        NDR_CHECK(ndr_pull_dom_sid2(ndr, NDR_SCALARS, &back[1]));
		        NDR_CHECK(ndr_pull_dom_sid28(ndr, NDR_SCALARS, &back[2]));
		        return ndr_pull_dom_sid0(ndr, NDR_SCALARS, &back[3]);
	        },
	        [&] {
		        for (const struct dom_sid &b : back) {
			        EXPECT_EQ(memcmp(&b, &sid, sizeof(sid)), 0);
		        }
	        });
}

TEST(NdrEngineAllocFail, PrintsOfBasicTypes)
{
	// each line that makes a text of its own (times, a union's level)
	struct Rec {
		NTTIME nt;
		time_t t;
		struct timeval tv;
	} rec = {133000000000000000ull, 1700000000, {1700000000, 5}};
	auto print = [](struct ndr_print *p, const char *n, const void *v) {
		const Rec *r = (const Rec *)v;
		ndr_print_struct(p, n, "rec");
		p->depth++;
		ndr_print_NTTIME(p, "nt", r->nt);
		ndr_print_time_t(p, "t", r->t);
		ndr_print_timeval(p, "tv", &r->tv);
		ndr_print_array_uint8(p, "raw", (const uint8_t *)r, (uint32_t)sizeof(*r));
		p->depth--;
	};
	Mem m;
	char *text = ndr_print_union_string(m.ctx, print, "rec", 7, &rec);
	ASSERT_NE(text, nullptr);
	const std::string want = text;
	ndr_alloc_failures([&](HPOOL_CTX *mem) {
		char *s = ndr_print_union_string(mem, print, "rec", 7, &rec);
		if (s == nullptr) {
			return NDR_ERR_ALLOC;
		}
		EXPECT_EQ(std::string(s), want);
		return NDR_ERR_SUCCESS;
	});
}

TEST(NdrEngineAllocFail, PullInitBlob)
{
	static const uint8_t bytes[4] = {4, 3, 2, 1};
	DATA_BLOB blob = data_blob_const(bytes, sizeof(bytes));
	size_t runs = ndr_alloc_failures([&](HPOOL_CTX *mem) {
		struct ndr_pull *ndr = ndr_pull_init_blob(&blob, mem);
		if (ndr == nullptr) {
			return NDR_ERR_ALLOC;
		}
		uint32_t v = 0;
		enum ndr_err_code err = ndr_pull_uint32(ndr, NDR_SCALARS, &v);
		EXPECT_EQ(v, 0x01020304u);
		hpool_free(ndr);
		return err;
	});
	EXPECT_GT(runs, 0u);
}

// Runs fn with a new process-wide conversion handle that owner holds, so the
// converters fn needs are opened inside fn (and may fail to be).
enum ndr_err_code on_fresh_handle(HPOOL_CTX *owner, const std::function<enum ndr_err_code()> &fn)
{
	struct smb_iconv_handle *ic = get_iconv_testing_handle(owner, "ASCII", "UTF-8", true);
	if (ic == nullptr) {
		return NDR_ERR_ALLOC;
	}
	struct smb_iconv_handle *saved = global_iconv_handle;
	global_iconv_handle = ic;
	enum ndr_err_code err = fn();
	global_iconv_handle = saved;
	hpool_free(ic);
	return err;
}

TEST(NdrEngineAllocFail, ConverterOpenedOnFirstUse)
{
	const char *text = "gr\xc3\xbc\xc3\x9f";
	uint32_t len = ndr_charset_length(text, CHARSET_UTF16LE);
	struct Case {
		const char *name;
		uint32_t flags;
		std::function<enum ndr_err_code(struct ndr_push *)> push;
		std::function<enum ndr_err_code(struct ndr_pull *, const char **)> pull;
	} cases[] = {
	        {"string", NDR_FLAG_STR_NULLTERM,
	         [&](struct ndr_push *ndr) { return ndr_push_string(ndr, NDR_SCALARS, text); },
	         [&](struct ndr_pull *ndr, const char **s) { return ndr_pull_string(ndr, NDR_SCALARS, s); }},
	        {"charset", 0,
	         [&](struct ndr_push *ndr) {
		         return ndr_push_charset(ndr, NDR_SCALARS, text, len, 2, CHARSET_UTF16LE);
	         },
	         [&](struct ndr_pull *ndr, const char **s) {
		         return ndr_pull_charset(ndr, NDR_SCALARS, s, len, 2, CHARSET_UTF16LE);
	         }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		push_case(c.flags,
		          [&](struct ndr_push *ndr) { return on_fresh_handle(ndr, [&] { return c.push(ndr); }); });
		Bytes wire = push_bytes(c.flags, c.push);
		const char *back = nullptr;
		pull_case(
		        wire, c.flags,
		        [&](struct ndr_pull *ndr) { return on_fresh_handle(ndr, [&] { return c.pull(ndr, &back); }); },
		        [&] { EXPECT_STREQ(back, text); });

		// no process-wide handle yet: making it is the first allocation
		struct smb_iconv_handle *saved = global_iconv_handle;
		for (long n = 1;; n++) {
			Mem m;
			DATA_BLOB blob = data_blob_const(wire.data(), wire.size());
			struct ndr_pull *ndr = ndr_pull_init_blob(&blob, m.ctx);
			ASSERT_NE(ndr, nullptr);
			ndr->flags = c.flags;
			global_iconv_handle = nullptr;
			enum ndr_err_code err;
			bool fired;
			{
				korvi::test::AllocFailGuard fail(n);
				err = c.pull(ndr, &back);
				fired = fail.fired();
			}
			hpool_free(global_iconv_handle);
			global_iconv_handle = saved;
			if (!fired) {
				EXPECT_EQ(err, NDR_ERR_SUCCESS);
				EXPECT_STREQ(back, text);
				break;
			}
			EXPECT_EQ(err, NDR_ERR_ALLOC) << "allocation " << n << ": " << ndr_map_error2string(err);
		}
	}
}

} // namespace
