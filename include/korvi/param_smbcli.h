/* The SMB client's option records as the configuration fills them from
 * several parameters at once.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_PARAM_SMBCLI_H
#define KORVI_PARAM_SMBCLI_H

#include <stdbool.h>
#include <stdint.h>

#include <korvi/export.h>
#include <korvi/param.h>
#include <korvi/gen/ndr_misc.h>

KORVI_BEGIN_DECLS

/* The leading flag bits share one byte. min_protocol and max_protocol are
 * "protocols" values; max_protocol and signing are -1 for "default". */
struct smbcli_options {
	bool use_oplocks : 1;
	bool use_level2_oplocks : 1;
	bool use_spnego : 1;
	bool unicode : 1;
	bool ntstatus_support : 1;
	int min_protocol;
	int max_protocol;
	uint32_t max_xmit;
	uint16_t max_mux;
	int request_timeout;
	int signing;
	uint32_t smb2_capabilities;
	struct GUID client_guid;
};

struct smbcli_session_options {
	bool lanman_auth : 1;
	bool ntlmv2_auth : 1;
	bool plaintext_auth : 1;
};

/* Fill the caller's record from lp_ctx (a new random client GUID on every
 * call); bits of the flag byte that no parameter names are left as they
 * were. Nothing is allocated; a NULL argument leaves everything unchanged. */
KORVI_EXPORT void lpcfg_smbcli_options(struct loadparm_context *lp_ctx, struct smbcli_options *options) KORVI_NOEXCEPT;
KORVI_EXPORT void lpcfg_smbcli_session_options(struct loadparm_context *lp_ctx,
                                               struct smbcli_session_options *options) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
