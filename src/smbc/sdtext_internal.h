// Security descriptors as text, beyond what internal.h declares: the
// tokenizer guard the text parsers share and the writer of the descriptor
// parts that getxattr produces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <korvi/hpool.h>
#include <korvi/libsmb.h>
#include <korvi/security.h>

#include "smbc/internal.h"

#include <errno.h>

// The platform's code for a missing extended attribute.
#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

namespace korvi::smbc {

// Update modes of cacl_set.
enum cacl_mode {
	cacl_add = 1,
	cacl_remove = 2,
	cacl_remove_all = 3,
	cacl_set_all = 4,
	cacl_chown = 5,
	cacl_chgrp = 6
};
// Flags of the add mode.
constexpr int cacl_flag_replace = 0x1;  // an ACE may replace the trustee's existing one
constexpr int cacl_flag_existing = 0x2; // every trustee must already have an ACE

// Room of one SID text: 255 characters and the terminator.
constexpr size_t sid_text_room = 256;

// next_token_hpool that tells the end of the text (false, *no_memory
// false) from running out of memory (false, *no_memory true).
bool next_text_token(HPOOL_CTX *ctx, const char **p, char **tok, const char *sep, bool *no_memory) noexcept;

// Collects getxattr's output parts: with a buffer of size 0 only counts,
// otherwise writes each part with its terminator into the space left and
// refuses (ERANGE) a part that does not fit.
struct xattr_text {
	char *buf = nullptr;
	size_t size = 0;
	size_t used = 0;
	size_t parts = 0;
	int err = 0;

	bool counting() const noexcept { return size == 0; }
	// printf into the output; false (err set) on ERANGE or ENOMEM.
	bool add(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
};

// What of a descriptor to write and how.
struct sd_text_choice {
	bool all_descriptor = false;  // "system.*" or "system.nt_sec_desc.*"
	bool all_aces = false;        // "system.nt_sec_desc.acl.*"
	const char *single = nullptr; // the name after "system.nt_sec_desc." for a single part
	bool numeric = true;
	bool exclude_revision = false;
	bool exclude_owner = false;
	bool exclude_group = false;
	bool exclude_acl = false;
};

// Writes the descriptor parts of sd that choice selects; false with out->err.
bool sd_write_text(struct xattr_text *out, const struct security_descriptor *sd, const sd_text_choice &choice,
                   struct cli_state *ipc_cli, struct policy_handle *pol) noexcept;

} // namespace korvi::smbc
