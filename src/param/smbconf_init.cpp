// Choosing the configuration back-end from a source text. The back-ends
// themselves belong to the registry and configuration API, which installs
// them here when it is built into the library (a tree built without that
// area answers SBC_ERR_NOT_IMPLEMENTED).

#include <cstring>
#include <strings.h>

#include <korvi/param.h>

#include "param/smbconf_internal.h"

namespace {

const korvi::param::smbconf_backend_ops *backends = nullptr;

} // namespace

namespace korvi::param {

void set_smbconf_backends(const smbconf_backend_ops *ops)
{
	backends = ops;
}

const smbconf_backend_ops *smbconf_backends()
{
	return backends;
}

} // namespace korvi::param

extern "C" KORVI_EXPORT sbcErr smbconf_init(HPOOL_CTX *mem_ctx, struct smbconf_ctx **conf_ctx,
                                            const char *source) noexcept
{
	using namespace korvi::param;
	if (conf_ctx == nullptr || source == nullptr || source[0] == '\0')
		return SBC_ERR_INVALID_PARAM;
	HPOOL_CTX *frame = hpool_new(nullptr);
	char *copy = frame != nullptr ? hpool_strdup(frame, source) : nullptr;
	if (copy == nullptr) {
		hpool_free(frame);
		return SBC_ERR_NOMEM;
	}
	char *colon = strchr(copy, ':');
	const char *path = nullptr;
	if (colon != nullptr) {
		*colon = '\0';
		path = colon[1] != '\0' ? colon + 1 : nullptr;
	}
	decltype(smbconf_backend_ops::init_txt) init = nullptr;
	if (strcasecmp(copy, "registry") == 0 || strcasecmp(copy, "reg") == 0) {
		init = backends != nullptr ? backends->init_reg : nullptr;
	} else if (strcasecmp(copy, "file") == 0 || strcasecmp(copy, "txt") == 0) {
		init = backends != nullptr ? backends->init_txt : nullptr;
	} else {
		// An unknown name before a colon is part of a file name (a drive
		// letter, a name with a colon in it): the whole source is the file.
		init = backends != nullptr ? backends->init_txt : nullptr;
		path = source;
	}
	sbcErr err = init != nullptr ? init(mem_ctx, conf_ctx, path) : SBC_ERR_NOT_IMPLEMENTED;
	hpool_free(frame);
	return err;
}
