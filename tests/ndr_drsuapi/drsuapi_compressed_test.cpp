// Compressed change replies: chunks made outside the library (zlib for
// MSZIP, the library's own compressor for XPRESS) pull to the same reply
// as the plain one, our pushes round trip, and lengths that disagree with
// the data are refused.
#include "ndr_drsuapi/drsuapi_util.h"

#include "common/ndr_alloc_fail.h"
#include "common/time_limits.h"

#include <korvi/lzxpress.h>

#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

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

// plain compressed in each of the two ways a reply may carry it.
struct Compressed {
	const char *name;
	uint16_t type;
	Bytes chunks;
};

std::vector<Compressed> both_compressions(const Bytes &plain)
{
	return {{"mszip", DRSUAPI_COMPRESSION_TYPE_MSZIP, mszip_chunks_by_zlib(plain)},
	        {"xpress", DRSUAPI_COMPRESSION_TYPE_XPRESS, xpress_chunks(plain)}};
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

	for (const Compressed &c : both_compressions(plain)) {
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
	        {7, 2, 0, NDR_ERR_RANGE},          // reply level above 6
	        {6, 1, 0, NDR_ERR_RANGE},          // type below 2
	        {6, 4, 0, NDR_ERR_RANGE},          // type above 3
	        {2, 2, 0, NDR_ERR_BAD_SWITCH},     // passes the ranges, names no form
	        {6, 2, 0x10000001, NDR_ERR_RANGE}, // more than 256 MiB announced
	        {6, 3, 0x10000000, NDR_ERR_ALLOC}, // at the cap: more than the input can pay for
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVI_TEST_HAS_SANITIZER 1
#endif
#endif
#ifndef KORVI_TEST_HAS_SANITIZER
#define KORVI_TEST_HAS_SANITIZER 0
#endif

namespace {

// A reply's worth of user objects as a directory sends them: names that
// differ by a number, random GUIDs and SIDs, a shared security descriptor,
// and one meta data entry per attribute from the same origin.
struct drsuapi_DsGetNCChangesCtr6 realistic_ctr6(HPOOL_CTX *mem, uint32_t objects)
{
	std::mt19937 rng(7);
	auto random_guid = [&rng] {
		struct GUID g;
		uint8_t b[16];
		for (uint8_t &x : b) {
			x = (uint8_t)rng();
		}
		memcpy(&g, b, sizeof(g));
		return g;
	};
	auto blob = [mem](const void *p, size_t n) {
		auto *b = hpool_zero(mem, DATA_BLOB);
		*b = data_blob_hpool_named(mem, p, n, "v");
		return b;
	};
	auto utf16 = [](const std::string &s) {
		Bytes b;
		for (char c : s) {
			b.push_back((uint8_t)c);
			b.push_back(0);
		}
		return b;
	};
	Bytes sd(420);
	for (size_t i = 0; i < sd.size(); i++) {
		sd[i] = (uint8_t)(i * 7 + (i >> 3));
	}
	struct GUID origin = random_guid();
	struct drsuapi_DsGetNCChangesCtr6 c6 = sample_ctr6(mem);
	c6.object_count = objects;
	struct drsuapi_DsReplicaObjectListItemEx *first = nullptr, **tail = &first;
	for (uint32_t i = 0; i < objects; i++) {
		auto *it = hpool_zero(mem, struct drsuapi_DsReplicaObjectListItemEx);
		char name[64];
		snprintf(name, sizeof(name), "user%05u", i);
		it->object.identifier = ident(mem, hpool_asprintf(mem, "CN=%s,CN=Users,DC=example,DC=com", name));
		it->object.identifier->guid = random_guid();
		it->object.identifier->sid = sid_with(5);
		it->object.identifier->sid.sub_auths[4] = 1000 + i;
		uint8_t rid[28];
		for (uint8_t &x : rid) {
			x = (uint8_t)rng();
		}
		struct GUID g = it->object.identifier->guid;
		uint64_t when = 0x01d9000000000000ull + (uint64_t)i * 10000000ull;
		uint32_t uac = 0x200;
		Bytes cn = utf16(name), sam = utf16(name);
		Bytes desc = utf16(std::string("Account of ") + name + " in the sales department");
		const std::pair<uint32_t, DATA_BLOB *> attrs[] = {
		        {DRSUAPI_ATTID_cn, blob(cn.data(), cn.size())},
		        {0x00090002u, blob(&g, sizeof(g))},
		        {DRSUAPI_ATTID_objectSid, blob(rid, sizeof(rid))},
		        {DRSUAPI_ATTID_sAMAccountName, blob(sam.data(), sam.size())},
		        {DRSUAPI_ATTID_description, blob(desc.data(), desc.size())},
		        {DRSUAPI_ATTID_whenCreated, blob(&when, sizeof(when))},
		        {DRSUAPI_ATTID_userAccountControl, blob(&uac, sizeof(uac))},
		        {DRSUAPI_ATTID_ntSecurityDescriptor, blob(sd.data(), sd.size())},
		};
		uint32_t n = (uint32_t)(sizeof(attrs) / sizeof(attrs[0]));
		auto *a = hpool_zero_array(mem, struct drsuapi_DsReplicaAttribute, n);
		auto *md = hpool_zero(mem, struct drsuapi_DsReplicaMetaDataCtr);
		md->count = n;
		md->meta_data = hpool_zero_array(mem, struct drsuapi_DsReplicaMetaData, n);
		for (uint32_t k = 0; k < n; k++) {
			a[k].attid = (enum drsuapi_DsAttributeId)attrs[k].first;
			a[k].value_ctr.num_values = 1;
			a[k].value_ctr.values = hpool_zero(mem, struct drsuapi_DsAttributeValue);
			a[k].value_ctr.values->blob = attrs[k].second;
			md->meta_data[k].version = 1;
			md->meta_data[k].originating_change_time = when;
			md->meta_data[k].originating_invocation_id = origin;
			md->meta_data[k].originating_usn = 4000 + i;
		}
		it->object.attribute_ctr.num_attributes = n;
		it->object.attribute_ctr.attributes = a;
		it->parent_object_guid = hpool_zero(mem, struct GUID);
		*it->parent_object_guid = origin;
		it->meta_data_ctr = md;
		*tail = it;
		tail = &it->next_object;
	}
	c6.first_object = first;
	return c6;
}

long status_kb(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kb = -1;
	size_t n = strlen(field);
	while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			kb = atol(line + n + 1);
		}
	}
	if (f != nullptr) {
		fclose(f);
	}
	return kb;
}

struct Measured {
	long peak_growth = -1; // bytes the child's resident peak rose by
	int result = -1;
};

// Runs fn in a child process and reports how far its resident set peaked
// above where it started (the high-water mark is reset at the start).
Measured run_measured(const std::function<int()> &fn)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		FILE *f = fopen("/proc/self/clear_refs", "w");
		if (f != nullptr) {
			fputs("5", f);
			fclose(f);
		}
		long before = status_kb("VmRSS");
		int r = fn();
		long out[2] = {(status_kb("VmHWM") - before) * 1024, r};
		ssize_t w = write(fds[1], out, sizeof(out));
		_exit(w == (ssize_t)sizeof(out) ? 0 : 1);
	}
	close(fds[1]);
	long in[2] = {-1, -1};
	ssize_t got = read(fds[0], in, sizeof(in));
	close(fds[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	Measured m;
	if (got == (ssize_t)sizeof(in) && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
		m.peak_growth = in[0];
		m.result = (int)in[1];
	}
	return m;
}

uint64_t stated_bound(size_t input)
{
	return (uint64_t)input * NDR_PULL_BUDGET_FACTOR + NDR_PULL_BUDGET_BASE;
}

// What a child's resident peak may hold beyond what the budget counts.
constexpr uint64_t resident_slack = 256 * 1024;

// n chunks of a codec's largest plain size, all zeros.
Bytes zero_chunks(uint16_t type, uint32_t n)
{
	Bytes one;
	if (type == DRSUAPI_COMPRESSION_TYPE_MSZIP) {
		// one deflate stream of 32 KiB zeros; it refers to no earlier
		// chunk, so it inflates the same after any of them
		Bytes zeros(0x8000, 0), comp(1024);
		z_stream z = {};
		EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
		z.next_in = zeros.data();
		z.avail_in = (uInt)zeros.size();
		z.next_out = comp.data();
		z.avail_out = (uInt)comp.size();
		EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
		size_t clen = comp.size() - z.avail_out;
		deflateEnd(&z);
		put32(one, 0x8000);
		put32(one, (uint32_t)clen + 2);
		one.push_back('C');
		one.push_back('K');
		one.insert(one.end(), comp.begin(), comp.begin() + (long)clen);
	} else {
		// 64 KiB in 11 bytes: a literal zero, then one match of 65,535
		// at distance 1 (the longest length form)
		one = {0x00, 0x00, 0x01, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00,
		       0x00, 0x40, 0x00, 0x07, 0x00, 0x0f, 0xff, 0xfc, 0xff};
	}
	Bytes all;
	for (uint32_t i = 0; i < n; i++) {
		all.insert(all.end(), one.begin(), one.end());
	}
	return all;
}

} // namespace

