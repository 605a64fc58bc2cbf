// Allocation failures in the pulls, pushes and prints of the new records
// and calls, the hand-written routines among them: each failing run ends in
// its documented error and leaves nothing behind.
#include "ndr_lsa/lsa_util.h"

#include "common/alloc_fail.h"
#include "common/ndr_alloc_fail.h"


using namespace lsa_test;

TEST(LsaAllocFail, CallHalvesPullPrintAndPush)
{
	Mem m;
	struct dom_sid s = sid("S-1-5-21-1-2-3");
	struct lsa_DomainInfo di = {{0, 0, "DOM"}, &s};
	struct lsa_RefDomainList rl = {1, &di, 32};
	struct lsa_RefDomainList *prl = &rl;
	struct lsa_TranslatedName2 tn[2] = {{SID_NAME_USER, {0, 0, "a"}, 0, 0}, {SID_NAME_ALIAS, {0, 0, "b"}, 0, 0}};
	struct lsa_TransNameArray2 na = {2, tn};
	uint32_t count = 2;
	struct lsa_LookupSids3 ls = {};
	ls.out.domains = &prl;
	ls.out.names = &na;
	ls.out.count = &count;

	struct lsa_ForestTrustRecord rec = {};
	rec.type = LSA_FOREST_TRUST_DOMAIN_INFO;
	rec.forest_trust_data.domain_info.domain_sid = &s;
	rec.forest_trust_data.domain_info.dns_domain_name.string = "dom.example";
	struct lsa_ForestTrustRecord *recs[2] = {&rec, nullptr};
	struct lsa_ForestTrustInformation fti = {2, recs};
	struct lsa_ForestTrustInformation *pfti = &fti;
	struct lsa_lsaRQueryForestTrustInformation qf = {};
	qf.out.forest_trust_info = &pfti;

	union lsa_PolicyInformation pi;
	memset(&pi, 0, sizeof(pi));
	pi.dns.name.string = "D";
	pi.dns.dns_domain.string = "d.example";
	pi.dns.sid = &s;
	union lsa_PolicyInformation *ppi = &pi;
	struct lsa_QueryInfoPolicy2 qp = {};
	qp.in.level = LSA_POLICY_INFO_DNS;
	qp.out.info = &ppi;

	uint8_t secret[4] = {1, 2, 3, 4};
	struct lsa_DATA_BUF buf = {4, 4, secret};
	struct lsa_DATA_BUF_PTR bptr = {&buf};
	NTTIME t = 5;
	struct lsa_QuerySecret qs = {};
	qs.out.new_val = &bptr;
	qs.out.old_mtime = &t;

	union dssetup_DsRoleInfo ri;
	memset(&ri, 0, sizeof(ri));
	ri.basic.domain = "D";
	ri.basic.forest = "f.example";
	struct dssetup_DsRoleGetPrimaryDomainInformation ds = {};
	ds.in.level = DS_ROLE_BASIC_INFORMATION;
	ds.out.info = &ri;

	struct {
		const struct ndr_interface_table *t;
		uint32_t opnum;
		const void *r; // pushed for the bytes and used to prime the pull
	} cases[] = {{&ndr_table_lsarpc, NDR_LSA_LOOKUPSIDS3, &ls},
	             {&ndr_table_lsarpc, NDR_LSA_LSARQUERYFORESTTRUSTINFORMATION, &qf},
	             {&ndr_table_lsarpc, NDR_LSA_QUERYINFOPOLICY2, &qp},
	             {&ndr_table_lsarpc, NDR_LSA_QUERYSECRET, &qs},
	             {&ndr_table_dssetup, 0, &ds}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.t->calls[c.opnum].name);
		Bytes b = push_row(m.ctx, c.t, c.opnum, NDR_OUT, c.r);
		ASSERT_FALSE(b.empty());
		// the prime carries the in half (the levels); the out pointers are
		// the pull's own under REF_ALLOC
		std::vector<uint8_t> prime(c.t->calls[c.opnum].struct_size);
		memcpy(prime.data(), c.r, prime.size());
		size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
			HPOOL_CTX *scratch = hpool_new(mem_ctx);
			if (scratch == nullptr) {
				return NDR_ERR_ALLOC;
			}
			void *r = hpool_memdup(scratch, prime.data(), prime.size());
			enum ndr_err_code err = r ? NDR_ERR_SUCCESS : NDR_ERR_ALLOC;
			if (err == NDR_ERR_SUCCESS) {
				DATA_BLOB blob = data_blob_const(b.data(), b.size());
				struct ndr_pull *pull = ndr_pull_init_blob(&blob, scratch);
				if (pull == nullptr) {
					err = NDR_ERR_ALLOC;
				} else {
					pull->flags |= NDR_FLAG_REF_ALLOC;
					err = c.t->calls[c.opnum].ndr_pull(pull, NDR_OUT, r);
				}
			}
			if (err == NDR_ERR_SUCCESS) {
				char *text = ndr_print_function_string(scratch, c.t->calls[c.opnum].ndr_print, "r",
				                                       NDR_OUT, r);
				struct ndr_push *push = ndr_push_init_ctx(scratch);
				err = text == nullptr || push == nullptr
				              ? NDR_ERR_ALLOC
				              : c.t->calls[c.opnum].ndr_push(push, NDR_OUT, r);
			}
			hpool_free(scratch);
			return err;
		});
		EXPECT_GT(runs, 3u);
	}
}

