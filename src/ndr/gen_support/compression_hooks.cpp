// Weak stand-ins for the engine's compressed sub-context routines, so that
// generated marshalling of compressed members links before the engine has
// the algorithms. The engine's own definitions replace them.
#include "ndr/gen_support/gen_support.h"

extern "C" {

__attribute__((weak)) enum ndr_err_code ndr_pull_compression_start(struct ndr_pull *subndr, struct ndr_pull **comndr,
                                                                   int compression_alg, ssize_t decompressed_len)
{
	(void)comndr;
	(void)decompressed_len;
	return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PULL)", compression_alg);
}

__attribute__((weak)) enum ndr_err_code ndr_pull_compression_end(struct ndr_pull *subndr, struct ndr_pull *comndr,
                                                                 int compression_alg, ssize_t decompressed_len)
{
	(void)subndr;
	(void)comndr;
	(void)compression_alg;
	(void)decompressed_len;
	return NDR_ERR_SUCCESS;
}

__attribute__((weak)) enum ndr_err_code ndr_push_compression_start(struct ndr_push *subndr, struct ndr_push **uncomndr,
                                                                   int compression_alg, ssize_t decompressed_len)
{
	(void)uncomndr;
	(void)decompressed_len;
	return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", compression_alg);
}

__attribute__((weak)) enum ndr_err_code ndr_push_compression_end(struct ndr_push *subndr, struct ndr_push *uncomndr,
                                                                 int compression_alg, ssize_t decompressed_len)
{
	(void)uncomndr;
	(void)decompressed_len;
	return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", compression_alg);
}

} // extern "C"
