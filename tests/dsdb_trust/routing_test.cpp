// The trust routing table consulted by name, and the incoming trust
// passwords of a trusted domain object read as NT hashes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/crypto.h>
#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/vrx_module.h>

#include "common/alloc_fail.h"
#include "dsdb_trust/trust_util.h"
#include "ndr/typed_fn.h"

using namespace trust_test;

namespace {

class Routing : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = hpool_new(nullptr);
		table = hpool_zero(mem, struct dsdb_trust_routing_table);
	}
	void TearDown() override { hpool_free(mem); }

	// Appends a domain to the table; returns its description.
	const struct lsa_TrustDomainInfoInfoEx *add(const char *dns, const char *nb, uint32_t attrs,
	                                            const struct lsa_ForestTrustInformation *fti = nullptr,
	                                            enum lsa_TrustType type = LSA_TRUST_TYPE_UPLEVEL)
	{
		auto *d = hpool_zero(table, struct dsdb_trust_routing_domain);
		auto *tdo = hpool_zero(d, struct lsa_TrustDomainInfoInfoEx);
		tdo->domain_name.string = dns;
		tdo->netbios_name.string = nb;
		tdo->trust_type = type;
		tdo->trust_attributes = attrs;
		tdo->trust_direction = 3;
		d->description = tdo;
		d->forest_info = fti;
		if (table->domain_list == nullptr) {
			table->domain_list = d;
			d->prev = d;
		} else {
			auto *last = table->domain_list->prev;
			last->next = d;
			d->prev = last;
			table->domain_list->prev = d;
		}
		return tdo;
	}
	const char *route(const char *name)
	{
		const auto *tdo = dsdb_trust_routing_by_name(table, name);
		return tdo != nullptr ? tdo->domain_name.string : "(none)";
	}

	HPOOL_CTX *mem = nullptr;
	struct dsdb_trust_routing_table *table = nullptr;
};

constexpr uint32_t forest = LSA_TRUST_ATTRIBUTE_FOREST_TRANSITIVE;
constexpr uint32_t within = LSA_TRUST_ATTRIBUTE_WITHIN_FOREST;

