// Forest trust information written and read as short text, so that a case
// table can say what goes in and what must come out.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <korvi/dsdb_trust.h>
#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/security.h>

namespace trust_test {

// type -1 leaves the slot NULL.
struct rec {
	int type;
	const char *name;
	uint32_t flags = 0;
	NTTIME time = 0;
	const char *netbios = nullptr;
	const char *sid = nullptr;
};

inline rec tln(const char *n, uint32_t flags = 0, NTTIME time = 0)
{
	return {LSA_FOREST_TRUST_TOP_LEVEL_NAME, n, flags, time};
}
inline rec excl(const char *n, uint32_t flags = 0, NTTIME time = 0)
{
	return {LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX, n, flags, time};
}
inline rec dom(const char *dns, const char *nb, const char *sid, uint32_t flags = 0, NTTIME time = 0)
{
	return {LSA_FOREST_TRUST_DOMAIN_INFO, dns, flags, time, nb, sid};
}
inline rec null_slot()
{
	return {-1, nullptr};
}

inline struct lsa_ForestTrustInformation *make_fti(void *mem, std::initializer_list<rec> recs)
{
	auto *info = hpool_zero(mem, struct lsa_ForestTrustInformation);
	info->entries = hpool_zero_array(info, struct lsa_ForestTrustRecord *, (unsigned)recs.size() + 1);
	for (const rec &r : recs) {
		if (r.type < 0) {
			info->entries[info->count++] = nullptr;
			continue;
		}
		auto *e = hpool_zero(info->entries, struct lsa_ForestTrustRecord);
		e->type = (enum lsa_ForestTrustRecordType)r.type;
		e->flags = r.flags;
		e->time = r.time;
		const char *n = r.name != nullptr ? hpool_strdup(e, r.name) : nullptr;
		if (r.type == LSA_FOREST_TRUST_DOMAIN_INFO) {
			auto &d = e->forest_trust_data.domain_info;
			d.dns_domain_name.string = n;
			d.netbios_domain_name.string = r.netbios != nullptr ? hpool_strdup(e, r.netbios) : nullptr;
			if (r.sid != nullptr) {
				d.domain_sid = hpool_zero(e, struct dom_sid);
				dom_sid_parse(r.sid, d.domain_sid);
			}
		} else {
			e->forest_trust_data.top_level_name.string = n;
		}
		info->entries[info->count++] = e;
	}
	return info;
}

// "T:name:flags" for top-level names, "X:..." for exclusions,
// "D:dns:netbios:sid:flags" for domains, "-" for a NULL slot; joined by " ".
inline std::string describe(const struct lsa_ForestTrustInformation *info)
{
	if (info == nullptr)
		return "(null)";
	std::string out;
	for (uint32_t i = 0; i < info->count; i++) {
		const struct lsa_ForestTrustRecord *e = info->entries[i];
		if (!out.empty())
			out += " ";
		if (e == nullptr) {
			out += "-";
			continue;
		}
		char flags[16];
		snprintf(flags, sizeof(flags), "%x", (unsigned)e->flags);
		const char *n = e->forest_trust_data.top_level_name.string;
		switch (e->type) {
		case LSA_FOREST_TRUST_TOP_LEVEL_NAME:
			out += std::string("T:") + (n ? n : "(null)") + ":" + flags;
			break;
		case LSA_FOREST_TRUST_TOP_LEVEL_NAME_EX:
			out += std::string("X:") + (n ? n : "(null)") + ":" + flags;
			break;
		case LSA_FOREST_TRUST_DOMAIN_INFO: {
			const auto &d = e->forest_trust_data.domain_info;
			char sid[DOM_SID_STR_BUFLEN] = "(null)";
			if (d.domain_sid != nullptr)
				dom_sid_string_buf(d.domain_sid, sid, sizeof(sid));
			out += std::string("D:") + (d.dns_domain_name.string ? d.dns_domain_name.string : "(null)") +
			       ":" + (d.netbios_domain_name.string ? d.netbios_domain_name.string : "(null)") + ":" +
			       sid + ":" + flags;
			break;
		}
		default:
			out += "?";
		}
	}
	return out;
}

// One entry of a trust password array; a CLEAR secret is copied under mem.
inline struct AuthenticationInformation auth_entry(void *mem, enum lsa_TrustAuthType type,
                                                   const std::string &secret = "", uint32_t version = 0)
{
	struct AuthenticationInformation e = {};
	e.LastUpdateTime = 1;
	e.AuthType = type;
	if (type == TRUST_AUTH_TYPE_NT4OWF && secret.size() == 16) {
		memcpy(e.AuthInfo.nt4owf.password.hash, secret.data(), 16);
	} else if (type == TRUST_AUTH_TYPE_CLEAR) {
		e.AuthInfo.clear.size = (uint32_t)secret.size();
		e.AuthInfo.clear.password = (uint8_t *)hpool_memdup(mem, secret.data(), secret.size());
	} else if (type == TRUST_AUTH_TYPE_VERSION) {
		e.AuthInfo.version.version = version;
	}
	return e;
}

} // namespace trust_test
