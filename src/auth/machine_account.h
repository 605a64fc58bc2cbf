// What the machine-account loaders need of the directory database, which is
// built after this area: installed by it (the loaders then fall back to the
// key-value store alone while nothing is installed).
#pragma once

#include <korvi/credentials_secrets.h>
#include <korvi/data_blob.h>

#include <cstdint>
#include <ctime>

namespace korvi::auth {

struct secrets_directory_ops {
	// "secrets.vrx" of the private directory, or NULL.
	struct vrx_context *(*connect)(HPOOL_CTX *mem_ctx, struct loadparm_context *lp_ctx);
	// A value escaped for a search filter, under mem_ctx.
	char *(*encode_value)(HPOOL_CTX *mem_ctx, const char *value);
	// Exactly one record (scope 1: one level, 2: subtree; attrs NULL: all);
	// 0 or the directory's error code with *errstring.
	int (*search_one)(struct vrx_context *vrx, HPOOL_CTX *mem_ctx, void **msg, const char *base, int scope,
	                  const char *const *attrs, const char *filter, const char **errstring);
	const char *(*strerror)(int code);
	// The record's first value of an attribute, or NULL / false when absent.
	const char *(*msg_string)(void *msg, const char *attr);
	bool (*msg_blob)(void *msg, const char *attr, DATA_BLOB *out);
	int64_t (*msg_int)(void *msg, const char *attr, int64_t deflt);
	bool (*msg_time)(void *msg, const char *attr, time_t *out);
	const char *(*msg_dn)(HPOOL_CTX *mem_ctx, void *msg);
	// name made relative to the directory of the store's file.
	char *(*relative_path)(HPOOL_CTX *mem_ctx, struct vrx_context *vrx, const char *name);
	const char *(*url)(struct vrx_context *vrx);
};

void set_secrets_directory_ops(const secrets_directory_ops *ops) noexcept;

} // namespace korvi::auth
