// The in-memory back-end: a red-black tree of nodes, each node also on a
// doubly linked list that gives the traversal order. Private to one process,
// no locks, no transactions.
#include <limits.h>
#include <string.h>

#include <korvi/debug.h>
#include <korvi/fault.h>
#include <korvi/hpool.h>
#include <korvi/util_rbtree.h>

#include "db/wrap/dbwrap_private.h"
#include "os/assert.h"
#include "os/narrow.h"

namespace {

// One allocation per record:
//
//   offset 0                      struct db_rbt_node (links, lengths)
//   align16(sizeof node)          key bytes (keysize)
//   + align16(keysize)            value bytes (valuesize)
struct db_rbt_node {
	struct rb_node rb_node;
	size_t keysize, valuesize;
	struct db_rbt_node *prev, *next;
};

struct db_rbt_rec;

struct db_rbt_ctx {
	struct rb_root tree;
	struct db_rbt_node *nodes;
	size_t traverse_read;
	// The successor variable of the running writable traversal: a store
	// that replaces that node, or a delete of it, moves the variable on.
	struct db_rbt_node **traverse_nextp;
	// The running writable traversal's own record. The callback may fetch
	// the key it stands on through a record of its own and replace or
	// delete that node; the walk's record then follows the node (or loses
	// it), and the node its key and value still view is kept until the
	// callback returns.
	struct db_rbt_rec *traverse_rec;
	// The fetched records still alive. Each holds its key as a lock
	// would, since it points into its node (or stands for a node it may
	// add): a second record of the key, or a wipe, would free or
	// duplicate that node under it. Few records live at once, so a list.
	struct db_rbt_rec *held;
};

struct db_rbt_rec {
	// The record's db field may name a cache in front of this database.
	struct db_context *rbt;
	struct db_rbt_node *node;
	// A deleted node the record's key still points into (the stored
	// callback reads the key after the delete). A record of a traversal
	// lives on the stack, so the walk frees it after the callback; any
	// other record owns it as an allocator child.
	struct db_rbt_node *dead;
	bool in_traversal;
	// On its database's list of fetched records while holder is set;
	// a traversal's record is on none.
	struct db_rbt_ctx *holder;
	struct db_rbt_rec *held_prev, *held_next;
};

constexpr size_t align16(size_t n)
{
	return (n + 15) & ~(size_t)15;
}

constexpr size_t node_header_size = align16(sizeof(struct db_rbt_node));

unsigned char *node_key(struct db_rbt_node *node)
{
	return (unsigned char *)node + node_header_size;
}

unsigned char *node_value(struct db_rbt_node *node)
{
	return node_key(node) + align16(node->keysize);
}

// Views into the node itself, valid only until the node is replaced or
// freed by a store, delete or wipe.
void db_rbt_parse_node(struct db_rbt_node *node, KVF_DATA *key, KVF_DATA *value)
{
	key->dptr = node_key(node);
	key->dsize = node->keysize;
	value->dptr = node_value(node);
	value->dsize = node->valuesize;
}

struct db_rbt_node *db_rbt2node(struct rb_node *node)
{
	return rb_entry(node, struct db_rbt_node, rb_node);
}

// memcmp of the common prefix; on a tie the shorter key is smaller.
int db_rbt_compare(KVF_DATA a, KVF_DATA b)
{
	size_t len = a.dsize < b.dsize ? a.dsize : b.dsize;
	int res = len ? memcmp(a.dptr, b.dptr, len) : 0;
	if (res != 0) {
		return res;
	}
	if (a.dsize < b.dsize) {
		return -1;
	}
	if (a.dsize > b.dsize) {
		return 1;
	}
	return 0;
}

// The node holding key, or null; logarithmic, allocation-free.
struct db_rbt_node *db_rbt_search_internal(struct db_context *db, KVF_DATA key)
{
	auto *ctx = (struct db_rbt_ctx *)db->private_data;
	struct rb_node *n = ctx->tree.rb_node;
	while (n != nullptr) {
		struct db_rbt_node *r = db_rbt2node(n);
		KVF_DATA search_key, search_val;
		db_rbt_parse_node(r, &search_key, &search_val);
		int res = db_rbt_compare(key, search_key);
		if (res < 0) {
			n = n->rb_left;
		} else if (res > 0) {
			n = n->rb_right;
		} else {
			return r;
		}
	}
	return nullptr;
}

// Takes node off the traversal list only; the tree is the caller's to
// update (rb_erase) in the same step.
void list_remove(struct db_rbt_ctx *ctx, struct db_rbt_node *node)
{
	KORVI_ASSERT(node->prev != nullptr ? node->prev->next == node : ctx->nodes == node);
	KORVI_ASSERT(node->next == nullptr || node->next->prev == node);
	if (node->prev != nullptr) {
		node->prev->next = node->next;
	} else {
		ctx->nodes = node->next;
	}
	if (node->next != nullptr) {
		node->next->prev = node->prev;
	}
	node->prev = node->next = nullptr;
}

// node must be on no list; a null after puts it first.
void list_add_after(struct db_rbt_ctx *ctx, struct db_rbt_node *node, struct db_rbt_node *after)
{
	if (after == nullptr) {
		node->prev = nullptr;
		node->next = ctx->nodes;
		if (ctx->nodes != nullptr) {
			ctx->nodes->prev = node;
		}
		ctx->nodes = node;
		return;
	}
	node->prev = after;
	node->next = after->next;
	if (after->next != nullptr) {
		after->next->prev = node;
	}
	after->next = node;
}

// Links a node whose key is not yet in the tree into both the tree and
// the list (next to its tree parent). A key already present would mean a
// record whose node vanished from under it (fetching refuses a key that is
// held already), which panics rather than keep two nodes of which one
// could never be found.
void db_rbt_add_node(struct db_rbt_ctx *ctx, struct db_rbt_node *node)
{
	struct rb_node **p = &ctx->tree.rb_node;
	struct rb_node *parent = nullptr;
	struct db_rbt_node *parent_node = nullptr;
	KVF_DATA this_key, this_val;
	db_rbt_parse_node(node, &this_key, &this_val);
	while (*p != nullptr) {
		parent = *p;
		parent_node = db_rbt2node(*p);
		KVF_DATA search_key, search_val;
		db_rbt_parse_node(parent_node, &search_key, &search_val);
		int res = db_rbt_compare(this_key, search_key);
		if (res < 0) {
			p = &(*p)->rb_left;
		} else if (res > 0) {
			p = &(*p)->rb_right;
		} else {
			smb_panic("someone messed with the tree");
		}
	}
	rb_link_node(&node->rb_node, parent, p);
	list_add_after(ctx, node, parent_node);
	rb_insert_color(&node->rb_node, &ctx->tree);
}

// A value that fits is overwritten in place; a larger one moves the record
// to a new node under the database's context, and rec's key and value are
// repointed at it. Refused (write protected) inside a read traversal;
// INSUFFICIENT_RESOURCES when the node size would overflow, NO_MEMORY
// with the old value intact.
NTSTATUS db_rbt_store(struct db_record *rec, KVF_DATA data, int)
{
	auto *rec_priv = (struct db_rbt_rec *)rec->private_data;
	auto *db_ctx = (struct db_rbt_ctx *)rec_priv->rbt->private_data;
	if (db_ctx->traverse_read > 0) {
		return NT_STATUS_MEDIA_WRITE_PROTECTED;
	}
	struct db_rbt_node *old = rec_priv->node;
	if (old != nullptr) {
		KVF_DATA old_key, old_value;
		db_rbt_parse_node(old, &old_key, &old_value);
		if (!(old_key.dsize == rec->key.dsize &&
		      (old_key.dsize == 0 || memcmp(old_key.dptr, rec->key.dptr, old_key.dsize) == 0))) {
			smb_panic("assert failed: the record's key is its node's key");
		}
		if (data.dsize <= old->valuesize) {
			// The value shrinks or keeps its size: it fits in place.
			if (data.dsize != 0) {
				memmove(old_value.dptr, data.dptr, data.dsize);
			}
			old->valuesize = data.dsize;
			return NT_STATUS_OK;
		}
	}

	size_t reclen = node_header_size;
	size_t keylen16 = align16(rec->key.dsize);
	if (keylen16 < rec->key.dsize || __builtin_add_overflow(reclen, keylen16, &reclen) ||
	    __builtin_add_overflow(reclen, data.dsize, &reclen)) {
		return NT_STATUS_INSUFFICIENT_RESOURCES;
	}
	auto *node = (struct db_rbt_node *)_hpool_zero(db_ctx, reclen, "struct db_rbt_node");
	if (node == nullptr) {
		return NT_STATUS_NO_MEMORY;
	}
	struct db_rbt_node *free_old = old;
	if (old != nullptr) {
		if (db_ctx->traverse_nextp != nullptr && *db_ctx->traverse_nextp == old) {
			*db_ctx->traverse_nextp = node;
		}
		struct db_rbt_rec *walk = db_ctx->traverse_rec;
		if (walk != nullptr && walk != rec_priv && walk->node == old) {
			walk->node = node;
			if (walk->dead == nullptr) {
				walk->dead = old;
				free_old = nullptr;
			}
		}
		rb_erase(&old->rb_node, &db_ctx->tree);
		list_remove(db_ctx, old);
	}
	node->keysize = rec->key.dsize;
	node->valuesize = data.dsize;
	KVF_DATA this_key, this_val;
	db_rbt_parse_node(node, &this_key, &this_val);
	if (rec->key.dsize != 0) {
		memcpy(this_key.dptr, rec->key.dptr, rec->key.dsize);
	}
	if (data.dsize != 0) {
		memcpy(this_val.dptr, data.dptr, data.dsize);
	}
	if (old != nullptr) {
		// The record's key and value pointed into the old node.
		hpool_free(free_old);
		rec->key = this_key;
		rec->value = this_val;
	}
	rec_priv->node = node;
	db_rbt_add_node(db_ctx, node);
	KORVI_ASSERT_EXPENSIVE(db_rbt_search_internal(rec_priv->rbt, rec->key) == node);
	return NT_STATUS_OK;
}

// Deleting an absent record succeeds. When rec's key points into the
// node, the node is kept alive for as long as the record needs the key:
// by the traversal until its callback returns, else as rec's child.
NTSTATUS db_rbt_delete(struct db_record *rec)
{
	auto *rec_priv = (struct db_rbt_rec *)rec->private_data;
	auto *db_ctx = (struct db_rbt_ctx *)rec_priv->rbt->private_data;
	if (db_ctx->traverse_read > 0) {
		return NT_STATUS_MEDIA_WRITE_PROTECTED;
	}
	struct db_rbt_node *node = rec_priv->node;
	if (node == nullptr) {
		return NT_STATUS_OK;
	}
	if (db_ctx->traverse_nextp != nullptr && *db_ctx->traverse_nextp == node) {
		*db_ctx->traverse_nextp = node->next;
	}
	rb_erase(&node->rb_node, &db_ctx->tree);
	list_remove(db_ctx, node);
	rec_priv->node = nullptr;
	struct db_rbt_rec *walk = db_ctx->traverse_rec;
	bool walk_views = false;
	if (walk != nullptr && walk != rec_priv && walk->node == node) {
		walk->node = nullptr;
		walk_views = walk->dead == nullptr;
	}
	if (walk_views && rec->key.dptr == node_key(node) && !rec_priv->in_traversal) {
		// Both the walk and rec view the node: rec takes a copy, so the
		// node can stay the walk's until its callback returns, however
		// long rec lives. Without the copy rec keeps the node and the
		// walk's view lasts as long as rec.
		// The node is the one chunk the store made, sized with its
		// overflow checked there.
		size_t size = hpool_get_size(node);
		KORVI_BOUND(size == node_header_size + align16(node->keysize) + node->valuesize);
		auto *copy = (struct db_rbt_node *)hpool_memdup(rec, node, size);
		if (copy != nullptr) {
			if (rec->value.dptr == node_value(node)) {
				rec->value.dptr = node_value(copy);
			}
			rec->key.dptr = node_key(copy);
		}
	}
	if (rec->key.dptr != node_key(node)) {
		if (walk_views) {
			walk->dead = node;
		} else {
			hpool_free(node);
		}
	} else if (rec_priv->in_traversal) {
		KORVI_ASSERT(rec_priv->dead == nullptr);
		rec_priv->dead = node;
	} else {
		hpool_steal(rec, node);
	}
	return NT_STATUS_OK;
}

struct db_rbt_rec *db_rbt_rec_of(struct db_record *rec)
{
	return (struct db_rbt_rec *)(rec + 1);
}

int db_rbt_rec_destructor(struct db_record *rec)
{
	struct db_rbt_rec *r = db_rbt_rec_of(rec);
	if (r->holder == nullptr) {
		return 0;
	}
	if (r->held_prev != nullptr) {
		r->held_prev->held_next = r->held_next;
	} else {
		r->holder->held = r->held_next;
	}
	if (r->held_next != nullptr) {
		r->held_next->held_prev = r->held_prev;
	}
	r->holder = nullptr;
	return 0;
}

// Records may outlive their database; they then leave no list behind.
int db_rbt_ctx_destructor(struct db_rbt_ctx *ctx)
{
	for (struct db_rbt_rec *r = ctx->held; r != nullptr; r = r->held_next) {
		r->holder = nullptr;
	}
	ctx->held = nullptr;
	return 0;
}

bool db_rbt_key_held(struct db_rbt_ctx *ctx, KVF_DATA key)
{
	for (struct db_rbt_rec *r = ctx->held; r != nullptr; r = r->held_next) {
		KVF_DATA k = ((struct db_record *)r - 1)->key;
		if (db_rbt_compare(k, key) == 0) {
			return true;
		}
	}
	return false;
}

struct db_rbt_ctx *db_rbt_new_ctx(struct db_context *db)
{
	auto *ctx = (struct db_rbt_ctx *)_hpool_zero(db, sizeof(struct db_rbt_ctx), "struct db_rbt_ctx");
	if (ctx != nullptr) {
		hpool_set_destructor(ctx, db_rbt_ctx_destructor);
	}
	return ctx;
}

// A record under mem_ctx; null when out of memory, or when a record of the
// key fetched before is still alive (the back-end has no lock to wait on,
// so the second holder is refused as a failed lock is). Records of
// different keys can exist at once in any number. An existing record's
// key and value point into its node, an absent one's key into a copy the
// record carries; only the record's own store and delete keep it valid.
struct db_record *db_rbt_fetch_locked(struct db_context *db, HPOOL_CTX *mem_ctx, KVF_DATA key)
{
	auto *ctx = (struct db_rbt_ctx *)db->private_data;
	if (db_rbt_key_held(ctx, key)) {
		DEBUG(3, ("%s: key already held by a fetched record\n", __func__));
		return nullptr;
	}
	struct db_rbt_node *node = db_rbt_search_internal(db, key);
	size_t size = sizeof(struct db_record) + sizeof(struct db_rbt_rec);
	if (node == nullptr && __builtin_add_overflow(size, key.dsize, &size)) {
		return nullptr;
	}
	auto *result = (struct db_record *)hpool_named_const(mem_ctx, size, "struct db_record");
	if (result == nullptr) {
		return nullptr;
	}
	auto *rec_priv = db_rbt_rec_of(result);
	rec_priv->rbt = db;
	rec_priv->node = node;
	rec_priv->dead = nullptr;
	rec_priv->in_traversal = false;
	rec_priv->holder = ctx;
	rec_priv->held_prev = nullptr;
	rec_priv->held_next = ctx->held;
	if (ctx->held != nullptr) {
		ctx->held->held_prev = rec_priv;
	}
	ctx->held = rec_priv;
	hpool_set_destructor(result, db_rbt_rec_destructor);
	result->store = db_rbt_store;
	result->delete_rec = db_rbt_delete;
	result->private_data = rec_priv;
	result->db = db;
	if (node != nullptr) {
		db_rbt_parse_node(node, &result->key, &result->value);
		return result;
	}
	result->key.dsize = key.dsize;
	result->key.dptr = (unsigned char *)(rec_priv + 1);
	if (key.dsize != 0) {
		memcpy(result->key.dptr, key.dptr, key.dsize);
	}
	result->value.dptr = nullptr;
	result->value.dsize = 0;
	return result;
}

// The parser sees the stored bytes in place and must not change the
// database (a store could free them under it).
NTSTATUS db_rbt_parse_record(struct db_context *db, KVF_DATA key, dbwrap_parser_fn parser, void *private_data)
{
	struct db_rbt_node *node = db_rbt_search_internal(db, key);
	if (node == nullptr) {
		return NT_STATUS_NOT_FOUND;
	}
	KVF_DATA k, v;
	db_rbt_parse_node(node, &k, &v);
	parser(k, v, private_data);
	return NT_STATUS_OK;
}

int db_rbt_exists(struct db_context *db, KVF_DATA key)
{
	return db_rbt_search_internal(db, key) != nullptr;
}

// Drops every node at once by replacing the whole tree state; -1, the
// records all kept, when the new state cannot be allocated, and while a
// traversal runs or a fetched record is alive: both point into the nodes
// this would free.
int db_rbt_wipe(struct db_context *db)
{
	auto *old_ctx = (struct db_rbt_ctx *)db->private_data;
	if (old_ctx->traverse_read > 0 || old_ctx->traverse_nextp != nullptr || old_ctx->held != nullptr) {
		DEBUG(3, ("%s: refused during a traversal or with a fetched record alive\n", __func__));
		return -1;
	}
	auto *new_ctx = db_rbt_new_ctx(db);
	if (new_ctx == nullptr) {
		return -1;
	}
	db->private_data = new_ctx;
	hpool_free(old_ctx);
	return 0;
}

// The walk: a node's successor is taken before its callback runs and kept
// up to date by stores and deletes inside the callback, so that replacing
// or deleting the current record (or its successor) skips nobody.
int db_rbt_traverse_internal(struct db_context *db, dbwrap_traverse_fn f, void *private_data, size_t *count, bool rw)
{
	auto *ctx = (struct db_rbt_ctx *)db->private_data;
	struct db_rbt_node *next = nullptr;
	for (struct db_rbt_node *cur = ctx->nodes; cur != nullptr; cur = next) {
		struct db_record rec = {};
		struct db_rbt_rec rec_priv = {db, cur, nullptr, true, nullptr, nullptr, nullptr};
		next = cur->next;
		db_rbt_parse_node(cur, &rec.key, &rec.value);
		rec.store = db_rbt_store;
		rec.delete_rec = db_rbt_delete;
		rec.private_data = &rec_priv;
		rec.db = db;
		if (rw) {
			ctx->traverse_nextp = &next;
			ctx->traverse_rec = &rec_priv;
		}
		int ret = f(&rec, private_data);
		(*count)++;
		if (rw) {
			ctx->traverse_nextp = nullptr;
			ctx->traverse_rec = nullptr;
		}
		hpool_free(rec_priv.dead);
		if (ret != 0) {
			return ret;
		}
		if (rec_priv.node == cur) {
			// Still in place: its successor now may differ from the
			// one taken before the callback.
			next = cur->next;
		}
	}
	return 0;
}

// The callback's stores and deletes fail as write protected for the
// whole walk; the walks nest.
int db_rbt_traverse_read(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *ctx = (struct db_rbt_ctx *)db->private_data;
	size_t count = 0;
	ctx->traverse_read++;
	db_rbt_traverse_internal(db, f, private_data, &count, false);
	ctx->traverse_read--;
	// A walk the callback stopped still reports what it visited.
	if (count > INT_MAX) {
		return -1;
	}
	return (int)count;
}

// A writable walk does not nest: -1 inside another writable walk, and
// inside a read walk it becomes a read walk too. The number of records
// visited (including the one whose callback stopped it), -1 past INT_MAX.
int db_rbt_traverse(struct db_context *db, dbwrap_traverse_fn f, void *private_data)
{
	auto *ctx = (struct db_rbt_ctx *)db->private_data;
	if (ctx->traverse_nextp != nullptr) {
		return -1;
	}
	if (ctx->traverse_read > 0) {
		return db_rbt_traverse_read(db, f, private_data);
	}
	size_t count = 0;
	db_rbt_traverse_internal(db, f, private_data, &count, true);
	if (count > INT_MAX) {
		return -1;
	}
	return (int)count;
}

int db_rbt_get_seqnum(struct db_context *)
{
	return 0;
}

int db_rbt_trans_dummy(struct db_context *)
{
	// Transactions are pointless on this back-end: with no readers in
	// other processes nothing can see a half-done change.
	return 0;
}

size_t db_rbt_id(struct db_context *db, uint8_t *id, size_t idlen)
{
	if (idlen >= sizeof(db)) {
		memcpy(id, &db, sizeof(db));
	}
	return sizeof(db);
}

} // namespace

struct db_context *db_open_rbt(HPOOL_CTX *mem_ctx) noexcept
{
	auto *result = (struct db_context *)_hpool_zero(mem_ctx, sizeof(struct db_context), "struct db_context");
	if (result == nullptr) {
		return nullptr;
	}
	result->private_data = db_rbt_new_ctx(result);
	if (result->private_data == nullptr) {
		hpool_free(result);
		return nullptr;
	}
	result->fetch_locked = db_rbt_fetch_locked;
	result->traverse = db_rbt_traverse;
	result->traverse_read = db_rbt_traverse_read;
	result->get_seqnum = db_rbt_get_seqnum;
	result->transaction_start = db_rbt_trans_dummy;
	result->transaction_commit = db_rbt_trans_dummy;
	result->transaction_cancel = db_rbt_trans_dummy;
	result->exists = db_rbt_exists;
	result->wipe = db_rbt_wipe;
	result->parse_record = db_rbt_parse_record;
	result->id = db_rbt_id;
	result->name = "dbwrap rbt";
	return result;
}
