// Name cracking on a two-domain database: a table of (offered, desired,
// name) -> (status, result, DNS domain), names built to break filters, the
// alias fallback of service principals, the server entries and the
// principal lookups of authentication.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvi/status.h>

#include "dsdb/sam_hooks.h"
#include "dsdb_crack/crack_fixture.h"
#include "hpool/hpool_internal.h"

namespace {

class Crack : public crack_test::CrackFixture {
protected:
	struct outcome {
		int status;
		std::string result, dns;
	};
	outcome crack(int offered, int desired, const std::string &name, uint32_t flags = 0)
	{
		struct drsuapi_DsNameInfo1 info = {};
		WERROR werr = DsCrackNameOneName(vrx, mem, flags, (enum drsuapi_DsNameFormat)offered,
		                                 (enum drsuapi_DsNameFormat)desired, name.c_str(), &info);
		EXPECT_TRUE(W_ERROR_IS_OK(werr)) << win_errstr(werr);
		return {(int)info.status, info.result_name != nullptr ? info.result_name : "-",
		        info.dns_domain_name != nullptr ? info.dns_domain_name : "-"};
	}
};

enum {
	OK = 0,
	RESOLVE = 1,
	NOT_FOUND = 2,
	NOT_UNIQUE = 3,
	NO_MAPPING = 4,
	DOMAIN_ONLY = 5,
	NO_SYNTAX = 6
};

const std::string JDOE = "CN=jdoe,CN=Users,DC=example,DC=com";

TEST_F(Crack, Table)
{
	struct row {
		int offered, desired;
		std::string name;
		int status;
		std::string result, dns;
	};
	const std::string guid_braced = std::string("{") + crack_test::jdoe_guid + "}";
	const row rows[] = {
	        // NT4 names
	        {2, 1, "EXAMPLE\\jdoe", OK, JDOE, "example.com"},
	        {2, 1, "EXAMPLE\\", OK, "DC=example,DC=com", "example.com"},
	        {2, 1, "OTHER\\bob", OK, "CN=bob,CN=Users,DC=other,DC=org", "other.org"},
	        {2, 1, "OTHER\\jdoe", NOT_FOUND, "-", "other.org"},
	        {2, 1, "NOPE\\x", NOT_FOUND, "-", "-"},
	        {2, 1, "no backslash", NOT_FOUND, "-", "-"},
	        {1, 2, JDOE, OK, "EXAMPLE\\jdoe", "example.com"},
	        {1, 2, "DC=example,DC=com", OK, "EXAMPLE\\", "example.com"},
	        {1, 2, "CN=Administrators,CN=Builtin,DC=example,DC=com", OK, "BUILTIN\\Administrators", "example.com"},
	        {1, 2, "CN=Users,DC=example,DC=com", NO_MAPPING, "-", "example.com"},
	        // canonical names
	        {7, 1, "example.com/Users/jdoe", OK, JDOE, "example.com"},
	        {7, 1, "example.com/", OK, "DC=example,DC=com", "example.com"},
	        {7, 1, "example.com", RESOLVE, "-", "-"},
	        {7, 1, "", RESOLVE, "-", "-"},
	        {7, 1, "example.com/Nope/jdoe", NOT_FOUND, "-", "-"},
	        {7, 1, "example.com/Users/nobody", NOT_FOUND, "-", "example.com"},
	        {7, 1, "example.com/Users/dup", OK, "CN=dup,CN=Users,DC=example,DC=com", "example.com"},
	        {7, 1, "nowhere.net/Users/jdoe", NOT_FOUND, "-", "-"},
	        {9, 1, "example.com/Users\njdoe", OK, JDOE, "example.com"},
	        {9, 1, "example.com/Users/jdoe", RESOLVE, "-", "-"},
	        // principals
	        {8, 1, "jdoe@example.com", OK, JDOE, "example.com"},
	        {8, 1, "john@example.com", OK, "CN=john,CN=Users,DC=example,DC=com", "example.com"},
	        {8, 1, "john@EXAMPLE", OK, "CN=john,CN=Users,DC=example,DC=com", "example.com"},
	        {8, 1, "x@unknown.realm", DOMAIN_ONLY, "-", "unknown.realm"},
	        {8, 2, "jdoe@example.com", OK, "EXAMPLE\\jdoe", "example.com"},
	        {10, 1, "cifs/server1.example.com", OK, "CN=server1,CN=Computers,DC=example,DC=com", "example.com"},
	        {10, 1, "HOST/server1", OK, "CN=server1,CN=Computers,DC=example,DC=com", "example.com"},
	        {10, 1, "cifs/ghost.example.com", DOMAIN_ONLY, "-", "ghost.example.com"},
	        {10, 1, "ldap/ghost.example.com", DOMAIN_ONLY, "-", "ghost.example.com"},
	        {10, 1, "host/server1.example.com@OTHER.ORG", DOMAIN_ONLY, "-", "OTHER.ORG"},
	        {10, 1, "justonepart", NOT_FOUND, "-", "-"},
	        // SIDs, GUIDs, display names
	        {11, 1, "S-1-5-21-1-2-3-1104", OK, JDOE, "example.com"},
	        {11, 1, "S-1-5-21-1-2-3-9999", NOT_FOUND, "-", "-"},
	        {11, 1, "not a sid", NOT_FOUND, "-", "-"},
	        {6, 1, crack_test::jdoe_guid, OK, JDOE, "example.com"},
	        {6, 1, "not a guid", NOT_FOUND, "-", "-"},
	        {1, 6, JDOE, OK, guid_braced, "example.com"},
	        {3, 1, "John Doe", OK, JDOE, "example.com"},
	        {3, 1, "john", OK, "CN=john,CN=Users,DC=example,DC=com", "example.com"},
	        {3, 1, "Twin", NOT_UNIQUE, "-", "-"},
	        {1, 3, JDOE, OK, "John Doe", "example.com"},
	        {1, 3, "CN=john,CN=Users,DC=example,DC=com", OK, "john", "example.com"},
	        // desired formats without a mapping
	        {1, 7, JDOE, OK, "example.com/Users/jdoe", "example.com"},
	        {1, 9, JDOE, OK, "example.com/Users\njdoe", "example.com"},
	        {1, 10, JDOE, NOT_UNIQUE, "-", "example.com"},
	        {1, 11, JDOE, RESOLVE, "-", "-"},
	        {1, 12, JDOE, RESOLVE, "-", "-"},
	        {1, 4, JDOE, NO_MAPPING, "-", "example.com"},
	        {1, 0, JDOE, RESOLVE, "-", "-"},
	        {1, 1, "CN=nobody,DC=example,DC=com", NOT_FOUND, "-", "-"},
	        {1, 1, "not a dn", NOT_FOUND, "-", "-"},
	        {4, 1, "x", NOT_FOUND, "-", "-"},
	        {12, 1, "example.com", NOT_FOUND, "-", "-"},
	        {-6, 1, "x", NOT_FOUND, "-", "-"},
	        // the unknown format tries each in turn
	        {0, 1, "S-1-5-21-1-2-3-1104", OK, JDOE, "example.com"},
	        {0, 1, "EXAMPLE\\jdoe", OK, JDOE, "example.com"},
	        {0, 1, "example.com/Users/jdoe", OK, JDOE, "example.com"},
	        {0, 2, "jdoe@example.com", OK, "EXAMPLE\\jdoe", "example.com"},
	        // ... and the last attempt (extended canonical) stands.
	        {0, 1, "nothing at all", RESOLVE, "-", "-"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.offered) + " -> " + std::to_string(r.desired) + ": " + r.name);
		outcome o = crack(r.offered, r.desired, r.name);
		EXPECT_EQ(o.status, r.status);
		EXPECT_EQ(o.result, r.result);
		EXPECT_EQ(o.dns, r.dns);
	}
}

