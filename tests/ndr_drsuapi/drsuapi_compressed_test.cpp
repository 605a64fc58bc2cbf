// Compressed change replies: chunks made outside the library (zlib for
// MSZIP, the library's own compressor for XPRESS) pull to the same reply
// as the plain one, our pushes round trip, and lengths that disagree with
// the data are refused.
#include "ndr_drsuapi/drsuapi_util.h"

#include <korvi/lzxpress.h>

#include <zlib.h>

using namespace drs_test;

namespace {

struct drsuapi_DsGetNCChangesCtr6 sample_ctr6(HPOOL_CTX *mem)
{
	struct drsuapi_DsGetNCChangesCtr6 c6 = {};
	c6.source_dsa_guid = example_guid();
	c6.naming_context = ident(mem, "DC=example,DC=com");
	c6.object_count = 2;
	c6.first_object = chain(mem, 2);
	c6.more_data = 1;
	return c6;
}

Bytes plain_wrapper(HPOOL_CTX *mem, const struct drsuapi_DsGetNCChangesCtr6 *c6)
{
	struct drsuapi_DsGetNCChangesCtr6TS ts = {};
	ts.ctr6 = *c6;
	return push(mem, ndr_push_drsuapi_DsGetNCChangesCtr6TS, &ts);
}

Bytes mszip_chunks_by_zlib(const Bytes &plain)
{
	Bytes out;
	z_stream z = {};
	EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	for (size_t at = 0; at < plain.size() || at == 0; at += 0x8000) {
		size_t n = std::min<size_t>(0x8000, plain.size() - at);
		Bytes comp(n + 1024);
		z.next_in = const_cast<Bytef *>(plain.data() + at);
		z.avail_in = (uInt)n;
		z.next_out = comp.data();
		z.avail_out = (uInt)comp.size();
		EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
		size_t clen = comp.size() - z.avail_out;
		put32(out, (uint32_t)n);
		put32(out, (uint32_t)clen + 2);
		out.push_back('C');
		out.push_back('K');
		out.insert(out.end(), comp.begin(), comp.begin() + (long)clen);
		deflateReset(&z);
		deflateSetDictionary(&z, plain.data() + at, (uInt)n);
		if (n < 0x8000) {
			break;
		}
	}
	deflateEnd(&z);
	return out;
}

Bytes xpress_chunks(const Bytes &plain)
{
	Bytes out;
	for (size_t at = 0; at < plain.size(); at += 0x10000) {
		size_t n = std::min<size_t>(0x10000, plain.size() - at);
		Bytes comp(n + n / 8 + 64);
		ssize_t clen = lzxpress_compress(plain.data() + at, (uint32_t)n, comp.data());
		EXPECT_GT(clen, 0);
		put32(out, (uint32_t)n);
		put32(out, (uint32_t)clen);
		out.insert(out.end(), comp.begin(), comp.begin() + clen);
	}
	return out;
}

// A level-7 reply around chunks, laid out by hand.
Bytes level7(uint32_t level, uint16_t type, uint32_t plain_len, const Bytes &chunks, uint32_t prefix_delta = 0)
{
	Bytes w;
	put32(w, 7);
	put32(w, level);
	w.push_back((uint8_t)type);
	w.push_back((uint8_t)(type >> 8));
	w.push_back(0);
	w.push_back(0);
	put32(w, plain_len);
	put32(w, (uint32_t)chunks.size());
	put32(w, 0x20000);
	put32(w, (uint32_t)chunks.size() + prefix_delta);
	w.insert(w.end(), chunks.begin(), chunks.end());
	return w;
}

enum ndr_err_code pull_reply(HPOOL_CTX *mem, const Bytes &w, uint32_t level, union drsuapi_DsGetNCChangesCtr *u)
{
	memset(u, 0, sizeof(*u));
	struct ndr_pull *ndr = pull_over(mem, w);
	NDR_CHECK(ndr_pull_set_switch_value(ndr, u, level));
	return ndr_pull_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, u);
}

} // namespace

