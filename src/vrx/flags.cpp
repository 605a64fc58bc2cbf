// Account control flags: the SAM account control bits against the
// directory's userAccountControl bits, and what follows from them.
#include <korvi/debug.h>
#include <korvi/ds_flags.h>
#include <korvi/gen/ndr_samr.h>

namespace {

// One pairing of the two bit sets. The conversions count a row as matched when it shares any bit
// with the input, so each side needs to be a single bit.
struct flag_row {
	uint32_t uf;
	uint32_t acb;
};

// Bits of either side without a row are dropped by the conversions.
constexpr flag_row flag_rows[] = {
        {UF_ACCOUNTDISABLE, ACB_DISABLED},
        {UF_HOMEDIR_REQUIRED, ACB_HOMDIRREQ},
        {UF_PASSWD_NOTREQD, ACB_PWNOTREQ},
        {UF_TEMP_DUPLICATE_ACCOUNT, ACB_TEMPDUP},
        {UF_NORMAL_ACCOUNT, ACB_NORMAL},
        {UF_MNS_LOGON_ACCOUNT, ACB_MNS},
        {UF_INTERDOMAIN_TRUST_ACCOUNT, ACB_DOMTRUST},
        {UF_WORKSTATION_TRUST_ACCOUNT, ACB_WSTRUST},
        {UF_SERVER_TRUST_ACCOUNT, ACB_SVRTRUST},
        {UF_DONT_EXPIRE_PASSWD, ACB_PWNOEXP},
        {UF_LOCKOUT, ACB_AUTOLOCK},
        {UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED, ACB_ENC_TXT_PWD_ALLOWED},
        {UF_SMARTCARD_REQUIRED, ACB_SMARTCARD_REQUIRED},
        {UF_TRUSTED_FOR_DELEGATION, ACB_TRUSTED_FOR_DELEGATION},
        {UF_NOT_DELEGATED, ACB_NOT_DELEGATED},
        {UF_USE_DES_KEY_ONLY, ACB_USE_DES_KEY_ONLY},
        {UF_DONT_REQUIRE_PREAUTH, ACB_DONT_REQUIRE_PREAUTH},
        {UF_PASSWORD_EXPIRED, ACB_PW_EXPIRED},
        {UF_NO_AUTH_DATA_REQUIRED, ACB_NO_AUTH_DATA_REQD},
        {UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION, ACB_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION},
        {UF_PARTIAL_SECRETS_ACCOUNT, ACB_PARTIAL_SECRETS_ACCOUNT},
        {UF_USE_AES_KEYS, ACB_USE_AES_KEYS},
};

// sAMAccountType values
constexpr uint32_t ATYPE_NORMAL_ACCOUNT = 0x30000000;
constexpr uint32_t ATYPE_WORKSTATION_TRUST = 0x30000001;
constexpr uint32_t ATYPE_INTERDOMAIN_TRUST = 0x30000002;
// The top four bits give the kind of account that ds_atype_map() reads; among groups, a low bit of
// 1 marks a distribution group.
constexpr uint32_t ATYPE_SECURITY_GLOBAL_GROUP = 0x10000000;
constexpr uint32_t ATYPE_DISTRIBUTION_GLOBAL_GROUP = 0x10000001;
constexpr uint32_t ATYPE_SECURITY_LOCAL_GROUP = 0x20000000;
constexpr uint32_t ATYPE_DISTRIBUTION_LOCAL_GROUP = 0x20000001;

} // namespace

uint32_t ds_acb2uf(uint32_t acb) noexcept
{
	// Starts from zero and gathers bits row by row, so the order of the table does not affect the
	// result.
	uint32_t uf = 0;
	for (const flag_row &r : flag_rows)
		if (acb & r.acb)
			uf |= r.uf;
	return uf;
}

uint32_t ds_uf2acb(uint32_t uf) noexcept
{
	uint32_t acb = 0;
	for (const flag_row &r : flag_rows)
		if (uf & r.uf)
			acb |= r.acb;
	return acb;
}

uint32_t ds_uf2atype(uint32_t uf) noexcept
{
	// The order of tests decides when several type bits are set: normal or temporary duplicate
	// wins over every trust bit.
	if (uf & (UF_NORMAL_ACCOUNT | UF_TEMP_DUPLICATE_ACCOUNT))
		return ATYPE_NORMAL_ACCOUNT;
	// Domain controllers and member machines share one type, so the result cannot tell them apart.
	if (uf & (UF_SERVER_TRUST_ACCOUNT | UF_WORKSTATION_TRUST_ACCOUNT))
		return ATYPE_WORKSTATION_TRUST;
	if (uf & UF_INTERDOMAIN_TRUST_ACCOUNT)
		return ATYPE_INTERDOMAIN_TRUST;
	// No type bit was set; ds_atype_map() turns this 0 into SID_NAME_UNKNOWN.
	return 0;
}

uint32_t ds_gtype2atype(uint32_t group_type) noexcept
{
	// The whole value is compared, not single bits, so an unlisted combination such as 0x00000005
	// yields 0.
	switch (group_type) {
	case 0x00000002: // global
	case 0x00000008: // universal
		return ATYPE_DISTRIBUTION_GLOBAL_GROUP;
	case 0x00000004: // domain local
		return ATYPE_DISTRIBUTION_LOCAL_GROUP;
	// The security forms of global and universal: 0x80000002 is 0x00000002 with the top bit set.
	case 0x80000002:
	case 0x80000008:
		return ATYPE_SECURITY_GLOBAL_GROUP;
	case 0x80000004:
	case 0x80000005: // built-in local, which carries the domain-local bit
		return ATYPE_SECURITY_LOCAL_GROUP;
	default:
		return 0;
	}
}

enum lsa_SidType ds_atype_map(uint32_t atype) noexcept
{
	// Only the top four bits count: 0x30000001 >> 28 is 3, so a workstation trust maps to a user,
	// and 0x20000001 gives 2, an alias.
	switch (atype >> 28) {
	case 0x2:
		return SID_NAME_ALIAS;
	case 0x3:
		return SID_NAME_USER;
	case 0x1:
		return SID_NAME_DOM_GRP;
	default:
		DEBUG(1, ("hmm, need to map account type 0x%x\n", atype));
		return SID_NAME_UNKNOWN;
	}
}

uint32_t ds_uf2prim_group_rid(uint32_t uf) noexcept
{
	// Must come before the plain workstation test, which would otherwise answer 515 for these
	// accounts. Both bits are needed.
	if ((uf & UF_PARTIAL_SECRETS_ACCOUNT) && (uf & UF_WORKSTATION_TRUST_ACCOUNT))
		return 521; // read-only domain controllers
	if (uf & UF_SERVER_TRUST_ACCOUNT)
		return 516; // domain controllers
	if (uf & UF_WORKSTATION_TRUST_ACCOUNT)
		return 515; // domain computers
	// Also the answer for interdomain trusts and for a uf of 0.
	return 513;         // domain users
}