TEST_F(Crack, SyntacticalOnlyAndErrors)
{
	outcome o = crack(1, 7, "CN=a,OU=b,DC=x,DC=y", DRSUAPI_DS_NAME_FLAG_SYNTACTICAL_ONLY);
	EXPECT_EQ(o.status, OK);
	EXPECT_EQ(o.result, "x.y/b/a");
	EXPECT_EQ(crack(1, 9, "CN=a,OU=b,DC=x,DC=y", DRSUAPI_DS_NAME_FLAG_SYNTACTICAL_ONLY).result, "x.y/b\na");
	EXPECT_EQ(crack(1, 2, JDOE, DRSUAPI_DS_NAME_FLAG_SYNTACTICAL_ONLY).status, NO_SYNTAX);
	EXPECT_EQ(crack(2, 7, "EXAMPLE\\jdoe", DRSUAPI_DS_NAME_FLAG_SYNTACTICAL_ONLY).status, NO_SYNTAX);

	struct drsuapi_DsNameInfo1 info = {};
	EXPECT_TRUE(W_ERROR_EQUAL(DsCrackNameOneName(vrx, mem, 0, DRSUAPI_DS_NAME_FORMAT_FQDN_1779,
	                                             DRSUAPI_DS_NAME_FORMAT_FQDN_1779, nullptr, &info),
	                          WERR_INVALID_PARAMETER));
	EXPECT_EQ(info.status, DRSUAPI_DS_NAME_STATUS_RESOLVE_ERROR);
	// A domain container that is gone: the canonical walk fails cleanly.
	ASSERT_EQ(vrx_delete(vrx, dn(("CN=EXAMPLE,CN=Partitions," + config()).c_str())), 0);
	EXPECT_EQ(crack(7, 1, "example.com/Users/jdoe").status, NOT_FOUND);
}