// Replies whose plain form is far larger than the input can pay for are
// refused before they are decompressed: the peak stays within the bound
// the budget states, however well the chunks compress.
TEST(DrsCompressed, DecompressionPaysFromTheOneBudget)
{
	struct Case {
		const char *what;
		uint16_t type;
		uint32_t chunks;
	} cases[] = {
	        {"xpress, 256 MiB of zeros", DRSUAPI_COMPRESSION_TYPE_XPRESS, 4096},
	        {"mszip, 256 MiB of zeros", DRSUAPI_COMPRESSION_TYPE_MSZIP, 8192},
	        {"xpress, 8 MiB of zeros", DRSUAPI_COMPRESSION_TYPE_XPRESS, 128},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes chunks = zero_chunks(c.type, c.chunks);
		uint32_t plain = c.chunks * (c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? 0x8000u : 0x10000u);
		Bytes w = level7(6, c.type, plain, chunks);
		// the plain length is the real one: only the budget refuses it
		EXPECT_GT((uint64_t)plain, 4 * stated_bound(w.size()));
		auto start = std::chrono::steady_clock::now();
		Measured got = run_measured([&w] {
			Mem m;
			union drsuapi_DsGetNCChangesCtr u;
			return (int)pull_reply(m.ctx, w, 7, &u);
		});
		double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		EXPECT_EQ(got.result, (int)NDR_ERR_ALLOC);
		EXPECT_GE(got.peak_growth, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KORVI_TEST_HAS_SANITIZER
		// a sanitizer's shadow and quarantine are resident too: only the
		// plain form's absence is measurable there
		EXPECT_LT((uint64_t)got.peak_growth, (uint64_t)plain / 4)
#else
		// The budget counts the bytes asked for; the resident peak also
		// holds their pages' rounding, the allocator's headers and the
		// stack, which moved it up to 3% past a small bound between runs.
		EXPECT_LT((uint64_t)got.peak_growth, stated_bound(w.size()) + resident_slack)
#endif
		        << w.size() << " bytes in, " << got.peak_growth << " bytes peak";
		// no pass over the plain form's megabytes (the sanitizer trees run
		// the refusal several times slower)
		EXPECT_LT(secs, korvi::test::runaway_bound(1000).count() / 1000.0);
		printf("%s: %zu bytes in, bound %llu, peak growth %ld, %.3f s\n", c.what, w.size(),
		       (unsigned long long)stated_bound(w.size()), got.peak_growth, secs);
	}
}

// A reply as a directory sends it still pulls within the budget, with
// room to spare: what it spends (plain bytes and the records pulled from
// them) against what its compressed input brings.
TEST(DrsCompressed, RealisticRepliesPullWithinTheBudget)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = realistic_ctr6(m.ctx, 2000);
	Bytes want = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
	Bytes plain = plain_wrapper(m.ctx, &c6);
	for (const Compressed &c : both_compressions(plain)) {
		SCOPED_TRACE(c.name);
		Mem pm;
		Bytes w = level7(6, c.type, (uint32_t)plain.size(), c.chunks);
		struct ndr_pull *ndr = pull_over(pm.ctx, w);
		uint64_t budget = ndr->budget_left;
		union drsuapi_DsGetNCChangesCtr u;
		memset(&u, 0, sizeof(u));
		ASSERT_EQ(ndr_pull_set_switch_value(ndr, &u, 7), NDR_ERR_SUCCESS);
		ASSERT_EQ(ndr_pull_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u), NDR_ERR_SUCCESS);
		const auto *got = c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? &u.ctr7.ctr.mszip6.ts->ctr6
		                                                           : &u.ctr7.ctr.xpress6.ts->ctr6;
		EXPECT_EQ(push(pm.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, got), want);
		uint64_t spent = budget - ndr->budget_left;
		double ratio = (double)plain.size() / (double)w.size();
		double per_input = (double)spent / (double)w.size();
		printf("%s: %zu bytes in, %zu plain (%.2fx), %llu spent (%.1f x input, budget %.1f x input)\n", c.name,
		       w.size(), plain.size(), ratio, (unsigned long long)spent, per_input, (double)budget / w.size());
		// past the base, so the factor is what pays
		EXPECT_GT(spent, (uint64_t)NDR_PULL_BUDGET_BASE);
		EXPECT_LT(spent, budget);
	}
}

