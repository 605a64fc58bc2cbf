// Error texts, the library's memory blocks, the string-array and named-blob
// helpers, the library details, and the client contexts with their two
// request calls.
#include <cstring>

#include "xgc/internal.h"

// Every result handed out is one runtime-heap allocation with this header in
// front; the caller's bytes start 16 bytes in.
struct xgc_block_header {
	uint32_t magic;
	void (*destructor)(void *ptr);
};
static_assert(sizeof(xgc_block_header) <= 16);

struct xgcContext {
	struct nssgated_context *transport;
	uint32_t pw_count;
	uint32_t pw_pos;
	struct nssgated_response pw_resp;
	uint32_t gr_count;
	uint32_t gr_pos;
	struct nssgated_response gr_resp;
};

namespace korvi::xgc {

namespace {

constexpr uint32_t magic_live = 0x7a2b0e1e;
constexpr uint32_t magic_dead = 0x875634fe;
constexpr size_t header_size = 16;

// The default context sits behind a zeroed header, so that a caller who
// hands it to xgcFreeMemory finds no live magic.
struct default_block {
	alignas(16) uint8_t header[header_size];
	xgcContext ctx;
};
default_block default_ctx_block = {};

xgc_block_header *header_of(void *ptr) noexcept
{
	return reinterpret_cast<xgc_block_header *>(static_cast<uint8_t *>(ptr) - header_size);
}

void string_array_destructor(void *ptr) noexcept
{
	for (char **p = static_cast<char **>(ptr); *p != nullptr; p++)
		heap_free(*p);
}

void named_blob_destructor(void *ptr) noexcept
{
	for (auto *b = static_cast<xgcNamedBlob *>(ptr); b->name != nullptr; b++) {
		heap_free(const_cast<char *>(b->name));
		// Blobs carry session keys and authentication messages.
		heap_free_secret(b->blob.data, b->blob.length);
	}
}

void release_enumeration(struct nssgated_response *resp) noexcept
{
	nssgated_free_response(resp);
	memset(resp, 0, sizeof(*resp));
}

void context_destructor(void *ptr) noexcept
{
	auto *ctx = static_cast<xgcContext *>(ptr);
	nssgated_ctx_free(ctx->transport);
	release_enumeration(&ctx->pw_resp);
	release_enumeration(&ctx->gr_resp);
}

xgcErr map_status(int st) noexcept
{
	switch (st) {
	case NSSGATE_STATUS_SUCCESS:
		return XGC_ERR_SUCCESS;
	case NSSGATE_STATUS_NOTFOUND:
		return XGC_ERR_DOMAIN_NOT_FOUND;
	case NSSGATE_STATUS_UNAVAIL:
		return XGC_ERR_NSSGATE_NOT_AVAILABLE;
	default:
		return XGC_ERR_NSS_ERROR;
	}
}

} // namespace

struct nssgated_context *transport_of(xgcContext *ctx) noexcept
{
	return ctx != nullptr ? ctx->transport : nullptr;
}

xgcErr heap_copy_field(const void *area, size_t off, size_t size, char **out) noexcept
{
	const char *text = get_str(area, off, size);
	if (text == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	*out = heap_strdup(text);
	return *out != nullptr ? XGC_ERR_SUCCESS : XGC_ERR_NO_MEMORY;
}

xgcErr block_copy_field(const void *area, size_t off, size_t size, char **out) noexcept
{
	const char *text = get_str(area, off, size);
	if (text == nullptr)
		return XGC_ERR_INVALID_RESPONSE;
	*out = xgcStrDup(text);
	return *out != nullptr ? XGC_ERR_SUCCESS : XGC_ERR_NO_MEMORY;
}

namespace detail {
// The enumeration state of a context (the default one for NULL).
xgcContext *resolve(xgcContext *ctx) noexcept
{
	return ctx != nullptr ? ctx : &default_ctx_block.ctx;
}
uint32_t *pw_count(xgcContext *c) noexcept
{
	return &c->pw_count;
}
uint32_t *pw_pos(xgcContext *c) noexcept
{
	return &c->pw_pos;
}
struct nssgated_response *pw_resp(xgcContext *c) noexcept
{
	return &c->pw_resp;
}
uint32_t *gr_count(xgcContext *c) noexcept
{
	return &c->gr_count;
}
uint32_t *gr_pos(xgcContext *c) noexcept
{
	return &c->gr_pos;
}
struct nssgated_response *gr_resp(xgcContext *c) noexcept
{
	return &c->gr_resp;
}
} // namespace detail

} // namespace korvi::xgc

using namespace korvi::xgc;

const char *xgcErrorString(xgcErr error) noexcept
{
	static const char *const texts[] = {
	        "XGC_ERR_SUCCESS",
	        "XGC_ERR_NOT_IMPLEMENTED",
	        "XGC_ERR_UNKNOWN_FAILURE",
	        "XGC_ERR_NO_MEMORY",
	        "XGC_ERR_INVALID_SID",
	        "XGC_ERR_INVALID_PARAM",
	        "XGC_ERR_NSSGATE_NOT_AVAILABLE",
	        "XGC_ERR_DOMAIN_NOT_FOUND",
	        "XGC_ERR_INVALID_RESPONSE",
	        "XGC_ERR_NSS_ERROR",
	        "XGC_ERR_AUTH_ERROR",
	        "XGC_ERR_UNKNOWN_USER",
	        "XGC_ERR_UNKNOWN_GROUP",
	        "XGC_ERR_PWD_CHANGE_FAILED",
	};
	auto code = static_cast<uint32_t>(error);
	if (code < sizeof(texts) / sizeof(texts[0]))
		return texts[code];
	return "unknown xgcErr value";
}

void *xgcAllocateMemory(size_t count, size_t size, void (*destructor)(void *ptr)) noexcept
{
	if (size == 0 || count >= block_limit / size)
		return nullptr;
	auto *raw = static_cast<uint8_t *>(heap_calloc(1, count * size + header_size));
	if (raw == nullptr)
		return nullptr;
	auto *h = reinterpret_cast<xgc_block_header *>(raw);
	h->magic = magic_live;
	h->destructor = destructor;
	return raw + header_size;
}

void xgcFreeMemory(void *ptr) noexcept
{
	if (ptr == nullptr)
		return;
	xgc_block_header *h = header_of(ptr);
	if (h->magic != magic_live)
		return;
	h->magic = magic_dead;
	if (h->destructor != nullptr)
		h->destructor(ptr);
	heap_free(h);
}

char *xgcStrDup(const char *str) noexcept
{
	if (str == nullptr)
		return nullptr;
	size_t len = strlen(str);
	auto *copy = static_cast<char *>(xgcAllocateMemory(len + 1, 1, nullptr));
	if (copy != nullptr)
		memcpy(copy, str, len + 1);
	return copy;
}

const char **xgcAllocateStringArray(uint32_t count) noexcept
{
	return static_cast<const char **>(
	        xgcAllocateMemory(static_cast<size_t>(count) + 1, sizeof(char *), string_array_destructor));
}

xgcErr xgcLibraryDetails(struct xgcLibraryDetails **details) noexcept
{
	if (details == nullptr)
		return XGC_ERR_INVALID_PARAM;
	auto *d = static_cast<struct xgcLibraryDetails *>(
	        xgcAllocateMemory(1, sizeof(struct xgcLibraryDetails), nullptr));
	if (d == nullptr)
		return XGC_ERR_NO_MEMORY;
	d->major_version = 0;
	d->minor_version = 12;
	d->vendor_version = "Korvi libxgclient";
	*details = d;
	return XGC_ERR_SUCCESS;
}

xgcErr xgcAddNamedBlob(size_t *num_blobs, xgcNamedBlob **pblobs, const char *name, uint32_t flags, uint8_t *data,
                       size_t length) noexcept
{
	if (name == nullptr || num_blobs == nullptr || pblobs == nullptr || length > UINT32_MAX ||
	    (length > 0 && data == nullptr))
		return XGC_ERR_INVALID_PARAM;
	size_t count = *num_blobs;
	if (count > block_limit)
		return XGC_ERR_INVALID_PARAM;
	auto *blobs =
	        static_cast<xgcNamedBlob *>(xgcAllocateMemory(count + 2, sizeof(xgcNamedBlob), named_blob_destructor));
	if (blobs == nullptr)
		return XGC_ERR_NO_MEMORY;
	char *name_copy = heap_strdup(name);
	uint8_t *data_copy = nullptr;
	if (length > 0) {
		data_copy = static_cast<uint8_t *>(heap_malloc(length));
		if (data_copy != nullptr)
			memcpy(data_copy, data, length);
	}
	if (name_copy == nullptr || (length > 0 && data_copy == nullptr)) {
		heap_free(name_copy);
		heap_free(data_copy);
		xgcFreeMemory(blobs);
		return XGC_ERR_NO_MEMORY;
	}
	xgcNamedBlob *old = *pblobs;
	if (count > 0 && old != nullptr) {
		memcpy(blobs, old, count * sizeof(xgcNamedBlob));
		// The moved names and data now belong to the new array.
		memset(old, 0, count * sizeof(xgcNamedBlob));
	}
	xgcFreeMemory(old);
	blobs[count].name = name_copy;
	blobs[count].flags = flags;
	blobs[count].blob.data = data_copy;
	blobs[count].blob.length = static_cast<uint32_t>(length);
	*pblobs = blobs;
	*num_blobs = count + 1;
	return XGC_ERR_SUCCESS;
}

xgcContext *xgcCtxCreate(void) noexcept
{
	auto *ctx = static_cast<xgcContext *>(xgcAllocateMemory(1, sizeof(xgcContext), context_destructor));
	if (ctx == nullptr)
		return nullptr;
	ctx->transport = nssgated_ctx_create();
	if (ctx->transport == nullptr) {
		xgcFreeMemory(ctx);
		return nullptr;
	}
	return ctx;
}

void xgcCtxFree(xgcContext *ctx) noexcept
{
	if (ctx == nullptr || ctx == &default_ctx_block.ctx)
		return;
	xgcFreeMemory(ctx);
}

xgcContext *xgcGetGlobalCtx(void) noexcept
{
	return &default_ctx_block.ctx;
}

xgcErr xgcRequestResponse(xgcContext *ctx, int cmd, struct nssgated_request *request,
                          struct nssgated_response *response) noexcept
{
	return map_status(nssgated_request_response(transport_of(ctx), cmd, request, response));
}

xgcErr xgcRequestResponsePriv(xgcContext *ctx, int cmd, struct nssgated_request *request,
                              struct nssgated_response *response) noexcept
{
	return map_status(nssgated_priv_request_response(transport_of(ctx), cmd, request, response));
}