TEST_F(Crack, HostileNames)
{
	// Unescaped, each of these would match other objects (or the wrong
	// domain) through the filter; escaped, they name nothing.
	struct row {
		int offered;
		std::string name;
		int status;
		std::string dns;
	};
	const row rows[] = {
	        {3, "*", NOT_FOUND, "-"},
	        {3, "x)(displayName=*", NOT_FOUND, "-"},
	        {3, "Twin)(|(cn=*", NOT_FOUND, "-"},
	        {3, "\\2a", NOT_FOUND, "-"},
	        {3, "jdoe\\", NOT_FOUND, "-"},
	        {2, "EXAMPLE\\*", NOT_FOUND, "example.com"},
	        {2, "EXAMPLE\\jdoe)(sAMAccountName=*", NOT_FOUND, "example.com"},
	        {2, "*\\jdoe", NOT_FOUND, "-"},
	        {2, "EXAMPLE)(netbiosName=*\\jdoe", NOT_FOUND, "-"},
	        {7, "*/Users/jdoe", NOT_FOUND, "-"},
	        {7, "example.com/*/jdoe", NOT_FOUND, "-"},
	        {7, "example.com/Users/*", NOT_FOUND, "example.com"},
	        {7, "example.com/Users/j(oe", NOT_FOUND, "example.com"},
	        {8, "*@example.com", NOT_FOUND, "example.com"},
	        {8, "jdoe@*", DOMAIN_ONLY, "*"},
	        {8, "jdoe@example.com)(cn=*", DOMAIN_ONLY, "example.com)(cn=*"},
	        {10, "cifs/*", DOMAIN_ONLY, "*"},
	        {10, "host/*)(cn=*", DOMAIN_ONLY, "*)(cn=*"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.offered) + ": " + r.name);
		outcome o = crack(r.offered, 1, r.name);
		EXPECT_EQ(o.status, r.status);
		EXPECT_EQ(o.result, "-");
		EXPECT_EQ(o.dns, r.dns);
	}
	// A name ends at its NUL: what follows it never reaches a filter.
	const std::string with_nul("EXAMPLE\\jdoe\0*", 14);
	outcome o = crack(2, 1, with_nul);
	EXPECT_EQ(o.status, OK);
	EXPECT_EQ(o.result, JDOE);
	EXPECT_EQ(crack(3, 1, std::string("\0*", 2)).status, NOT_FOUND);
	// A SID goes into its filter as marshalled bytes: text after it is
	// never part of the filter.
	EXPECT_EQ(crack(11, 1, "S-1-5-21-1-2-3-1104)(cn=*").result, JDOE);
}

TEST_F(Crack, ServiceAliasesEndAfterEightSteps)
{
	// "host" listed among its own aliases: each step cracks the same name
	// again, until the bound ends it with not found.
	spn_mappings({"host=host,cifs"});
	outcome o = crack(10, 1, "host/ghost.example.com");
	EXPECT_EQ(o.status, NOT_FOUND);
	EXPECT_EQ(o.result, "-");
	// A ring of two keys ends the same way.
	spn_mappings({"http=cifs", "cifs=http"});
	EXPECT_EQ(crack(10, 1, "cifs/ghost.example.com").status, NOT_FOUND);
	// The bound leaves a real alias working.
	spn_mappings({"host=host,cifs"});
	EXPECT_EQ(crack(10, 1, "cifs/server1.example.com").result, "CN=server1,CN=Computers,DC=example,DC=com");
	// Malformed and missing mappings leave the host as the domain.
	spn_mappings({"no equals sign"});
	EXPECT_EQ(crack(10, 1, "cifs/ghost.example.com").status, DOMAIN_ONLY);
	ASSERT_EQ(vrx_delete(vrx, dn(("CN=Directory Service,CN=Windows NT,CN=Services," + config()).c_str())), 0);
	o = crack(10, 1, "cifs/ghost.example.com");
	EXPECT_EQ(o.status, DOMAIN_ONLY);
	EXPECT_EQ(o.dns, "ghost.example.com");
}

