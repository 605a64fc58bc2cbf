// Typed entry points for the engine's generic blob calls. ndr_push_struct_blob
// and friends take routines of a void-pointer type; calling a routine of
// another type through such a pointer is undefined, so instead of a cast each
// routine (all of them noexcept) gets a thunk of exactly the generic type that converts the record
// pointer back: korvi::ndr::push_fn<ndr_push_X>, pull_fn<...>, print_fn<...>.
#pragma once

#include <korvi/ndr.h>

namespace korvi::ndr {

template <auto F>
struct typed_fn;

template <typename T, enum ndr_err_code (*F)(struct ndr_push *, int, const T *) noexcept>
struct typed_fn<F> {
	static enum ndr_err_code call(struct ndr_push *ndr, int flags, const void *r) noexcept
	{
		return F(ndr, flags, static_cast<const T *>(r));
	}
};
template <typename T, enum ndr_err_code (*F)(struct ndr_pull *, int, T *) noexcept>
struct typed_fn<F> {
	static enum ndr_err_code call(struct ndr_pull *ndr, int flags, void *r) noexcept
	{
		return F(ndr, flags, static_cast<T *>(r));
	}
};
template <typename T, void (*F)(struct ndr_print *, const char *, const T *) noexcept>
struct typed_fn<F> {
	static void call(struct ndr_print *ndr, const char *name, const void *r) noexcept
	{
		F(ndr, name, static_cast<const T *>(r));
	}
};

template <auto F>
inline constexpr ndr_push_flags_fn_t push_fn = &typed_fn<F>::call;
template <auto F>
inline constexpr ndr_pull_flags_fn_t pull_fn = &typed_fn<F>::call;
template <auto F>
inline constexpr ndr_print_fn_t print_fn = &typed_fn<F>::call;

} // namespace korvi::ndr