TEST_F(Routing, ByName)
{
	add("example.com", "EXAMPLE", within,
	    make_fti(mem, {tln("example.com"), dom("example.com", "EXAMPLE", "S-1-5-21-1"),
	                   dom("child.example.com", "CHILD", "S-1-5-21-2", LSA_NB_DISABLED_ADMIN)}));
	add("other.org", "OTHER", forest,
	    make_fti(mem, {tln("other.org"), tln("off.org", LSA_TLN_DISABLED_ADMIN), excl("no.other.org"),
	                   dom("other.org", "OTHER", "S-1-5-21-3")}));
	add("down.local", "DOWN", 0, nullptr, LSA_TRUST_TYPE_DOWNLEVEL);
	add("ext.net", "EXT", 0);
	add("uponly.net", "UPONLY", forest | LSA_TRUST_ATTRIBUTE_UPLEVEL_ONLY,
	    make_fti(mem, {tln("uponly.net"), dom("uponly.net", "UPONLY", "S-1-5-21-4")}));
	add("nontrans.net", "NONTRANS", forest | LSA_TRUST_ATTRIBUTE_NON_TRANSITIVE,
	    make_fti(mem, {tln("nontrans.net")}));
	add("nofti.net", "NOFTI", forest);

	struct {
		const char *name, *want;
	} cases[] = {
	        {"host.example.com", "example.com"},
	        {"EXAMPLE", "example.com"},
	        {"CHILD", "(none)"}, // its NetBIOS name is disabled
	        {"x.other.org", "other.org"},
	        {"other.org", "other.org"},
	        {"OTHER", "other.org"},
	        {"no.other.org", "(none)"}, // excluded
	        {"a.no.other.org", "(none)"},
	        {"x.off.org", "(none)"},  // disabled top-level name
	        {"down.local", "(none)"}, // a downlevel trust is never chosen
	        {"DOWN", "(none)"},
	        {"ext.net", "ext.net"},
	        {"EXT", "ext.net"},
	        {"x.ext.net", "(none)"}, // an external trust is not transitive
	        {"UPONLY", "(none)"},
	        {"uponly.net", "uponly.net"},
	        {"nontrans.net", "nontrans.net"}, // by its own name only
	        {"x.nontrans.net", "(none)"},
	        {"x.nofti.net", "nofti.net"}, // transitive without information: its own name
	        {"unknown.org", "(none)"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(route(c.name), c.want) << c.name;
	EXPECT_EQ(dsdb_trust_routing_by_name(table, nullptr), nullptr);
	EXPECT_EQ(dsdb_trust_routing_by_name(nullptr, "x"), nullptr);
}

TEST_F(Routing, ExactNetbiosEndsTheSearch)
{
	add("first.org", "FIRST", forest, make_fti(mem, {tln("first.org"), dom("first.org", "SAME", "S-1-5-21-1")}));
	add("second.org", "SAME", 0);
	EXPECT_STREQ(route("SAME"), "first.org");
}

TEST_F(Routing, LeastSpecificNameWins)
{
	// Nested top-level names of two forests: the shorter name is kept,
	// whichever domain comes first.
	add("a.example.com", "A", forest, make_fti(mem, {tln("a.example.com")}));
	add("example.com", "E", forest, make_fti(mem, {tln("example.com")}));
	add("dup.example.com", "D", forest, make_fti(mem, {tln("example.com")}));
	EXPECT_STREQ(route("host.a.example.com"), "example.com");
	EXPECT_STREQ(route("host.example.com"), "example.com");
}

class IncomingPasswords : public Routing {
protected:
	struct AuthenticationInformation entry(enum lsa_TrustAuthType type, const std::string &secret = "",
	                                       uint32_t version = 0)
	{
		return trust_test::auth_entry(mem, type, secret, version);
	}
	struct vrx_message *msg_with(std::vector<AuthenticationInformation> cur,
	                             std::vector<AuthenticationInformation> prev)
	{
		struct trustAuthInOutBlob b = {};
		b.count = (uint32_t)cur.size();
		b.current.count = (uint32_t)cur.size();
		b.current.array = cur.data();
		b.previous.count = (uint32_t)prev.size();
		b.previous.array = prev.data();
		DATA_BLOB blob;
		EXPECT_EQ(ndr_push_struct_blob(&blob, mem, &b, korvi::ndr::push_fn<ndr_push_trustAuthInOutBlob>),
		          NDR_ERR_SUCCESS);
		struct vrx_message *m = vrx_msg_new(mem);
		struct vrx_val v = {blob.data, (uint32_t)blob.length};
		vrx_msg_add_value(m, "trustAuthIncoming", &v, nullptr);
		return m;
	}
	std::string md4(const std::string &s)
	{
		uint8_t out[16];
		mdfour(out, (const uint8_t *)s.data(), (int32_t)s.size());
		return std::string((const char *)out, 16);
	}
	std::string hash(const struct samr_Password *p) { return std::string((const char *)p->hash, 16); }
};

TEST_F(IncomingPasswords, CurrentAndPrevious)
{
	const std::string clear("s\0e\0c\0r\0e\0t\0", 12), owf(16, '\x5a'), old(16, '\x11');
	struct samr_Password *cur = nullptr, *prev = nullptr;

	// a version entry is passed over; an empty previous list repeats the current
	auto *m = msg_with({entry(TRUST_AUTH_TYPE_VERSION, "", 3), entry(TRUST_AUTH_TYPE_CLEAR, clear)}, {});
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_get_incoming_passwords(m, mem, &cur, &prev)));
	EXPECT_EQ(hash(cur), md4(clear));
	EXPECT_EQ(hash(prev), md4(clear));

	m = msg_with({entry(TRUST_AUTH_TYPE_NONE), entry(TRUST_AUTH_TYPE_NT4OWF, owf)},
	             {entry(TRUST_AUTH_TYPE_NT4OWF, old), entry(TRUST_AUTH_TYPE_CLEAR, clear)});
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_get_incoming_passwords(m, mem, &cur, &prev)));
	EXPECT_EQ(hash(cur), owf);
	EXPECT_EQ(hash(prev), old);
	// only the wanted hash is made
	prev = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(dsdb_trust_get_incoming_passwords(m, mem, nullptr, &prev)));
	EXPECT_EQ(hash(prev), old);

	struct vrx_message *none = vrx_msg_new(mem);
	EXPECT_TRUE(
	        NT_STATUS_EQUAL(dsdb_trust_get_incoming_passwords(none, mem, &cur, &prev), NT_STATUS_ACCOUNT_DISABLED));
	EXPECT_EQ(cur, nullptr);
	m = msg_with({entry(TRUST_AUTH_TYPE_VERSION, "", 1)}, {entry(TRUST_AUTH_TYPE_NT4OWF, old)});
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_get_incoming_passwords(m, mem, &cur, &prev),
	                            NT_STATUS_INTERNAL_DB_CORRUPTION));
	// bytes left over are corruption too
	m = msg_with({entry(TRUST_AUTH_TYPE_NT4OWF, owf)}, {});
	struct vrx_val *v = &m->elements[0].values[0];
	auto *longer = (uint8_t *)hpool_size(m, v->length + 4);
	memcpy(longer, v->data, v->length);
	memset(longer + v->length, 0, 4);
	v->data = longer;
	v->length += 4;
	EXPECT_TRUE(NT_STATUS_EQUAL(dsdb_trust_get_incoming_passwords(m, mem, &cur, &prev),
	                            NT_STATUS_INTERNAL_DB_CORRUPTION));
}

TEST_F(IncomingPasswords, AllocationFailures)
{
	const std::string clear("p\0w\0", 4);
	auto *m = msg_with({entry(TRUST_AUTH_TYPE_CLEAR, clear)}, {entry(TRUST_AUTH_TYPE_CLEAR, clear)});
	korvi::test::run_alloc_failures([&](HPOOL_CTX *ctx) {
		struct samr_Password *cur = nullptr, *prev = nullptr;
		NTSTATUS st = dsdb_trust_get_incoming_passwords(m, ctx, &cur, &prev);
		if (!NT_STATUS_IS_OK(st)) {
			// a pull that runs out of memory reads as a broken blob
			EXPECT_TRUE(NT_STATUS_EQUAL(st, NT_STATUS_NO_MEMORY) ||
			            NT_STATUS_EQUAL(st, NT_STATUS_INTERNAL_DB_CORRUPTION));
			EXPECT_EQ(cur, nullptr);
			EXPECT_EQ(prev, nullptr);
		}
		return NT_STATUS_IS_OK(st);
	});
}

} // namespace
