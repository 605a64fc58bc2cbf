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

#ifdef __GLIBC__
#include <malloc.h>
#endif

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

// XPRESS chunks as another compressor makes them: greedy, each match as
// long as the format allows (the library's own compressor stops a match at
// 280 bytes, and so at about 70:1).
Bytes xpress_chunks_long_matches(const Bytes &plain)
{
	Bytes out;
	for (size_t at = 0; at < plain.size(); at += 0x10000) {
		const uint8_t *p = plain.data() + at;
		uint32_t n = (uint32_t)std::min<size_t>(0x10000, plain.size() - at);
		Bytes comp;
		size_t flag_pos = 0;
		uint32_t flags = 0;
		int nbits = 32;
		long shared = -1;
		auto item = [&](bool match) {
			if (nbits == 32) {
				if (!comp.empty() || flag_pos != 0) {
					for (int k = 0; k < 4; k++) {
						comp[flag_pos + (size_t)k] = (uint8_t)(flags >> (8 * k));
					}
				}
				flag_pos = comp.size();
				comp.resize(comp.size() + 4);
				flags = 0;
				nbits = 0;
			}
			flags = (flags << 1) | (match ? 1u : 0u);
			nbits++;
		};
		std::vector<int32_t> last(1u << 16, -1), prev(n, -1);
		auto hash = [&](uint32_t i) {
			return (uint32_t)((p[i] | p[i + 1] << 8 | p[i + 2] << 16) * 2654435761u) >> 16;
		};
		uint32_t i = 0, long_dist = 0;
		while (i < n) {
			uint32_t len = 0, dist = 0;
			if (i + 3 <= n) {
				// the distance of the last long match (records of one
				// size), then the latest positions with the same three
				// bytes
				uint32_t limit = std::min<uint32_t>(n - i, 65538);
				auto try_at = [&](int32_t cand) {
					if (cand < 0 || i - (uint32_t)cand > 8192) {
						return false;
					}
					uint32_t l = 0;
					while (l < limit && p[(uint32_t)cand + l] == p[i + l]) {
						l++;
					}
					if (l > len) {
						len = l;
						dist = i - (uint32_t)cand;
					}
					return true;
				};
				if (long_dist != 0 && long_dist <= i) {
					try_at((int32_t)(i - long_dist));
				}
				int32_t cand = last[hash(i)];
				for (int depth = 0; depth < 32 && len < limit && try_at(cand); depth++) {
					cand = prev[(uint32_t)cand];
				}
				prev[i] = last[hash(i)];
				last[hash(i)] = (int32_t)i;
			}
			if (len >= 64) {
				long_dist = dist;
			}
			if (len < 3) {
				item(false);
				comp.push_back(p[i]);
				i++;
				continue;
			}
			item(true);
			uint32_t code = (dist - 1) << 3;
			comp.push_back(0);
			comp.push_back(0);
			size_t code_pos = comp.size() - 2;
			if (len < 10) {
				code |= len - 3;
			} else {
				code |= 7;
				uint32_t ext = len < 25 ? len - 10 : 15;
				if (shared < 0) {
					shared = (long)comp.size();
					comp.push_back((uint8_t)ext);
				} else {
					comp[(size_t)shared] |= (uint8_t)(ext << 4);
					shared = -1;
				}
				if (ext == 15) {
					if (len < 25 + 255) {
						comp.push_back((uint8_t)(len - 25));
					} else {
						comp.push_back(255);
						comp.push_back((uint8_t)(len - 3));
						comp.push_back((uint8_t)((len - 3) >> 8));
					}
				}
			}
			comp[code_pos] = (uint8_t)code;
			comp[code_pos + 1] = (uint8_t)(code >> 8);
			for (uint32_t k = 1; k < len && i + k + 3 <= n; k++) {
				prev[i + k] = last[hash(i + k)];
				last[hash(i + k)] = (int32_t)(i + k);
			}
			i += len;
		}
		flags <<= (32 - nbits);
		for (int k = 0; k < 4; k++) {
			comp[flag_pos + (size_t)k] = (uint8_t)(flags >> (8 * k));
		}
		put32(out, n);
		put32(out, (uint32_t)comp.size());
		out.insert(out.end(), comp.begin(), comp.end());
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
	        {6, 3, 0x10000000, NDR_ERR_ALLOC}, // at the range: more than the compressed cap holds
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
// differ by a number, GUIDs and SIDs (random, or counter-like as some
// directories hand them out), a shared security descriptor of sd_size
// bytes (when sd_entry is not 0, an ACL that repeats the same few entries
// of sd_entry bytes in all, as inherited descriptors do), and one meta data
// entry per attribute from the same origin.
struct drsuapi_DsGetNCChangesCtr6 realistic_ctr6(HPOOL_CTX *mem, uint32_t objects, size_t sd_size = 420,
                                                 bool counter_ids = false, size_t sd_entry = 0, bool sd_only = false)
{
	std::mt19937 rng(7);
	uint32_t counter = 0;
	auto next_byte = [&]() -> uint8_t {
		if (!counter_ids) {
			return (uint8_t)rng();
		}
		// the low bytes count, the rest stay the same
		uint32_t n = counter++;
		return (n % 16) < 2 ? (uint8_t)(n >> (8 * (n % 2))) : (uint8_t)0x5a;
	};
	auto random_guid = [&] {
		struct GUID g;
		uint8_t b[16];
		for (uint8_t &x : b) {
			x = next_byte();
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
	Bytes sd(sd_size);
	for (size_t i = 0; i < sd.size(); i++) {
		sd[i] = (uint8_t)(i * 7 + (i >> 3));
	}
	if (sd_entry != 0) {
		std::mt19937 entries(11);
		Bytes entry(sd_entry);
		for (uint8_t &x : entry) {
			x = (uint8_t)entries();
		}
		for (size_t i = 20; i < sd.size(); i++) {
			sd[i] = entry[(i - 20) % sd_entry];
		}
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
			x = next_byte();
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
		const std::pair<uint32_t, DATA_BLOB *> *from = attrs;
		if (sd_only) {
			from = attrs + n - 1;
			n = 1;
		}
		auto *a = hpool_zero_array(mem, struct drsuapi_DsReplicaAttribute, n);
		auto *md = hpool_zero(mem, struct drsuapi_DsReplicaMetaDataCtr);
		md->count = n;
		md->meta_data = hpool_zero_array(mem, struct drsuapi_DsReplicaMetaData, n);
		for (uint32_t k = 0; k < n; k++) {
			a[k].attid = (enum drsuapi_DsAttributeId)from[k].first;
			a[k].value_ctr.num_values = 1;
			a[k].value_ctr.values = hpool_zero(mem, struct drsuapi_DsAttributeValue);
			a[k].value_ctr.values->blob = from[k].second;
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
#ifdef __GLIBC__
		// what the parent freed goes back, so that the child's peak
		// counts its own pages, not ones the allocator kept resident
		malloc_trim(0);
#endif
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

namespace {

// Pulls a level-7 reply in a child and reports its result, peak and the
// bytes both budgets spent; cap, when not 0, is what the caller sets the
// compressed cap to.
struct PullFigures {
	Measured m;
	uint64_t spent = 0;            // of the 64x budget
	uint64_t compressed_spent = 0; // of the compressed cap
	double secs = 0;
};

PullFigures pull_measured(const Bytes &w, uint64_t cap)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	PullFigures f;
	auto start = std::chrono::steady_clock::now();
	f.m = run_measured([&] {
		Mem pm;
		struct ndr_pull *ndr = pull_over(pm.ctx, w);
		if (cap != 0) {
			ndr->compressed_left = cap;
		}
		uint64_t budget = ndr->budget_left, compressed = ndr->compressed_left;
		union drsuapi_DsGetNCChangesCtr u;
		memset(&u, 0, sizeof(u));
		enum ndr_err_code err = ndr_pull_set_switch_value(ndr, &u, 7);
		if (err == NDR_ERR_SUCCESS) {
			err = ndr_pull_drsuapi_DsGetNCChangesCtr(ndr, NDR_SCALARS | NDR_BUFFERS, &u);
		}
		uint64_t out[2] = {budget - ndr->budget_left, compressed - ndr->compressed_left};
		ssize_t wr = write(fds[1], out, sizeof(out));
		return wr == (ssize_t)sizeof(out) ? (int)err : -2;
	});
	f.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	uint64_t in[2] = {0, 0};
	EXPECT_EQ(read(fds[0], in, sizeof(in)), (ssize_t)sizeof(in));
	close(fds[0]);
	close(fds[1]);
	f.spent = in[0];
	f.compressed_spent = in[1];
	return f;
}

uint64_t peak_bound(size_t input, uint64_t cap)
{
	return stated_bound(input) + cap + resident_slack;
}

} // namespace

// Replies as a directory sends them pull at the ratios the codecs reach on
// repetitive directory data: their plain bytes pay for themselves, so
// 36:1 and past 100:1 pass (a ratio past about 30:1 was refused while the
// plain bytes spent the 64x budget of the compressed input), and the 64x
// budget pays for the uncompressed rest only. The cases: user objects, and
// a descriptor propagated after a change on their container (each object
// carries just its new descriptor), whose ACL repeats a few entries.
TEST(DrsCompressed, RealisticRepliesPullAtHighRatios)
{
	struct Case {
		const char *what;
		uint16_t type;
		uint32_t objects;
		size_t sd_size;
		bool counter_ids;
		size_t sd_entry;
		bool sd_only;
		double min_ratio;
	} cases[] = {
	        {"mszip, user objects, 8,000-byte descriptor", DRSUAPI_COMPRESSION_TYPE_MSZIP, 2000, 8000, false, 0,
	         false, 36},
	        {"xpress, user objects, counter ids, 7,000-byte descriptor", DRSUAPI_COMPRESSION_TYPE_XPRESS, 2000,
	         7000, true, 48, false, 36},
	        {"mszip, a descriptor propagated, counter ids, 8,000 bytes", DRSUAPI_COMPRESSION_TYPE_MSZIP, 2000, 8000,
	         true, 48, true, 100},
	        {"xpress, a descriptor propagated, counter ids, 7,800 bytes", DRSUAPI_COMPRESSION_TYPE_XPRESS, 2000,
	         7800, true, 32, true, 100},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		struct drsuapi_DsGetNCChangesCtr6 c6 =
		        realistic_ctr6(m.ctx, c.objects, c.sd_size, c.counter_ids, c.sd_entry, c.sd_only);
		Bytes want = push(m.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, &c6);
		Bytes plain = plain_wrapper(m.ctx, &c6);
		Bytes chunks = c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? mszip_chunks_by_zlib(plain)
		                                                        : xpress_chunks_long_matches(plain);
		Bytes w = level7(6, c.type, (uint32_t)plain.size(), chunks);
		double ratio = (double)plain.size() / (double)w.size();
		EXPECT_GE(ratio, c.min_ratio);
		PullFigures f = pull_measured(w, 0);
		EXPECT_EQ(f.m.result, (int)NDR_ERR_SUCCESS);
		{
			// the same reply as the plain one
			Mem pm;
			union drsuapi_DsGetNCChangesCtr u;
			if (pull_reply(pm.ctx, w, 7, &u) == NDR_ERR_SUCCESS) {
				const auto *got = c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP
				                          ? &u.ctr7.ctr.mszip6.ts->ctr6
				                          : &u.ctr7.ctr.xpress6.ts->ctr6;
				EXPECT_EQ(push(pm.ctx, ndr_push_drsuapi_DsGetNCChangesCtr6, got), want);
			}
		}
		// the plain bytes and their records, counted on the plain length
		EXPECT_GT(f.compressed_spent, (uint64_t)plain.size());
		EXPECT_LT(f.compressed_spent, (uint64_t)NDR_PULL_COMPRESSED_CAP);
		EXPECT_LT(f.spent, stated_bound(w.size()));
		EXPECT_GE(f.m.peak_growth, 0);
#if !(defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KORVI_TEST_HAS_SANITIZER)
		// what the budgets count, with the pages' rounding and the
		// allocator's headers (3 to 5% more here)
		EXPECT_LT((double)f.m.peak_growth, 1.1 * (double)(f.spent + f.compressed_spent) + 2.0 * resident_slack);
#endif
		printf("%s: %zu bytes in, %zu plain (%.1f:1), spent %llu of the 64x budget and %llu of the cap, "
		       "peak growth %ld, %.3f s\n",
		       c.what, w.size(), plain.size(), ratio, (unsigned long long)f.spent,
		       (unsigned long long)f.compressed_spent, f.m.peak_growth, f.secs);
	}
}

// Decompression bombs stop at the cap: a plain length the cap cannot hold
// is refused before a byte is decompressed, and a bomb within the cap
// makes no more than the cap, however well its chunks compress (zeros at
// about 1,000:1 for MSZIP and 6,000:1 for XPRESS).
TEST(DrsCompressed, DecompressionBombStopsAtTheCap)
{
	Mem m;
	struct drsuapi_DsGetNCChangesCtr6 c6 = realistic_ctr6(m.ctx, 1000, 30000, true);
	Bytes real_plain = plain_wrapper(m.ctx, &c6);
	struct Case {
		const char *what;
		uint16_t type;
		uint32_t chunks; // of zeros; 0: the real reply above
		uint64_t cap;    // 0: the default
	} cases[] = {
	        {"xpress, 256 MiB of zeros, default cap", DRSUAPI_COMPRESSION_TYPE_XPRESS, 4096, 0},
	        {"mszip, 256 MiB of zeros, default cap", DRSUAPI_COMPRESSION_TYPE_MSZIP, 8192, 0},
	        {"xpress, 120 MiB of zeros, default cap", DRSUAPI_COMPRESSION_TYPE_XPRESS, 1920, 0},
	        {"xpress, 64 MiB of zeros, 16 MiB cap", DRSUAPI_COMPRESSION_TYPE_XPRESS, 1024, 16u << 20},
	        {"mszip, 15 MiB of zeros, 16 MiB cap", DRSUAPI_COMPRESSION_TYPE_MSZIP, 480, 16u << 20},
	        {"xpress, 15 MiB of zeros, 16 MiB cap", DRSUAPI_COMPRESSION_TYPE_XPRESS, 240, 16u << 20},
	        {"mszip, a real reply past a cap of its plain size", DRSUAPI_COMPRESSION_TYPE_MSZIP, 0,
	         real_plain.size() + (1u << 20)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes chunks, w;
		uint32_t plain = 0;
		if (c.chunks != 0) {
			chunks = zero_chunks(c.type, c.chunks);
			plain = c.chunks * (c.type == DRSUAPI_COMPRESSION_TYPE_MSZIP ? 0x8000u : 0x10000u);
		} else {
			chunks = mszip_chunks_by_zlib(real_plain);
			plain = (uint32_t)real_plain.size();
		}
		w = level7(6, c.type, plain, chunks);
		uint64_t cap = c.cap != 0 ? c.cap : NDR_PULL_COMPRESSED_CAP;
		PullFigures f = pull_measured(w, c.cap);
		bool within = (uint64_t)plain + 4096 < cap;
		// past the cap nothing is decompressed; within it a bomb of zeros
		// is no reply, and the real one runs out of the cap in its records
		EXPECT_EQ(f.m.result, within && c.chunks != 0 ? (int)NDR_ERR_SUBCONTEXT : (int)NDR_ERR_ALLOC)
		        << ndr_map_error2string((enum ndr_err_code)f.m.result);
		EXPECT_LE(f.compressed_spent, cap);
		EXPECT_GE(f.m.peak_growth, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KORVI_TEST_HAS_SANITIZER
		// a sanitizer's shadow and quarantine are resident too: only the
		// plain form's absence is measurable there
		if (!within) {
			EXPECT_LT((uint64_t)f.m.peak_growth, (uint64_t)plain / 4);
		}
#else
		// The budgets count the bytes asked for; the resident peak also
		// holds their pages' rounding, the allocator's headers and the
		// stack.
		EXPECT_LT((uint64_t)f.m.peak_growth,
		          within ? peak_bound(w.size(), cap) : stated_bound(w.size()) + resident_slack)
		        << w.size() << " bytes in, " << f.m.peak_growth << " bytes peak";
#endif
		EXPECT_LT(f.secs, korvi::test::runaway_bound(2000).count() / 1000.0);
		printf("%s: %zu bytes in, %u plain, cap %llu, result %s, spent %llu of the cap, peak growth %ld, "
		       "%.3f s\n",
		       c.what, w.size(), plain, (unsigned long long)cap,
		       ndr_map_error2string((enum ndr_err_code)f.m.result), (unsigned long long)f.compressed_spent,
		       f.m.peak_growth, f.secs);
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
