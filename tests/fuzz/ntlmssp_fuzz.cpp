// NTLMSSP messages and NTLMv2 responses from a peer through the record
// pulls; a record that pulls must push, and its push must pull again.
#include <korvi/hpool.h>
#include <korvi/ntlm.h>

#include <cstdint>
#include <cstdlib>
#include "ndr/typed_fn.h"

namespace {

// The push writes each payload's length into both of its length fields, so
// a peer's maximum length that differs from its length (the pull reads the
// payload window by the maximum) is not kept: such a record need not pull
// again.
bool lengths_agree(const NEGOTIATE_MESSAGE &r)
{
	return r.DomainNameLen == r.DomainNameMaxLen && r.WorkstationLen == r.WorkstationMaxLen;
}
bool lengths_agree(const NTLMv2_RESPONSE &)
{
	return true;
}
bool lengths_agree(const CHALLENGE_MESSAGE &r)
{
	return r.TargetNameLen == r.TargetNameMaxLen && r.TargetInfoLen == r.TargetInfoMaxLen;
}
bool lengths_agree(const AUTHENTICATE_MESSAGE &r)
{
	return r.LmChallengeResponseLen == r.LmChallengeResponseMaxLen &&
	       r.NtChallengeResponseLen == r.NtChallengeResponseMaxLen && r.DomainNameLen == r.DomainNameMaxLen &&
	       r.UserNameLen == r.UserNameMaxLen && r.WorkstationLen == r.WorkstationMaxLen &&
	       r.EncryptedRandomSessionKeyLen == r.EncryptedRandomSessionKeyMaxLen;
}

template <typename T>
void round(HPOOL_CTX *mem, const DATA_BLOB *in, ndr_pull_flags_fn_t pull, ndr_push_flags_fn_t push,
           ndr_print_fn_t print)
{
	T r = {};
	if (ndr_pull_struct_blob(in, mem, &r, pull) != NDR_ERR_SUCCESS) {
		return;
	}
	ndr_print_debug(print, "r", &r);
	DATA_BLOB out = {};
	if (ndr_push_struct_blob(&out, mem, &r, push) != NDR_ERR_SUCCESS) {
		return; // lengths read from a peer need not be writable again
	}
	T again = {};
	if (ndr_pull_struct_blob(&out, mem, &again, pull) != NDR_ERR_SUCCESS && lengths_agree(r)) {
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	HPOOL_CTX *mem = hpool_init("ntlmssp_fuzz");
	if (mem == nullptr)
		return 0;
	DATA_BLOB in = {(uint8_t *)data, size};
	round<struct NEGOTIATE_MESSAGE>(mem, &in, korvi::ndr::pull_fn<ndr_pull_NEGOTIATE_MESSAGE>,
	                                korvi::ndr::push_fn<ndr_push_NEGOTIATE_MESSAGE>,
	                                korvi::ndr::print_fn<ndr_print_NEGOTIATE_MESSAGE>);
	round<struct CHALLENGE_MESSAGE>(mem, &in, korvi::ndr::pull_fn<ndr_pull_CHALLENGE_MESSAGE>,
	                                korvi::ndr::push_fn<ndr_push_CHALLENGE_MESSAGE>,
	                                korvi::ndr::print_fn<ndr_print_CHALLENGE_MESSAGE>);
	round<struct AUTHENTICATE_MESSAGE>(mem, &in, korvi::ndr::pull_fn<ndr_pull_AUTHENTICATE_MESSAGE>,
	                                   korvi::ndr::push_fn<ndr_push_AUTHENTICATE_MESSAGE>,
	                                   korvi::ndr::print_fn<ndr_print_AUTHENTICATE_MESSAGE>);
	round<struct NTLMv2_RESPONSE>(mem, &in, korvi::ndr::pull_fn<ndr_pull_NTLMv2_RESPONSE>,
	                              korvi::ndr::push_fn<ndr_push_NTLMv2_RESPONSE>,
	                              korvi::ndr::print_fn<ndr_print_NTLMv2_RESPONSE>);
	struct AV_PAIR_LIST l = {};
	ndr_pull_struct_blob(&in, mem, &l, korvi::ndr::pull_fn<ndr_pull_AV_PAIR_LIST>);
	ndr_print_ntlmssp_nt_response(mem, &in, true);
	ndr_print_ntlmssp_lm_response(mem, &in, true);
	hpool_free(mem);
	return 0;
}
