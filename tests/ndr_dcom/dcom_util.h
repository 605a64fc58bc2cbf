// Fixtures of the DCOM and WMI marshalling tests: the call headers and an
// interface pointer as wire text and as records, the table identity check
// and the call vector row.
#pragma once

#include "ndr_gen/ndr_calls.h"

#include <korvi/gen/ndr_orpc.h>

#include <ostream>
#include <string>
#include <vector>

namespace dcom_test {

using namespace ndrgen_test;

// An ORPCTHIS (version 5.7, no extensions) and an ORPCTHAT (no extensions).
inline const std::string THIS = "05000700 00000000 00000000 00000000000000000000000000000000 00000000 ";
inline const std::string THAT = "00000000 00000000 ";
inline const std::string G = "045d888aeb1cc9119fe808002b104860 ";
inline const std::string Z = "00000000 ";
// An interface pointer holding a null object reference.
inline const std::string MIP = "18000000 18000000 4d454f57 00000000 " + G;

// The header the peer cases send (version 5.7, flags 1, the example cid).
inline struct ORPCTHIS orpcthis()
{
	struct ORPCTHIS t = {};
	t.version = {5, 7};
	t.flags = 1;
	t.cid = example_guid();
	return t;
}

inline struct ORPCTHAT *orpcthat(HPOOL_CTX *m)
{
	struct ORPCTHAT *t = hpool_zero(m, struct ORPCTHAT);
	t->flags = 3;
	return t;
}

// An interface pointer to a custom reference of four data bytes, as the
// peer scripts build it.
inline struct MInterfacePointer *custom_mip(HPOOL_CTX *m)
{
	struct MInterfacePointer *p = hpool_zero(m, struct MInterfacePointer);
	p->size = 52;
	p->obj.signature = 0x574f454d;
	p->obj.flags = 4;
	p->obj.iid.node[5] = 0x46;
	p->obj.u_objref.u_custom.clsid = example_guid();
	p->obj.u_objref.u_custom.size = 4;
	p->obj.u_objref.u_custom.pData = (uint8_t *)hpool_memdup(m, "\x01\x02\x03\x04", 4);
	return p;
}

struct TableRow {
	const struct ndr_interface_table *t;
	const char *name;
	const char *uuid;
	uint32_t version;
	const char *help;
	std::vector<const char *> calls;
	std::vector<const char *> endpoints;
};

// Name, syntax, help string, call rows, endpoints and "host", and the
// registry's three lookups.
inline void check_table(const TableRow &row)
{
	SCOPED_TRACE(row.name);
	const struct ndr_interface_table *t = row.t;
	EXPECT_STREQ(t->name, row.name);
	EXPECT_EQ(t->syntax_id.if_version, row.version);
	if (row.help == nullptr) {
		EXPECT_EQ(t->helpstring, nullptr);
	} else {
		EXPECT_STREQ(t->helpstring, row.help);
	}
	ASSERT_EQ(t->num_calls, row.calls.size());
	for (size_t i = 0; i < row.calls.size(); i++) {
		EXPECT_STREQ(t->calls[i].name, row.calls[i]);
		EXPECT_EQ(t->calls[i].in_pipes.num_pipes + t->calls[i].out_pipes.num_pipes, 0u);
	}
	EXPECT_EQ(t->calls[row.calls.size()].name, nullptr);
	ASSERT_EQ(t->endpoints->count, row.endpoints.size());
	for (size_t i = 0; i < row.endpoints.size(); i++) {
		EXPECT_STREQ(t->endpoints->names[i], row.endpoints[i]);
	}
	ASSERT_EQ(t->authservices->count, 1u);
	EXPECT_STREQ(t->authservices->names[0], "host");
	struct GUID uuid;
	ASSERT_TRUE(NT_STATUS_IS_OK(GUID_from_string(row.uuid, &uuid)));
	EXPECT_TRUE(GUID_equal(&t->syntax_id.uuid, &uuid));
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	EXPECT_EQ(ndr_table_by_name(row.name), t);
	EXPECT_EQ(ndr_table_by_uuid(&uuid), t);
	EXPECT_EQ(ndr_table_by_syntax(&t->syntax_id), t);
}

// One half of a call on the wire, after the request that primes a reply's
// sizes when given; err is what its pull gives.
struct Vector {
	const char *what;
	const struct ndr_interface_table *t;
	uint32_t opnum;
	int half;
	std::string prime;
	std::string bytes;
	enum ndr_err_code err = NDR_ERR_SUCCESS;
};

inline void PrintTo(const Vector &v, std::ostream *os)
{
	*os << v.what;
}

// The pull of a refused vector with and without NDR_FLAG_REF_ALLOC (in
// halves always with it, since their [ref] members need storage).
inline void expect_refusal(const Vector &v)
{
	NdrCalls calls(v.t);
	for (uint32_t ref_alloc : {0u, (uint32_t)NDR_FLAG_REF_ALLOC}) {
		Mem mem;
		void *r = calls.record(mem.ctx, v.opnum);
		if (!v.prime.empty()) {
			ASSERT_EQ(calls.pull(mem.ctx, v.opnum, NDR_IN, hex(v.prime.c_str()), r, ref_alloc),
			          NDR_ERR_SUCCESS);
		}
		uint32_t flags = v.half == NDR_IN ? (uint32_t)NDR_FLAG_REF_ALLOC : ref_alloc;
		struct ndr_pull *ndr = pull_over(mem.ctx, hex(v.bytes.c_str()), flags);
		EXPECT_EQ(calls.row(v.opnum)->ndr_pull(ndr, v.half, r), v.err);
	}
}

} // namespace dcom_test
