// A SAM database fixture: one domain and its users, made with the
// directory helpers on the SAM helpers' test database (which resolves
// "<SID=...>" DNs as the SAM modules do).
#pragma once

#include <korvi/auth4.h>
#include <korvi/dsdb.h>
#include <korvi/kloop.h>
#include <korvi/ndr.h>
#include <korvi/ntlm.h>
#include <korvi/param.h>
#include <korvi/security.h>
#include <korvi/status.h>
#include <korvi/util_time.h>

#include <sys/time.h>

#include <string>

#include "dsdb_sam/sam_fixture.h"
#include "ndr/typed_fn.h"

namespace auth4_test {

constexpr const char *kDomainDn = "DC=example,DC=com";
constexpr const char *kDomainSid = "S-1-5-21-1-2-3";
// One day in the 100 ns units of NT time: 86400 s times 10000000. It is unsigned, so cast it to
// int64_t before negating.
constexpr uint64_t kDay = 864000000000ULL;

inline uint64_t now_nt()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return timeval_to_nttime(&tv);
}

// SetUp builds the configuration, the event context and the domain policy once; tests then add
// accounts with user() and look at stored results with read(), all on the inherited mem and vrx.
class SamFixture : public sam_test::SamFixture {
protected:
	void SetUp() override
	{
		// Runs first because the calls below allocate on the inherited mem and domain_policy()
		// writes through the inherited vrx.
		sam_test::SamFixture::SetUp();
		lp = loadparm_init(mem);
		ev = korvi_kloop_context_init(mem);
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "netbios name", "SERVER"));
		EXPECT_TRUE(lpcfg_set_cmdline(lp, "workgroup", "EXAMPLE"));
		domain_policy();
	}

	// The domain's password and lockout policy, on the current database.
	void domain_policy()
	{
		// Ages and lockout times are stored as negative intervals: 42 days becomes
		// "-36288000000000", 30 minutes "-18000000000".
		struct vrx_message *m =
		        msg(kDomainDn, {{"maxPwdAge", {std::to_string(-(int64_t)(42 * kDay))}},
		                        {"minPwdAge", {"0"}},
		                        {"pwdHistoryLength", {"24"}},
		                        {"lockoutThreshold", {"3"}},
		                        {"lockOutObservationWindow", {std::to_string(-(int64_t)(30 * 600000000LL))}},
		                        {"lockoutDuration", {std::to_string(-(int64_t)(30 * 600000000LL))}},
		                        {"pwdProperties", {"0"}}});
		ASSERT_EQ(dsdb_replace(vrx, m, 0), VRX_SUCCESS);
	}

	std::string sid(const char *text)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(text, &s));
		DATA_BLOB b;
		EXPECT_EQ(ndr_push_struct_blob(&b, mem, &s, korvi::ndr::push_fn<ndr_push_dom_sid>), NDR_ERR_SUCCESS);
		// The encoded SID is binary and holds zero bytes, so the string is built from pointer and
		// length; hash_of() and lm_hash_of() do the same.
		return std::string((const char *)b.data, b.length);
	}
	static std::string hash_of(const char *password)
	{
		uint8_t h[16];
		E_md4hash(password, h);
		return std::string((const char *)h, 16);
	}
	static std::string lm_hash_of(const char *password)
	{
		uint8_t h[16];
		E_deshash(password, h);
		return std::string((const char *)h, 16);
	}

	// A normal account with password pw set a day ago; extra attributes
	// replace the defaults.
	std::string user(const char *name, uint32_t rid, sam_test::attrs_t extra = {}, const char *pw = "Password")
	{
		// The name goes into the DN unescaped, so it must not hold DN syntax such as a comma.
		std::string dn = std::string("CN=") + name + ",CN=Users," + kDomainDn;
		sam_test::attrs_t a = {
		        {"objectClass", {"user"}},
		        {"sAMAccountName", {name}},
		        {"objectSid", {sid((std::string(kDomainSid) + "-" + std::to_string(rid)).c_str())}},
		        {"userAccountControl", {"512"}},
		        {"msDS-User-Account-Control-Computed", {"0"}},
		        {"pwdLastSet", {std::to_string(now_nt() - kDay)}},
		        {"primaryGroupID", {"513"}},
		        {"unicodePwd", {hash_of(pw)}},
		        {"dBCSPwd", {lm_hash_of(pw)}}};
		// An extra attribute replaces the default's whole value list rather than adding to it; if
		// extra names one twice, the last wins.
		for (auto &e : extra) {
			bool replaced = false;
			for (auto &d : a) {
				if (d.first == e.first) {
					d.second = e.second;
					replaced = true;
				}
			}
			if (!replaced) {
				a.push_back(e);
			}
		}
		// An empty value list means the attribute is left out: {"unicodePwd", {}} makes an account
		// with no NT hash. This must follow the merge, and erase() already returns the next
		// element.
		for (auto it = a.begin(); it != a.end();) {
			it = it->second.empty() ? a.erase(it) : it + 1;
		}
		add(dn, a);
		return dn;
	}

	struct vrx_message *read(const std::string &dn)
	{
		struct vrx_message *m = nullptr;
		// A failed search is reported but does not end the test, so callers can still get a null
		// message. The parameter hides the dn() helper, hence this->.
		EXPECT_EQ(dsdb_search_one(vrx, mem, &m, this->dn(dn.c_str()), VRX_SCOPE_BASE, user_attrs, 0,
		                          "(objectClass=*)"),
		          VRX_SUCCESS);
		return m;
	}

	struct loadparm_context *lp = nullptr;
	struct kloop_context *ev = nullptr;
};

} // namespace auth4_test
