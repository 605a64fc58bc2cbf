// A packed service list keeps its strings behind all the fixed parts, so
// the records go out and come in as two passes over the whole list: fixed
// parts in order, then the strings in the same order.
#include <korvi/ndr_svcctl.h>
#include <korvi/util_net.h>

#include <initializer_list>

namespace {

template <typename Ndr, typename Rec, typename Fn>
enum ndr_err_code two_passes(Ndr *ndr, uint32_t count, Rec *r, Fn fn)
{
	for (int flags : {NDR_SCALARS, NDR_BUFFERS}) {
		for (uint32_t i = 0; i < count; i++) {
			enum ndr_err_code err = fn(ndr, flags, &r[i]);
			if (err != NDR_ERR_SUCCESS) {
				return err;
			}
		}
	}
	return NDR_ERR_SUCCESS;
}

} // namespace

enum ndr_err_code ndr_push_ENUM_SERVICE_STATUSW_array(struct ndr_push *ndr, uint32_t count,
                                                      const struct ENUM_SERVICE_STATUSW *r) noexcept
{
	return two_passes(ndr, count, r, ndr_push_ENUM_SERVICE_STATUSW);
}

enum ndr_err_code ndr_pull_ENUM_SERVICE_STATUSW_array(struct ndr_pull *ndr, uint32_t count,
                                                      struct ENUM_SERVICE_STATUSW *r) noexcept
{
	return two_passes(ndr, count, r, ndr_pull_ENUM_SERVICE_STATUSW);
}

void ndr_print_sockaddr_storage(struct ndr_print *ndr, const char *name, const struct sockaddr_storage *ss) noexcept
{
	char addr[46];
	addr[0] = '\0';
	if (ss != nullptr) {
		print_sockaddr(addr, sizeof(addr), ss);
	}
	ndr->print(ndr, "%-25s: %s", name, addr);
}
