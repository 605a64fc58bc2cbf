// The five remote management calls through their table rows: the wire
// layouts both ways, the checks a reply must pass, the prints and
// allocation failures over the replies.
#include "ndr_mgmt/mgmt_util.h"

using namespace mgmt_test;

namespace {

// afa8bd80-7d8a-11c9-bef4-08002b102989 as it travels
const char *kMgmtUuid = "80bda8af8a7dc911bef408002b102989";

struct Vector {
	const char *what;
	uint32_t opnum;
	int half;
	const char *prime; // request that primes a reply, or NULL
	std::string hex;
};

} // namespace

TEST(MgmtCalls, WireVectorsRoundTrip)
{
	const std::string one_entry = std::string("00000200"
	                                          "01000000"
	                                          "01000000"
	                                          "04000200") +
	                              kMgmtUuid + "01000000" + "00000000";
	const Vector vectors[] = {
	        {"empty request", NDR_MGMT_INQ_IF_IDS, NDR_IN, nullptr, ""},
	        {"no vector", NDR_MGMT_INQ_IF_IDS, NDR_OUT, nullptr,
	         "00000000"
	         "05000000"},
	        {"empty vector", NDR_MGMT_INQ_IF_IDS, NDR_OUT, nullptr,
	         "00000200"
	         "00000000"
	         "00000000"
	         "00000000"},
	        {"one entry", NDR_MGMT_INQ_IF_IDS, NDR_OUT, nullptr, one_entry},
	        {"entry without id", NDR_MGMT_INQ_IF_IDS, NDR_OUT, nullptr,
	         std::string("00000200"
	                     "02000000"
	                     "02000000"
	                     "04000200"
	                     "00000000") +
	                 kMgmtUuid + "01000000" + "00000000"},
	        {"stats request", NDR_MGMT_INQ_STATS, NDR_IN, nullptr,
	         "03000000"
	         "ffffffff"},
	        // more values than max_count asked for are taken
	        {"stats", NDR_MGMT_INQ_STATS, NDR_OUT,
	         "01000000"
	         "00000000",
	         "02000000"
	         "02000000"
	         "0a000000"
	         "14000000"
	         "00000000"},
	        {"listening", NDR_MGMT_IS_SERVER_LISTENING, NDR_OUT, nullptr,
	         "01000000"
	         "06000000"},
	        {"stop request", NDR_MGMT_STOP_SERVER_LISTENING, NDR_IN, nullptr, ""},
	        {"stop", NDR_MGMT_STOP_SERVER_LISTENING, NDR_OUT, nullptr, "00000000"},
	        {"princ request", NDR_MGMT_INQ_PRINC_NAME, NDR_IN, nullptr,
	         "09000000"
	         "00010000"},
	        {"princ abc", NDR_MGMT_INQ_PRINC_NAME, NDR_OUT,
	         "09000000"
	         "00010000",
	         "00010000"
	         "00000000"
	         "04000000"
	         "61626300"
	         "00000000"},
	        {"princ empty", NDR_MGMT_INQ_PRINC_NAME, NDR_OUT,
	         "00000000"
	         "01000000",
	         "01000000"
	         "00000000"
	         "01000000"
	         "00000000"
	         "00000000"},
	};
	for (const Vector &v : vectors) {
		SCOPED_TRACE(v.what);
		Bytes prime = v.prime ? hex(v.prime) : Bytes();
		calls.expect_round_trip(v.opnum, v.half, v.prime ? &prime : nullptr, hex(v.hex.c_str()));
	}

	// what the one-entry reply holds
	Mem m;
	auto *r = static_cast<struct mgmt_inq_if_ids *>(calls.record(m.ctx, NDR_MGMT_INQ_IF_IDS));
	ASSERT_EQ(calls.pull(m.ctx, NDR_MGMT_INQ_IF_IDS, NDR_OUT, hex(one_entry.c_str()), r, NDR_FLAG_REF_ALLOC),
	          NDR_ERR_SUCCESS);
	ASSERT_NE(*r->out.if_id_vector, nullptr);
	struct rpc_if_id_vector_t *vec = *r->out.if_id_vector;
	ASSERT_EQ(vec->count, 1u);
	ASSERT_NE(vec->if_id[0].id, nullptr);
	EXPECT_TRUE(ndr_syntax_id_equal(vec->if_id[0].id, &ndr_table_mgmt.syntax_id));
	EXPECT_EQ(hpool_parent(vec->if_id[0].id), vec->if_id) << "each id hangs under its array";
}