TEST_F(Crack, PrincipalLookups)
{
	struct vrx_dn *user = nullptr, *domain = nullptr;
	ASSERT_TRUE(NT_STATUS_IS_OK(crack_user_principal_name(vrx, mem, "jdoe@example.com", &user, &domain)));
	EXPECT_STREQ(vrx_dn_get_linearized(user), JDOE.c_str());
	EXPECT_STREQ(vrx_dn_get_linearized(domain), "DC=example,DC=com");
	struct vrx_dn *none = nullptr;
	EXPECT_TRUE(NT_STATUS_EQUAL(crack_user_principal_name(vrx, mem, "x@unknown.realm", &none, nullptr),
	                            NT_STATUS_NO_SUCH_USER));
	EXPECT_TRUE(NT_STATUS_EQUAL(crack_user_principal_name(vrx, mem, "nobody@example.com", &none, nullptr),
	                            NT_STATUS_NO_SUCH_USER));
	EXPECT_EQ(none, nullptr);
	ASSERT_TRUE(
	        NT_STATUS_IS_OK(crack_service_principal_name(vrx, mem, "cifs/server1.example.com", &user, nullptr)));
	EXPECT_STREQ(vrx_dn_get_linearized(user), "CN=server1,CN=Computers,DC=example,DC=com");
	EXPECT_TRUE(NT_STATUS_EQUAL(crack_service_principal_name(vrx, mem, "cifs/ghost", &none, &domain),
	                            NT_STATUS_NO_SUCH_USER));
	EXPECT_TRUE(NT_STATUS_EQUAL(crack_service_principal_name(vrx, mem, "justone", &none, nullptr),
	                            NT_STATUS_NO_SUCH_USER));
}