TEST(LsaAllocFail, HandWrittenRoutines)
{
	Mem m;
	struct lsa_AsciiStringLarge as = {0, 0, "abc"};
	Bytes ab = push(m.ctx, ndr_push_lsa_AsciiStringLarge, &as);
	uint16_t units[3] = {1, 2, 3};
	struct lsa_BinaryString bs = {6, 6, units};
	Bytes bb = push(m.ctx, ndr_push_lsa_BinaryString, &bs);
	uint8_t nonce[5] = {1, 2, 3, 4, 5};
	struct bkrp_access_check_v3 ac = {};
	ac.nonce_len = 5;
	ac.nonce = nonce;
	ac.sid = sid("S-1-5-21-1-2-3");
	Bytes cb = push(m.ctx, ndr_push_bkrp_access_check_v3, &ac);
	size_t runs = korvi::test::ndr_alloc_failures([&](HPOOL_CTX *mem_ctx) {
		HPOOL_CTX *scratch = hpool_new(mem_ctx);
		if (scratch == nullptr) {
			return NDR_ERR_ALLOC;
		}
		struct lsa_AsciiStringLarge a = {};
		struct lsa_BinaryString b = {};
		struct bkrp_access_check_v3 c = {};
		// over the vectors themselves: a copy could fail before the pull
		auto over = [&](const Bytes &v) {
			DATA_BLOB blob = data_blob_const(v.data(), v.size());
			return ndr_pull_init_blob(&blob, scratch);
		};
		struct ndr_pull *p1 = over(ab), *p2 = over(bb), *p3 = over(cb);
		enum ndr_err_code err = p1 && p2 && p3 ? NDR_ERR_SUCCESS : NDR_ERR_ALLOC;
		err = err ? err : ndr_pull_lsa_AsciiStringLarge(p1, NDR_SCALARS | NDR_BUFFERS, &a);
		err = err ? err : ndr_pull_lsa_BinaryString(p2, NDR_SCALARS | NDR_BUFFERS, &b);
		err = err ? err : ndr_pull_bkrp_access_check_v3(p3, NDR_SCALARS, &c);
		if (err == NDR_ERR_SUCCESS) {
			struct ndr_push *p = ndr_push_init_ctx(scratch);
			err = p == nullptr ? NDR_ERR_ALLOC
			                   : ndr_push_lsa_BinaryString(p, NDR_SCALARS | NDR_BUFFERS, &b);
		}
		hpool_free(scratch);
		return err;
	});
	EXPECT_GT(runs, 3u);

	// the call print decodes the input blob into print-owned memory
	struct GUID g;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string("47270C64-2FC7-499B-AC5B-0E37CDCE899A", &g)));
	uint8_t sec[4] = {9, 9, 9, 9};
	struct bkrp_client_side_wrapped w = {};
	w.encrypted_secret_len = 4;
	w.encrypted_secret = sec;
	Bytes wb = push(m.ctx, ndr_push_bkrp_client_side_wrapped, &w);
	struct bkrp_BackupKey r = {};
	r.in.guidActionAgent = &g;
	r.in.data_in = wb.data();
	r.in.data_in_len = (uint32_t)wb.size();
	// a blob it cannot decode for want of memory it shows as bytes
	korvi::test::alloc_fail_options opts;
	opts.success_after_failure_ok = true;
	size_t print_runs = korvi::test::run_alloc_failures(
	        [&](HPOOL_CTX *mem_ctx) {
		        char *text = ndr_print_function_string(mem_ctx, ndr_table_backupkey.calls[0].ndr_print, "r",
		                                               NDR_IN, &r);
		        if (text == nullptr) {
			        return false;
		        }
		        hpool_free(text);
		        return true;
	        },
	        nullptr, opts);
	EXPECT_GT(print_runs, 1u);
}
