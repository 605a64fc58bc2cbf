/* C99 use of the security headers: a SID, an SDDL descriptor through an
 * access check, an NT hash and a SPNEGO token, all through the shared
 * library. */
#include <korvi/ntlm.h>
#include <korvi/security.h>
#include <korvi/spnego.h>

#include <string.h>

int cabi_security(void)
{
	static const uint8_t nt_password[16] = {0xa4, 0xf4, 0x9c, 0x40, 0x65, 0x10, 0xbd, 0xca,
	                                        0xb6, 0x82, 0x4e, 0xe7, 0xc3, 0x0f, 0xd8, 0x52};
	HPOOL_CTX *mem = hpool_init("cabi_security");
	struct dom_sid sid;
	struct security_descriptor *sd;
	struct security_token *token;
	uint32_t granted = 0;
	uint8_t hash[16];
	struct spnego_data token_data;
	DATA_BLOB out;
	int failed = 0;

	if (mem == NULL)
		return 1;
	if (!dom_sid_parse("S-1-1-0", &sid) || !dom_sid_equal(&sid, &global_sid_World))
		failed = 1;
	sd = sddl_decode(mem, "O:BAG:SYD:(A;;0x001f01ff;;;WD)", NULL);
	token = security_token_initialise(mem);
	if (sd == NULL || token == NULL ||
	    !NT_STATUS_IS_OK(add_sid_to_array(token, &sid, &token->sids, &token->num_sids)))
		failed = 1;
	else if (!NT_STATUS_IS_OK(se_access_check(sd, token, 0x001f01ff, &granted)) || granted != 0x001f01ff)
		failed = 1;
	if (!E_md4hash("Password", hash) || memcmp(hash, nt_password, 16) != 0)
		failed = 1;
	memset(&token_data, 0, sizeof(token_data));
	token_data.type = SPNEGO_NEG_TOKEN_TARG;
	token_data.negTokenTarg.negResult = SPNEGO_ACCEPT_COMPLETED;
	if (spnego_write_data(mem, &out, &token_data) != 9)
		failed = 1;
	hpool_free(mem);
	return failed;
}
