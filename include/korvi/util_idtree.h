/* Id trees: small non-negative integer ids for pointers, handed out lowest
 * first (or at random) and mapped back.
 *
 * Threads: an object and everything made under it belong to one thread at a
 * time (README.md, "Threads"). */
#ifndef KORVI_UTIL_IDTREE_H
#define KORVI_UTIL_IDTREE_H

#include <korvi/export.h>

KORVI_BEGIN_DECLS

struct idr_context;

/* An empty id tree under mem_ctx; NULL when out of memory. */
KORVI_EXPORT struct idr_context *idr_init(void *mem_ctx) KORVI_NOEXCEPT;
/* Lowest free id from 0, or -1 when none is free up to limit. */
KORVI_EXPORT int idr_get_new(struct idr_context *idp, void *ptr, int limit) KORVI_NOEXCEPT;
/* Lowest free id at or above starting_id, or -1 beyond limit. */
KORVI_EXPORT int idr_get_new_above(struct idr_context *idp, void *ptr, int starting_id, int limit) KORVI_NOEXCEPT;
/* A free id between 1 and limit, or -1. */
KORVI_EXPORT int idr_get_new_random(struct idr_context *idp, void *ptr, int limit) KORVI_NOEXCEPT;
KORVI_EXPORT void *idr_find(struct idr_context *idp, int id) KORVI_NOEXCEPT;
/* 0, or -1 when the id was not set. */
KORVI_EXPORT int idr_remove(struct idr_context *idp, int id) KORVI_NOEXCEPT;

KORVI_END_DECLS

#endif
