// A 100-record DNS answer with name compression: pulled into records and
// pushed back to the wire, against ldns's ldns_wire2pkt and ldns_pkt2wire
// of the same message.
#include "bench/common/pair.h"

#include <ldns/ldns.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <korvi/gen/ndr_dns.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr/typed_fn.h"

namespace {

using korvi::bench::batch;
using korvi::bench::pair_case;
using korvi::bench::ratio_kind;

// The message is built with this many answers, and check_pull also requires both parsers to return
// exactly this many.
constexpr int kRecords = 100;
constexpr auto push_packet = korvi::ndr::push_fn<ndr_push_dns_name_packet>;
constexpr auto pull_packet = korvi::ndr::pull_fn<ndr_pull_dns_name_packet>;

// A records, SRV records pointing at them and TXT records, all under one
// zone, so most names compress against earlier ones.
const std::vector<uint8_t> &answer_wire()
{
	// Built on the first call and shared afterwards. Both case builders call this before they
	// create their batches, so the timed loops never pay for the encoding.
	static std::vector<uint8_t> wire = [] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		static const char *txt[] = {"v=spf1 -all", "second string"};
		struct dns_name_question q = {"korvi.test", DNS_QTYPE_ALL, DNS_QCLASS_IN};
		std::vector<struct dns_res_rec> an(kRecords);
		// Sized up front and never grown: the records keep raw c_str() pointers into these
		// strings, which a reallocation could leave dangling.
		std::vector<std::string> names(kRecords);
		for (int i = 0; i < kRecords; i++) {
			// The two remainders repeat together only after 120 records, so all 100 owners differ
			// while sharing suffixes: record 0 is host0.site0, record 40 is host0.site1.
			names[i] = "host" + std::to_string(i % 40) + ".site" + std::to_string(i % 3) + ".korvi.test";
			struct dns_res_rec &r = an[i];
			r.name = names[i].c_str();
			r.rr_class = DNS_QCLASS_IN;
			r.ttl = 3600;
			r.length = 1;
			// Of every four records two are A, one is TXT and one is SRV, which gives 50, 25 and
			// 25.
			if (i % 4 == 3) {
				r.rr_type = DNS_QTYPE_SRV;
				// i is at least 3 here, so names[i - 1] is already filled in; record 3 targets
				// host2.site2.korvi.test.
				r.rdata.srv_record = {0, 100, 389, names[i - 1].c_str()};
			} else if (i % 4 == 2) {
				r.rr_type = DNS_QTYPE_TXT;
				r.rdata.txt_record.txt = {2, txt};
			} else {
				r.rr_type = DNS_QTYPE_A;
				r.rdata.ipv4_record = i % 2 ? "192.0.2.7" : "198.51.100.20";
			}
		}
		// The packet only points at q, an, names and txt, so they must all outlive the push below,
		// and ancount must match the size of an.
		struct dns_name_packet p = {};
		p.id = 7;
		p.operation = DNS_FLAG_REPLY | DNS_FLAG_AUTHORITATIVE;
		p.qdcount = 1;
		p.questions = &q;
		p.ancount = kRecords;
		p.answers = an.data();
		DATA_BLOB out = {};
		std::vector<uint8_t> w;
		// The bytes are copied into w while the pool is still alive. A failed push leaves w empty,
		// which the test after hpool_free turns into an abort.
		if (ndr_push_struct_blob(&out, mem, &p, push_packet) == NDR_ERR_SUCCESS)
			w.assign(out.data, out.data + out.length);
		hpool_free(mem);
		if (w.empty())
			abort();
		return w;
	}();
	return wire;
}

// One answer record as ldns_rr2str writes it: owner, TTL, class, type and
// the data, tab-separated.
std::string record_text(const struct dns_res_rec &r)
{
	// The structs hold names without the final dot that ldns prints, so it is added here and after
	// the SRV target. Record 0 becomes host0.site0.korvi.test., 3600, IN, A, 198.51.100.20.
	std::string s = std::string(r.name) + ".\t" + std::to_string(r.ttl) + "\tIN\t";
	switch (r.rr_type) {
	case DNS_QTYPE_A:
		return s + "A\t" + r.rdata.ipv4_record;
	case DNS_QTYPE_SRV: {
		const struct dns_srv_record &v = r.rdata.srv_record;
		return s + "SRV\t" + std::to_string(v.priority) + " " + std::to_string(v.weight) + " " +
		       std::to_string(v.port) + " " + v.target + ".";
	}
	case DNS_QTYPE_TXT: {
		s += "TXT\t";
		for (uint32_t i = 0; i < r.rdata.txt_record.txt.count; i++)
			s += std::string(i ? " " : "") + "\"" + r.rdata.txt_record.txt.str[i] + "\"";
		return s;
	}
	default:
		// ldns has no such wording, so a record pulled with an unexpected type shows up as a
		// mismatch.
		return s + "type " + std::to_string(r.rr_type);
	}
}

