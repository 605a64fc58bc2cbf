// The engine's compressed sub-context routines, which generated marshalling
// of compressed members calls. They run MSZIP and XPRESS
// (ndr_compression.cpp) unless another table is installed; with none
// installed a compressed sub-context fails.
#include "ndr/gen_support/gen_support.h"

namespace korvi::ndr {

namespace {
compression_ops installed_ops = *default_compression_ops();
} // namespace

void set_compression_ops(const compression_ops *ops) noexcept
{
	installed_ops = ops != nullptr ? *ops : compression_ops{nullptr, nullptr, nullptr, nullptr};
}

} // namespace korvi::ndr

using korvi::ndr::installed_ops;

extern "C" {

enum ndr_err_code ndr_pull_compression_start(struct ndr_pull *subndr, struct ndr_pull **comndr, int compression_alg,
                                             ssize_t decompressed_len) noexcept
{
	if (installed_ops.pull_start != nullptr) {
		return installed_ops.pull_start(subndr, comndr, compression_alg, decompressed_len);
	}
	return ndr_pull_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PULL)", compression_alg);
}

enum ndr_err_code ndr_pull_compression_end(struct ndr_pull *subndr, struct ndr_pull *comndr, int compression_alg,
                                           ssize_t decompressed_len) noexcept
{
	if (installed_ops.pull_end != nullptr) {
		return installed_ops.pull_end(subndr, comndr, compression_alg, decompressed_len);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_compression_start(struct ndr_push *subndr, struct ndr_push **uncomndr, int compression_alg,
                                             ssize_t decompressed_len) noexcept
{
	if (installed_ops.push_start != nullptr) {
		return installed_ops.push_start(subndr, uncomndr, compression_alg, decompressed_len);
	}
	return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", compression_alg);
}

enum ndr_err_code ndr_push_compression_end(struct ndr_push *subndr, struct ndr_push *uncomndr, int compression_alg,
                                           ssize_t decompressed_len) noexcept
{
	if (installed_ops.push_end != nullptr) {
		return installed_ops.push_end(subndr, uncomndr, compression_alg, decompressed_len);
	}
	return ndr_push_error(subndr, NDR_ERR_COMPRESSION, "Bad compression algorithm %d (PUSH)", compression_alg);
}

} // extern "C"
