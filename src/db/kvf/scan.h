// The read traversal of a file nobody can change: the records read in file
// order, in large blocks, instead of chain by chain.
#pragma once

#include "db/kvf/internal.h"

namespace korvi::kvf {

// What scan_traverse returns when the file is not one it reads (another
// I/O table, a byte-swapped or an internal database, no all-record read
// lock held, or spans and chains it does not follow); it has then called
// fn for no record and the chain walk must do the traversal.
constexpr int SCAN_UNFIT = -2;

// How much of the file one read takes.
constexpr size_t SCAN_BLOCK = 1 << 18;

// The chains are checked part by part of the file: a part is 2^this bytes,
// or more in a file that would have more than 4096 of them.
constexpr unsigned SCAN_PART_SHIFT = 16;

// Visits every record of the chains as the chain walk does (the records it
// would hand fn, each once), in the order they lie in the file: the chain
// heads are one read, and the records are read twice from start to end in
// blocks of SCAN_BLOCK, one read a block, first for the headers (the
// chains are followed in memory to know which records they hold), then for
// the records. Each record is checked as the
// walk checks it (lengths within its span, the tailer) before fn sees it;
// key and value point into the block, valid for the call only. Returns the
// number of records fn saw, -1 with ecode set when a record is damaged or a
// read fails, or when a chain leads to a record a second time (a cycle, two
// chains joined) or to a record whose hash names another chain (found
// before fn sees any record), or SCAN_UNFIT. The caller holds the all-record read lock and
// has marked the traversal (traverse_read): the mark refuses this handle's
// writes, transactions and the release of that lock inside fn, and the lock
// keeps every other process from writing, so the file stays as it was read.
int scan_traverse(kvf_context *db, kvf_traverse_func fn, void *private_data) noexcept;

} // namespace korvi::kvf
