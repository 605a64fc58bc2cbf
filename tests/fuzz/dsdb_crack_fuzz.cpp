// Cracks arbitrary names in every offered format against a small two-domain
// database (with a self-aliasing sPNMappings value). The first two bytes
// pick the offered and desired formats, the third the request flags; the
// rest is the name. A crack must end, never fail except for memory, and
// leave nothing but its two result texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <korvi/dsdb.h>
#include <korvi/dsdb_sam.h>
#include <korvi/gen/ndr_security.h>
#include <korvi/hpool.h>
#include <korvi/param.h>
#include <korvi/security.h>
#include <korvi/vrx_module.h>

#include "ndr/typed_fn.h"
// The kvf backend linked in, sharing this program's registries.
#include "vrx/modules/kvf/kvf_backend.cpp"
#include "vrx/modules/kvf/kvf_cache.cpp"
#include "vrx/modules/kvf/kvf_index.cpp"
#include "vrx/modules/kvf/kvf_search.cpp"
#include "vrx/modules/kvf/kvf_transaction.cpp"
#include "common/tmp_path.h"

namespace {

struct vrx_context *db;

void add(HPOOL_CTX *mem, const char *dn, std::initializer_list<std::pair<const char *, std::string>> attrs)
{
	struct vrx_message *m = vrx_msg_new(mem);
	m->dn = vrx_dn_new(m, db, dn);
	for (const auto &a : attrs) {
		auto *data = (uint8_t *)hpool_memdup(m, a.second.data(), a.second.size() + 1);
		struct vrx_val v = {data, (uint32_t)a.second.size()};
		vrx_msg_add_value(m, a.first, &v, nullptr);
	}
	if (vrx_add(db, m) != VRX_SUCCESS)
		abort();
	hpool_free(m);
}

std::string sid(HPOOL_CTX *mem, const char *text)
{
	struct dom_sid s;
	DATA_BLOB b;
	if (!dom_sid_parse(text, &s) ||
	    ndr_push_struct_blob(&b, mem, &s, korvi::ndr::push_fn<ndr_push_dom_sid>) != NDR_ERR_SUCCESS)
		abort();
	return std::string((const char *)b.data, b.length);
}

void setup()
{
	const std::string &dir = korvi::test::process_dir("crackfuzz");
	setenv("VRX_MODULES_PATH", dir.c_str(), 1);
	if (vrx_init_module(VRX_VERSION) != 0)
		abort();
	HPOOL_CTX *mem = hpool_new(nullptr);
	db = vrx_init(mem, nullptr);
	std::string path = dir + "/sam.kvf";
	if (db == nullptr || vrx_connect(db, path.c_str(), VRX_FLG_NOSYNC, nullptr) != VRX_SUCCESS)
		abort();
	struct loadparm_context *lp = loadparm_init(mem);
	if (lp == nullptr || !lpcfg_do_global_parameter(lp, "realm", "EXAMPLE.COM"))
		abort();
	vrx_set_opaque(db, "loadparm", lp);
	const char *base = "DC=example,DC=com", *config = "CN=Configuration,DC=example,DC=com";
	add(mem, base, {{"objectClass", "domain"}, {"name", "example"}, {"objectSid", sid(mem, "S-1-5-21-1-2-3")}});
	add(mem, config, {{"objectClass", "configuration"}});
	vrx_set_opaque(db, "defaultNamingContext", vrx_dn_new(mem, db, base));
	vrx_set_opaque(db, "configurationNamingContext", vrx_dn_new(mem, db, config));
	add(mem, "CN=Partitions,CN=Configuration,DC=example,DC=com", {{"objectClass", "crossRefContainer"}});
	add(mem, "CN=EXAMPLE,CN=Partitions,CN=Configuration,DC=example,DC=com",
	    {{"objectClass", "crossRef"},
	     {"dnsRoot", "example.com"},
	     {"nETBIOSName", "EXAMPLE"},
	     {"ncName", base},
	     {"systemFlags", "3"}});
	add(mem, "CN=OTHER,CN=Partitions,CN=Configuration,DC=example,DC=com",
	    {{"objectClass", "crossRef"},
	     {"dnsRoot", "other.org"},
	     {"nETBIOSName", "OTHER"},
	     {"ncName", "DC=other,DC=org"},
	     {"systemFlags", "3"}});
	add(mem, "DC=other,DC=org", {{"objectClass", "domain"}, {"name", "other"}});
	add(mem, "CN=Services,CN=Configuration,DC=example,DC=com", {{"objectClass", "container"}});
	add(mem, "CN=Windows NT,CN=Services,CN=Configuration,DC=example,DC=com", {{"objectClass", "container"}});
	add(mem, "CN=Directory Service,CN=Windows NT,CN=Services,CN=Configuration,DC=example,DC=com",
	    {{"objectClass", "nTDSService"}, {"sPNMappings", "host=host,cifs,http"}});
	add(mem, "CN=Users,DC=example,DC=com", {{"objectClass", "container"}, {"name", "Users"}});
	add(mem, "CN=jdoe,CN=Users,DC=example,DC=com",
	    {{"objectClass", "user"},
	     {"name", "jdoe"},
	     {"cn", "jdoe"},
	     {"sAMAccountName", "jdoe"},
	     {"displayName", "John Doe"},
	     {"userPrincipalName", "jdoe@example.com"},
	     {"objectSid", sid(mem, "S-1-5-21-1-2-3-1104")}});
	add(mem, "CN=server1,CN=Users,DC=example,DC=com",
	    {{"objectClass", "computer"}, {"name", "server1"}, {"cn", "server1"}, {"sAMAccountName", "server1$"}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int formats[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, -6, -5};
	static bool ready = (setup(), true);
	(void)ready;
	if (size < 3 || size > 4096)
		return 0;
	int offered = formats[data[0] % (sizeof formats / sizeof formats[0])];
	int desired = formats[data[1] % (sizeof formats / sizeof formats[0])];
	uint32_t flags = data[2] & 0xf;
	std::string name((const char *)data + 3, size - 3);
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct drsuapi_DsNameInfo1 info = {};
	WERROR werr = DsCrackNameOneName(db, mem, flags, (enum drsuapi_DsNameFormat)offered,
	                                 (enum drsuapi_DsNameFormat)desired, name.c_str(), &info);
	size_t texts = (info.result_name != nullptr) + (info.dns_domain_name != nullptr);
	if (!W_ERROR_IS_OK(werr) && !W_ERROR_EQUAL(werr, WERR_GEN_FAILURE) &&
	    !W_ERROR_EQUAL(werr, WERR_NOT_ENOUGH_MEMORY))
		abort();
	if (info.status > DRSUAPI_DS_NAME_STATUS_TRUST_REFERRAL || hpool_total_blocks(mem) != 1 + texts)
		abort();
	hpool_free(mem);
	return 0;
}
