// Pulls arbitrary bytes as one of the stored directory blobs chosen by the
// first byte; what pulls is printed and pushed again.
#include <cstddef>
#include <cstdint>

#include <korvi/gen/ndr_drsblobs.h>
#include <korvi/hpool.h>
#include <korvi/ndr.h>

#include "ndr_fuzz_util.h"

namespace {

template <typename T, auto Pull, auto Push, auto Print>
void blob(HPOOL_CTX *mem, struct ndr_pull *ndr)
{
	korvi::fuzz::record<T, Pull, Push, Print>(mem, ndr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	HPOOL_CTX *mem = hpool_init("ndr_drsblobs_fuzz");
	struct ndr_pull *ndr = korvi::fuzz::pull_of(mem, data + 1, size - 1, 0);
	if (ndr != nullptr) {
		switch (data[0] % 16) {
		case 0:
			blob<struct supplementalCredentialsBlob, ndr_pull_supplementalCredentialsBlob,
			     ndr_push_supplementalCredentialsBlob, ndr_print_supplementalCredentialsBlob>(mem, ndr);
			break;
		case 1:
			blob<struct package_PackagesBlob, ndr_pull_package_PackagesBlob, ndr_push_package_PackagesBlob,
			     ndr_print_package_PackagesBlob>(mem, ndr);
			break;
		case 2:
			blob<struct package_PrimaryKerberosBlob, ndr_pull_package_PrimaryKerberosBlob,
			     ndr_push_package_PrimaryKerberosBlob, ndr_print_package_PrimaryKerberosBlob>(mem, ndr);
			break;
		case 3:
			blob<struct package_PrimaryWDigestBlob, ndr_pull_package_PrimaryWDigestBlob,
			     ndr_push_package_PrimaryWDigestBlob, ndr_print_package_PrimaryWDigestBlob>(mem, ndr);
			break;
		case 4:
			blob<struct trustAuthInOutBlob, ndr_pull_trustAuthInOutBlob, ndr_push_trustAuthInOutBlob,
			     ndr_print_trustAuthInOutBlob>(mem, ndr);
			break;
		case 5:
			blob<struct trustDomainPasswords, ndr_pull_trustDomainPasswords, ndr_push_trustDomainPasswords,
			     ndr_print_trustDomainPasswords>(mem, ndr);
			break;
		case 6:
			blob<struct ForestTrustInfo, ndr_pull_ForestTrustInfo, ndr_push_ForestTrustInfo,
			     ndr_print_ForestTrustInfo>(mem, ndr);
			break;
		case 7:
			blob<struct ExtendedErrorInfo, ndr_pull_ExtendedErrorInfo, ndr_push_ExtendedErrorInfo,
			     ndr_print_ExtendedErrorInfo>(mem, ndr);
			break;
		case 8:
			blob<struct DsCompressedChunk, ndr_pull_DsCompressedChunk, ndr_push_DsCompressedChunk,
			     ndr_print_DsCompressedChunk>(mem, ndr);
			break;
		case 9:
			blob<struct repsFromToBlob, ndr_pull_repsFromToBlob, ndr_push_repsFromToBlob,
			     ndr_print_repsFromToBlob>(mem, ndr);
			break;
		case 10:
			blob<struct ldapControlDirSyncCookie, ndr_pull_ldapControlDirSyncCookie,
			     ndr_push_ldapControlDirSyncCookie, ndr_print_ldapControlDirSyncCookie>(mem, ndr);
			break;
		case 11:
			blob<struct prefixMapBlob, ndr_pull_prefixMapBlob, ndr_push_prefixMapBlob,
			     ndr_print_prefixMapBlob>(mem, ndr);
			break;
		case 12:
			blob<struct drsuapi_MSPrefixMap_Ctr, ndr_pull_drsuapi_MSPrefixMap_Ctr,
			     ndr_push_drsuapi_MSPrefixMap_Ctr, ndr_print_drsuapi_MSPrefixMap_Ctr>(mem, ndr);
			break;
		case 13:
			blob<struct schedule, ndr_pull_schedule, ndr_push_schedule, ndr_print_schedule>(mem, ndr);
			break;
		case 14:
			blob<struct replPropertyMetaDataBlob, ndr_pull_replPropertyMetaDataBlob,
			     ndr_push_replPropertyMetaDataBlob, ndr_print_replPropertyMetaDataBlob>(mem, ndr);
			break;
		default:
			blob<struct AuthenticationInformationArray, ndr_pull_AuthenticationInformationArray,
			     ndr_push_AuthenticationInformationArray, ndr_print_AuthenticationInformationArray>(mem,
			                                                                                        ndr);
			break;
		}
	}
	hpool_free(mem);
	return 0;
}