// A reply that differs from what the request allows, and the ends of the
// pattern: bad call flags and NULL ref pointers.
TEST(MgmtCalls, RefusesBadRepliesAndRecords)
{
	struct Bad {
		const char *what;
		uint32_t opnum;
		const char *prime;
		const char *reply;
		enum ndr_err_code err;
	} bad[] = {
	        {"array size is not count", NDR_MGMT_INQ_IF_IDS, nullptr,
	         "00000200 02000000 01000000 00000000 00000000", NDR_ERR_ARRAY_SIZE},
	        {"stats size is not count", NDR_MGMT_INQ_STATS, nullptr, "01000000 02000000 01000000 01000000 00000000",
	         NDR_ERR_ARRAY_SIZE},
	        {"length above size", NDR_MGMT_INQ_PRINC_NAME, "00000000 04000000",
	         "04000000 00000000 05000000 61626364 00000000 00000000", NDR_ERR_ARRAY_SIZE},
	        {"no terminator", NDR_MGMT_INQ_PRINC_NAME, "00000000 04000000",
	         "04000000 00000000 03000000 61626300 00000000", NDR_ERR_ARRAY_SIZE},
	        {"size not the one asked", NDR_MGMT_INQ_PRINC_NAME, "00000000 04000000",
	         "08000000 00000000 04000000 61626300 00000000", NDR_ERR_ARRAY_SIZE},
	        {"offset", NDR_MGMT_INQ_PRINC_NAME, "00000000 04000000", "04000000 01000000 04000000 61626300 00000000",
	         NDR_ERR_ARRAY_SIZE},
	        {"short", NDR_MGMT_IS_SERVER_LISTENING, nullptr, "01000000 0600", NDR_ERR_BUFSIZE},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
			Mem m;
			void *r = calls.record(m.ctx, b.opnum);
			if (b.prime != nullptr) {
				ASSERT_EQ(calls.pull(m.ctx, b.opnum, NDR_IN, hex(b.prime), r, ref_alloc),
				          NDR_ERR_SUCCESS);
			} else if (ref_alloc == 0 && b.opnum != NDR_MGMT_INQ_STATS) {
				// without REF_ALLOC the reply fills what the request pulled
				ASSERT_EQ(calls.pull(m.ctx, b.opnum, NDR_IN, Bytes(), r), NDR_ERR_SUCCESS);
			}
			EXPECT_EQ(calls.pull(m.ctx, b.opnum, NDR_OUT, hex(b.reply), r, ref_alloc), b.err);
		}
	}

	Mem m;
	for (uint32_t op = 0; op < ndr_table_mgmt.num_calls; op++) {
		void *r = calls.record(m.ctx, op);
		enum ndr_err_code err;
		calls.push(m.ctx, op, 0x80, r, &err);
		EXPECT_EQ(err, NDR_ERR_FLAGS) << op;
		struct ndr_pull *pull = pull_over(m.ctx, Bytes(8), 0);
		EXPECT_EQ(calls.row(op)->ndr_pull(pull, 0x80, r), NDR_ERR_FLAGS) << op;
		if (op != NDR_MGMT_STOP_SERVER_LISTENING) {
			calls.push(m.ctx, op, NDR_OUT, r, &err);
			EXPECT_EQ(err, NDR_ERR_INVALID_POINTER) << "a NULL out of opnum " << op;
		}
	}
}