TEST_F(Crack, ServerEntries)
{
	struct drsuapi_DsNameString names[] = {{"EXAMPLE\\jdoe"}, {"OTHER\\bob"}, {"NOPE\\x"}};
	struct drsuapi_DsNameRequest1 req = {};
	req.format_offered = DRSUAPI_DS_NAME_FORMAT_NT4_ACCOUNT;
	req.format_desired = DRSUAPI_DS_NAME_FORMAT_FQDN_1779;
	req.count = 3;
	req.names = names;
	struct drsuapi_DsNameCtr1 *ctr = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(dcesrv_drsuapi_CrackNamesByNameFormat(vrx, mem, &req, &ctr)));
	ASSERT_EQ(ctr->count, 3u);
	EXPECT_STREQ(ctr->array[0].result_name, JDOE.c_str());
	EXPECT_STREQ(ctr->array[1].result_name, "CN=bob,CN=Users,DC=other,DC=org");
	EXPECT_EQ(ctr->array[2].status, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
	names[1].str = nullptr;
	struct drsuapi_DsNameCtr1 *untouched = nullptr;
	EXPECT_TRUE(W_ERROR_EQUAL(dcesrv_drsuapi_CrackNamesByNameFormat(vrx, mem, &req, &untouched),
	                          WERR_INVALID_PARAMETER));
	EXPECT_EQ(untouched, nullptr);

	// One server with its NTDS settings, owner of every role.
	const std::string server = "CN=DC1,CN=Servers,CN=Site,CN=Sites," + config();
	add(server, {{"objectClass", {"server"}},
	             {"dNSHostName", {"dc1.example.com"}},
	             {"serverReference", {"CN=DC1,OU=Domain Controllers," + base_dn}}});
	add("CN=NTDS Settings," + server, {{"objectClass", {"nTDSDSA"}}});
	struct drsuapi_DsNameString one[] = {{nullptr}};
	one[0].str = server.c_str();
	struct drsuapi_DsNameRequest1 info_req = {};
	info_req.count = 1;
	info_req.names = one;
	ASSERT_TRUE(W_ERROR_IS_OK(dcesrv_drsuapi_ListInfoServer(vrx, mem, &info_req, &ctr)));
	ASSERT_EQ(ctr->count, 3u);
	EXPECT_EQ(std::string(ctr->array[0].result_name), "CN=NTDS Settings," + server);
	EXPECT_STREQ(ctr->array[1].result_name, "dc1.example.com");
	EXPECT_EQ(std::string(ctr->array[2].result_name), "CN=DC1,OU=Domain Controllers," + base_dn);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ctr->array[i].status, DRSUAPI_DS_NAME_STATUS_OK);
	// Two names, or a server without settings: three records not found.
	struct drsuapi_DsNameString two[] = {{server.c_str()}, {server.c_str()}};
	info_req.count = 2;
	info_req.names = two;
	for (int pass = 0; pass < 2; pass++) {
		ASSERT_TRUE(W_ERROR_IS_OK(dcesrv_drsuapi_ListInfoServer(vrx, mem, &info_req, &ctr)));
		ASSERT_EQ(ctr->count, 3u);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(ctr->array[i].status, DRSUAPI_DS_NAME_STATUS_NOT_FOUND);
			EXPECT_EQ(ctr->array[i].result_name, nullptr);
		}
		info_req.count = 1;
		one[0].str = users().c_str();
		info_req.names = one;
	}

	EXPECT_TRUE(W_ERROR_EQUAL(dcesrv_drsuapi_ListRoles(vrx, mem, &req, &ctr), WERR_DS_DRA_INTERNAL_ERROR));
	static std::string owner;
	owner = "CN=NTDS Settings," + server;
	korvi::dsdb::get_fsmo_role_info.install([](void *tmp, struct vrx_context *v, enum drepl_role_master role,
	                                           struct vrx_dn **role_dn,
	                                           struct vrx_dn **owner_dn) noexcept -> WERROR {
		*role_dn = vrx_dn_new(tmp, v, "CN=role");
		// The infrastructure role is held by a server without a host name.
		*owner_dn = vrx_dn_new(
		        tmp, v, role == DREPL_INFRASTRUCTURE_MASTER ? "CN=NTDS Settings,CN=gone" : owner.c_str());
		return WERR_OK;
	});
	ASSERT_TRUE(W_ERROR_IS_OK(dcesrv_drsuapi_ListRoles(vrx, mem, &req, &ctr)));
	korvi::dsdb::get_fsmo_role_info.install(nullptr);
	ASSERT_EQ(ctr->count, 5u);
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(ctr->array[i].status, DRSUAPI_DS_NAME_STATUS_OK);
		if (i == DREPL_INFRASTRUCTURE_MASTER) {
			EXPECT_EQ(ctr->array[i].dns_domain_name, nullptr);
			continue;
		}
		EXPECT_EQ(std::string(ctr->array[i].result_name), owner);
		EXPECT_STREQ(ctr->array[i].dns_domain_name, "dc1.example.com");
	}
}

TEST_F(Crack, UnderAllocationFailure)
{
	struct row {
		int offered, desired;
		const char *name;
	};
	const row rows[] = {
	        {2, 2, "EXAMPLE\\jdoe"},       {7, 1, "example.com/Users/jdoe"},
	        {8, 1, "john@example.com"},    {10, 1, "cifs/server1.example.com"},
	        {0, 6, "S-1-5-21-1-2-3-1104"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		bool fired = true;
		for (long n = 1; fired; n += n < 300 ? 1 : 7) {
			HPOOL_CTX *ctx = hpool_new(nullptr);
			struct drsuapi_DsNameInfo1 info = {};
			korvi::hpool::test_fail_nth(n);
			WERROR werr = DsCrackNameOneName(vrx, ctx, 0, (enum drsuapi_DsNameFormat)r.offered,
			                                 (enum drsuapi_DsNameFormat)r.desired, r.name, &info);
			fired = korvi::hpool::test_fail_fired();
			korvi::hpool::test_fail_nth(0);
			// Only the result texts stay behind, and only on success.
			size_t texts = (info.result_name != nullptr) + (info.dns_domain_name != nullptr);
			if (!W_ERROR_IS_OK(werr)) {
				// A failed domain search of a canonical name is a general
				// failure.
				EXPECT_TRUE(W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY) ||
				            W_ERROR_EQUAL(werr, WERR_GEN_FAILURE))
				        << win_errstr(werr);
				EXPECT_EQ(texts, 0u);
			}
			EXPECT_EQ(hpool_total_blocks(ctx), 1 + texts) << "run " << n;
			if (!fired) {
				EXPECT_EQ(info.status, DRSUAPI_DS_NAME_STATUS_OK);
			}
			hpool_free(ctx);
			ASSERT_LT(n, 20000);
		}
	}
}

} // namespace