TEST(DrsCompressed, ForeignChunksPullToTheSameReply)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = sample_ctr6(m.ctx);
	Bytes want = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	Bytes plain = plain_wrapper(m.ctx, &c6);
	ASSERT_EQ(to_hex(Bytes(plain.begin(), plain.begin() + 8)), "01100800cccccccc");
	EXPECT_EQ(le32(plain, 8) % 8, 0u);

	struct Case {
		const char *name;
		uint16_t type;
		Bytes chunks;
	} cases[] = {{"mszip", DRSUAPI_COMPRESSION_TYPE_MSZIP, mszip_chunks_by_zlib(plain)},
	             {"xpress", DRSUAPI_COMPRESSION_TYPE_XPRESS, xpress_chunks(plain)}};
	for (const Case &c : cases) {
		union drsuapi_DsGetNCChangesCtr u;
		Bytes w = level7(6, c.type, (uint32_t)plain.size(), c.chunks);
		ASSERT_EQ(pull_reply(m.ctx, w, 7, &u), NDR_ERR_SUCCESS) << c.name;
		const struct drsuapi_DsGetNCChangesCtr6 *got = c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP
		                                                       ? &u.ctr7.ctr.mszip6.ts->ctr6
		                                                       : &u.ctr7.ctr.xpress6.ts->ctr6;
		EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, got), want) << c.name;
		EXPECT_STREQ(got->naming_context->dn, "DC=example,DC=com");
		EXPECT_EQ(chain_length(got->first_object), 2u);

		// the announced plain length must be the real one
		for (uint32_t delta : {1u, (uint32_t)-1}) {
			Bytes bad = level7(6, c.type, (uint32_t)plain.size() + delta, c.chunks);
			EXPECT_EQ(pull_reply(m.ctx, bad, 7, &u), NDR_ERR_COMPRESSION) << c.name << " " << (int)delta;
		}
		// a deferred length other than the compressed length
		Bytes bad = level7(6, c.type, (uint32_t)plain.size(), c.chunks, 4);
		bad.resize(bad.size() + 4, 0);
		EXPECT_EQ(pull_reply(m.ctx, bad, 7, &u), NDR_ERR_SUBCONTEXT) << c.name;
	}
}

TEST(DrsCompressed, OurPushesRoundTrip)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = sample_ctr6(m.ctx);
	Bytes want = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	struct drsuapi_DsGetNCChangesCtr6TS ts6 = {};
	ts6.ctr6 = c6;
	struct drsuapi_DsGetNCChangesCtr1TS ts1 = {};
	ts1.ctr1.naming_context = ident(m.ctx, "DC=x");
	ts1.ctr1.first_object = chain(m.ctx, 3);
	for (uint16_t type : {DRSUAPI_COMPRESSION_TYPE_MSZIP, DRSUAPI_COMPRESSION_TYPE_XPRESS}) {
		for (uint32_t level : {1u, 6u}) {
			union drsuapi_DsGetNCChangesCtr u;
			memset(&u, 0, sizeof(u));
			u.ctr7.level = level;
			u.ctr7.type = (enum drsuapi_DsGetNCChangesCompressionType)type;
			if (type == DRSUAPI_COMPRESSION_TYPE_MSZIP) {
				if (level == 1) {
					u.ctr7.ctr.mszip1.ts = &ts1;
				} else {
					u.ctr7.ctr.mszip6.ts = &ts6;
				}
			} else if (level == 1) {
				u.ctr7.ctr.xpress1.ts = &ts1;
			} else {
				u.ctr7.ctr.xpress6.ts = &ts6;
			}
			struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
			ASSERT_EQ(ndr_push_set_switch_value(ndr, &u, 7), NDR_ERR_SUCCESS);
			ASSERT_EQ(ndr_push_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u),
			          NDR_ERR_SUCCESS);
			Bytes w(ndr->data, ndr->data + ndr->offset);
			// the compressed length is what follows the deferred length word
			EXPECT_EQ(le32(w, 16) + 28, w.size());
			EXPECT_EQ(le32(w, 24), le32(w, 16));
			union drsuapi_DsGetNCChangesCtr back;
			ASSERT_EQ(pull_reply(m.ctx, w, 7, &back), NDR_ERR_SUCCESS) << type << " " << level;
			if (level == 6) {
				const auto *got = type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? back.ctr7.ctr.mszip6.ts
				                                                         : back.ctr7.ctr.xpress6.ts;
				EXPECT_EQ(push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &got->ctr6), want);
				std::string text = ndr_print_union_string(
				        m.ctx,
				        [](struct ndr_print *n, const char *nm, const void *p) {
					        ndr_print_drsuapi_DsGetNCChangesCtr(
					                n, nm, (const union drsuapi_DsGetNCChangesCtr *)p);
				        },
				        "ctr", 7, &back);
				EXPECT_NE(text.find(type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? "(case 0x20006)"
				                                                           : "(case 0x30006)"),
				          std::string::npos)
				        << text;
			} else {
				const auto *got = type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? back.ctr7.ctr.mszip1.ts
				                                                         : back.ctr7.ctr.xpress1.ts;
				EXPECT_EQ(chain_length(got->ctr1.first_object), 3u);
			}
		}
	}
}