TEST(MgmtCalls, Prints)
{
	Mem m;
	struct ndr_syntax_id id = ndr_table_mgmt.syntax_id;
	struct ndr_syntax_id_p entries[2] = {{&id}, {nullptr}};
	struct rpc_if_id_vector_t vec = {2, entries};
	struct rpc_if_id_vector_t *pvec = &vec;
	struct mgmt_inq_if_ids ids = {};
	ids.out.if_id_vector = &pvec;
	EXPECT_EQ(call_print(calls, m.ctx, NDR_MGMT_INQ_IF_IDS, NDR_OUT, &ids),
	          "mgmt_inq_if_ids: struct mgmt_inq_if_ids\n"
	          "    out: struct mgmt_inq_if_ids\n"
	          "        if_id_vector             : *\n"
	          "            if_id_vector             : *\n"
	          "                if_id_vector: struct rpc_if_id_vector_t\n"
	          "                    count                    : 0x00000002 (2)\n"
	          "                    if_id: ARRAY(2)\n"
	          "                        if_id: struct ndr_syntax_id_p\n"
	          "                            id                       : *\n"
	          "                                id: struct ndr_syntax_id\n"
	          "                                    uuid                     : "
	          "afa8bd80-7d8a-11c9-bef4-08002b102989\n"
	          "                                    if_version               : 0x00000001 (1)\n"
	          "                        if_id: struct ndr_syntax_id_p\n"
	          "                            id                       : NULL\n"
	          "        result                   : WERR_OK\n");

	uint32_t status = 1;
	struct mgmt_is_server_listening l = {};
	l.out.status = &status;
	l.out.result = 5;
	EXPECT_EQ(call_print(calls, m.ctx, NDR_MGMT_IS_SERVER_LISTENING, NDR_IN | NDR_OUT, &l),
	          "mgmt_is_server_listening: struct mgmt_is_server_listening\n"
	          "    in: struct mgmt_is_server_listening\n"
	          "    out: struct mgmt_is_server_listening\n"
	          "        status                   : *\n"
	          "            status                   : 0x00000001 (1)\n"
	          "        result                   : 0x00000005 (5)\n");

	uint32_t values[2] = {10, 20};
	struct mgmt_statistics stats = {2, values};
	struct mgmt_inq_princ_name p = {};
	p.in.authn_proto = 9;
	p.in.princ_name_size = 256;
	p.out.princ_name = "host/peer";
	std::string s = call_print(calls, m.ctx, NDR_MGMT_INQ_PRINC_NAME, NDR_IN | NDR_OUT, &p);
	EXPECT_NE(s.find("        princ_name_size          : 0x00000100 (256)\n"
	                 "    out: struct mgmt_inq_princ_name\n"
	                 "        princ_name               : 'host/peer'\n"),
	          std::string::npos)
	        << s;
	char *st =
	        ndr_print_struct_string(m.ctx, korvi::ndr::print_fn<ndr_print_mgmt_statistics>, "statistics", &stats);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(unindent(st), "statistics: struct mgmt_statistics\n"
	                        "    count                    : 0x00000002 (2)\n"
	                        "    statistics: ARRAY(2)\n"
	                        "        statistics               : 0x0000000a (10)\n"
	                        "        statistics               : 0x00000014 (20)\n");
}

TEST(MgmtCalls, AllocationFailuresOverReplies)
{
	const std::string one_entry = std::string("00000200 02000000 02000000 04000200 08000200") + kMgmtUuid +
	                              "01000000" + kMgmtUuid + "00000000" + "00000000";
	calls.alloc_failures(NDR_MGMT_INQ_IF_IDS, nullptr, hex(one_entry.c_str()), true);
	Bytes stats_req = hex("01000000 00000000");
	calls.alloc_failures(NDR_MGMT_INQ_STATS, &stats_req, hex("02000000 02000000 0a000000 14000000 00000000"), true);
	Bytes princ_req = hex("09000000 00010000");
	calls.alloc_failures(NDR_MGMT_INQ_PRINC_NAME, &princ_req, hex("00010000 00000000 04000000 61626300 00000000"),
	                     true);
	calls.alloc_failures(NDR_MGMT_IS_SERVER_LISTENING, nullptr, hex("01000000 06000000"), true);
}