// Every allocation of a compressed pull (the plain buffer, zlib's state, the
// records) may fail; each failure ends the pull cleanly.
TEST(DrsCompressed, AllocationFailuresOverBothCodecs)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = realistic_ctr6(m.ctx, 3);
	Bytes plain = plain_wrapper(m.ctx, &c6);
	for (uint16_t type : {DRSUAPI_COMPRESSION_TYPE_MSZIP, DRSUAPI_COMPRESSION_TYPE_XPRESS}) {
		SCOPED_TRACE(type);
		Bytes chunks =
		        type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? mszip_chunks_by_zlib(plain) : xpress_chunks(plain);
		Bytes w = level7(6, type, (uint32_t)plain.size(), chunks);
		korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem) {
			// over the test's bytes, in a scratch context that goes again
			// when the pull fails
			HPOOL_CTX *scratch = hpool_new(mem);
			if (scratch == nullptr) {
				return NDR_ERR_ALLOC;
			}
			DATA_BLOB blob = data_blob_const(w.data(), w.size());
			struct ndr_pull *ndr = ndr_pull_init_blob(&blob, scratch);
			union drsuapi_DsGetNCChangesCtr u;
			memset(&u, 0, sizeof(u));
			enum ndr_err_code err = ndr == nullptr ? NDR_ERR_ALLOC : ndr_pull_set_switch_value(ndr, &u, 7);
			if (err == NDR_ERR_SUCCESS) {
				err = ndr_pull_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u);
			}
			if (err != NDR_ERR_SUCCESS) {
				hpool_free(scratch);
			}
			return err;
		});
	}
}