TEST(DrsCompressed, ContainerEdges)
{
	Mem m;
	// no wrapper: two zero lengths and a null pointer, whatever the record says
	struct drsuapi_DsGetNCChangesMSZIPCtr1 empty = {};
	empty.decompressed_length = 5;
	empty.compressed_length = 6;
	EXPECT_EQ(to_hex(push(m.ctx, ndr_push_drsuapi_DsGetNCChangesMSZIPCtr1, &empty)), "000000000000000000000000");

	struct Case {
		uint32_t level;
		uint16_t type;
		uint32_t plain_len;
		enum ndr_err_code err;
	} cases[] = {
	        {7, 2, 0, NDR_ERR_RANGE},                // reply level above 6
	        {6, 1, 0, NDR_ERR_RANGE},                // type below 2
	        {6, 4, 0, NDR_ERR_RANGE},                // type above 3
	        {2, 2, 0, NDR_ERR_BAD_SWITCH},           // passes the ranges, names no form
	        {6, 2, 0x10000001, NDR_ERR_RANGE},       // more than 256 MiB announced
	        {6, 3, 0x10000000, NDR_ERR_COMPRESSION}, // at the cap, but the chunks fall short
	};
	Bytes chunks = xpress_chunks(Bytes(64, 'a'));
	for (const Case &c : cases) {
		union drsuapi_DsGetNCChangesCtr u;
		EXPECT_EQ(pull_reply(m.ctx, level7(c.level, c.type, c.plain_len, chunks), 7, &u), c.err)
		        << c.level << "/" << c.type;
	}
	// a level-2 reply is an MSZIP level-1 reply right after the discriminant
	struct drsuapi_DsGetNCChangesCtr1TS ts1 = {};
	ts1.ctr1.naming_context = ident(m.ctx, "");
	union drsuapi_DsGetNCChangesCtr u;
	memset(&u, 0, sizeof(u));
	u.ctr2.mszip1.ts = &ts1;
	struct ndr_push *ndr = ndr_push_init_ctx(m.ctx);
	ASSERT_EQ(ndr_push_set_switch_value(ndr, &u, 2), NDR_ERR_SUCCESS);
	ASSERT_EQ(ndr_push_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
	Bytes w(ndr->data, ndr->data + ndr->offset);
	EXPECT_EQ(le32(w, 0), 2u);
	EXPECT_EQ(le32(w, 12), 0x20000u);
	EXPECT_EQ(le32(w, 16), le32(w, 8));
	EXPECT_EQ(pull_reply(m.ctx, w, 2, &u), NDR_ERR_SUCCESS);
	EXPECT_STREQ(u.ctr2.mszip1.ts->ctr1.naming_context->dn, "");
}