// Both sides read the same message: every answer record, field by field
// (owner, TTL, class, type, data), in order.
std::string check_pull()
{
	// Returns an empty string on agreement, otherwise a description of the first difference.
	const std::vector<uint8_t> &w = answer_wire();
	ldns_pkt *pkt = nullptr;
	if (ldns_wire2pkt(&pkt, w.data(), w.size()) != LDNS_STATUS_OK)
		return "ldns cannot read the message";
	std::vector<std::string> theirs;
	ldns_rr_list *an = ldns_pkt_answer(pkt);
	for (size_t i = 0; i < ldns_rr_list_rr_count(an); i++) {
		// ldns returns a malloc'd string ending in a newline. It is copied, freed and trimmed, so
		// the list no longer depends on pkt.
		char *text = ldns_rr2str(ldns_rr_list_rr(an, i));
		std::string t = text != nullptr ? text : "";
		free(text);
		while (!t.empty() && t.back() == '\n')
			t.pop_back();
		theirs.push_back(t);
	}
	ldns_pkt_free(pkt);
	HPOOL_CTX *mem = hpool_new(nullptr);
	DATA_BLOB blob = data_blob_const(w.data(), w.size());
	struct dns_name_packet p = {};
	std::vector<std::string> ours;
	if (ndr_pull_struct_blob_all(&blob, mem, &p, pull_packet) == NDR_ERR_SUCCESS)
		for (uint16_t i = 0; i < p.ancount; i++)
			ours.push_back(record_text(p.answers[i]));
	hpool_free(mem);
	// Comparing with kRecords too keeps two equally short results from passing. A failed pull on
	// our side is reported here as 0 records.
	if (ours.size() != theirs.size() || ours.size() != kRecords)
		return "records: ours " + std::to_string(ours.size()) + ", ldns " + std::to_string(theirs.size());
	for (size_t i = 0; i < ours.size(); i++)
		if (ours[i] != theirs[i])
			return "record " + std::to_string(i) + ": ours '" + ours[i] + "', ldns '" + theirs[i] + "'";
	return "";
}

pair_case pull_case()
{
	pair_case c;
	c.kind = ratio_kind::throughput;
	c.target = 1;
	c.bytes = answer_wire().size();
	c.check = check_pull;
	c.ours = batch("ndr_pull_dns_name_packet", [] {
		// Each run creates and frees its own pool, so our time includes memory handling just as
		// the ldns side includes ldns_pkt_free. A failure aborts rather than being timed as a fast
		// parse.
		const std::vector<uint8_t> &w = answer_wire();
		HPOOL_CTX *mem = hpool_new(nullptr);
		DATA_BLOB blob = data_blob_const(w.data(), w.size());
		struct dns_name_packet p = {};
		if (ndr_pull_struct_blob(&blob, mem, &p, pull_packet) != NDR_ERR_SUCCESS)
			abort();
		benchmark::DoNotOptimize(p.answers);
		hpool_free(mem);
	});
	c.base = batch("ldns_wire2pkt", [] {
		const std::vector<uint8_t> &w = answer_wire();
		ldns_pkt *pkt = nullptr;
		if (ldns_wire2pkt(&pkt, w.data(), w.size()) != LDNS_STATUS_OK)
			abort();
		benchmark::DoNotOptimize(pkt);
		ldns_pkt_free(pkt);
	});
	return c;
}

// The message pulled once by each side; each push then writes it back.
struct push_state {
	// The pulled packet p is built with this pool, so the pool must stay alive for as long as p is
	// pushed.
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct dns_name_packet p = {};
	ldns_pkt *pkt = nullptr;
	~push_state()
	{
		ldns_pkt_free(pkt);
		hpool_free(mem);
	}
};

pair_case push_case()
{
	// Shared by keep and the three lambdas, so the pool and the ldns packet are released only when
	// the last holder goes.
	auto st = std::make_shared<push_state>();
	const std::vector<uint8_t> &w = answer_wire();
	DATA_BLOB blob = data_blob_const(w.data(), w.size());
	if (ndr_pull_struct_blob(&blob, st->mem, &st->p, pull_packet) != NDR_ERR_SUCCESS ||
	    ldns_wire2pkt(&st->pkt, w.data(), w.size()) != LDNS_STATUS_OK)
		abort();
	pair_case c;
	c.kind = ratio_kind::throughput;
	// Measures 3.7x ldns here; 2.6x keeps a margin for load, and a push
	// twice as slow misses it.
	c.target = 2.6;
	c.bytes = w.size();
	c.keep = st;
	c.check = [st] {
		HPOOL_CTX *mem = hpool_new(nullptr);
		DATA_BLOB out = {};
		// Pulling and then pushing must reproduce the message byte for byte. The comparison has to
		// finish before hpool_free, as out was built with mem.
		bool same = ndr_push_struct_blob(&out, mem, &st->p, push_packet) == NDR_ERR_SUCCESS &&
		            out.length == answer_wire().size() &&
		            memcmp(out.data, answer_wire().data(), out.length) == 0;
		hpool_free(mem);
		uint8_t *buf = nullptr;
		size_t size = 0;
		if (ldns_pkt2wire(&buf, st->pkt, &size) != LDNS_STATUS_OK)
			return std::string("ldns cannot write the message");
		free(buf);
		if (!same)
			return std::string("our push does not give the message back");
		// ldns compresses owner names only, so its message is longer
		return size >= answer_wire().size() ? std::string() : "ldns wrote " + std::to_string(size) + " bytes";
	};
	c.ours = batch("ndr_push_dns_name_packet", [st] {
		// A fresh pool per push keeps output from piling up in st->mem over the iterations.
		HPOOL_CTX *mem = hpool_new(nullptr);
		DATA_BLOB out = {};
		if (ndr_push_struct_blob(&out, mem, &st->p, push_packet) != NDR_ERR_SUCCESS)
			abort();
		benchmark::DoNotOptimize(out.data);
		hpool_free(mem);
	});
	c.base = batch("ldns_pkt2wire", [st] {
		uint8_t *buf = nullptr;
		size_t size = 0;
		if (ldns_pkt2wire(&buf, st->pkt, &size) != LDNS_STATUS_OK)
			abort();
		benchmark::DoNotOptimize(buf);
		free(buf);
	});
	return c;
}

} // namespace

// pull_case and push_case are themselves the builders, so they are passed uncalled.
KORVI_BENCH_PAIR("dns/pull_100_records", pull_case);
KORVI_BENCH_PAIR("dns/push_100_records", push_case);

KORVI_BENCH_MAIN();
