// Token lists, conformant and varying array sizes, union discriminants and
// the NDR64 pipe chunk trailer.
#include "ndr/ndr_gen.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include "os/narrow.h"
#include "os/wrap.h"

using namespace korvi::ndr;

// A token list is linked forward from its head (the newest token) to the
// tail, whose next is NULL; the head's prev is the tail (so a store at the
// head knows it) and every other prev is the previous entry. That chain is
// the order lookups are defined by: the first token from the head whose key
// matches.
//
// A pull stores every record's offsets before it follows the first one and
// then takes them oldest first, so its lists grow to a few tokens per
// record and are read at the tail; a union's level is read right after it
// was stored, at the head. The head is by definition the first token of its
// key; other lookups would make a reply of N records cost N^2 if they
// walked, so a list longer than a few tokens gets side state, carried by
// the head and handed on to the next head when the head goes:
//  - blocks its further tokens are carved from, so that a long list pays
//    neither an allocator call nor an allocator header per token, and its
//    tokens lie together instead of among the records; a token taken out
//    stays there for the next store, so the list holds the memory of the
//    most tokens it held at once until it is empty;
//  - an index: hash tables from a key (and, for the placeholders of a push,
//    from a key and the relative base it was noted under) to the newest
//    token that has it, each such token chained to the older ones of the
//    same key. Their memory is taken as the list grows, so that a store
//    fails when it cannot be had and a lookup never allocates, but they are
//    filled only by the first lookup that the head does not answer: a list
//    only read at its head never touches them. Once filled, the tail
//    answers for its key when no newer token shares that key, as its chain
//    tells.
// The side state, its blocks and its tables go with the last token.

namespace {

struct list_side;

struct token_node {
	struct ndr_token_list tok;
	// head only: the list's side state, or NULL while the list is short
	struct list_side *side;
	// with the index, the tokens of the same key towards the tail and
	// towards the head; a carved token that is free links the free ones
	// by key_older
	struct token_node *key_older;
	struct token_node *key_newer;
	// head only: the number of tokens in the list
	uint32_t count;
	// a placeholder of a push, noted with its relative base (a based_node)
	bool based;
	// carved from a block of the side state, not allocated on its own
	bool carved;
};

// A relative-pointer placeholder: besides its target and position, the
// relative base it counts from. Records of one reply may all point at one
// text (one environment name for every driver); by target alone the first
// record's target would be patched into the last record's placeholder, with
// a distance from the wrong base.
struct based_node {
	struct token_node node;
	uint32_t base;
	// the placeholders of the same target and base
	struct based_node *pair_older;
	struct based_node *pair_newer;
};

// A list's tokens are handed out as their ndr_token_list and a placeholder
// is reached from its token_node by a cast (head_of, node_of, as_based):
// each record starts with the one it is cast from.
static_assert(offsetof(token_node, tok) == 0);
static_assert(offsetof(based_node, node) == 0);

// Lists up to this long are only walked: for them the walk is as quick as
// hashing, and most lists never grow past it.
constexpr uint32_t side_threshold = 16;

// Carved tokens come in blocks of block_first tokens, each block twice the
// last up to block_max: a list pays for at most twice the tokens it held at
// once, and a long one gets few blocks.
constexpr uint32_t block_first = 16;
constexpr uint32_t block_max = 1024;

// An open-addressing table (linear probing) of the newest token of each key
// (or key and base); its size is a power of two, its live and removed
// slots together at most half of it, where probes stay short (at most
// three quarters when it was filled at once from its room; the next store
// then grows it). A slot holds
// the key beside its token, so a probe reads no token but the one it
// finds. A removed key leaves a marker that probes pass over, dropped when
// the table is rebuilt: moving the later entries of a run back instead
// would walk the whole run, and runs of consecutive keys can be long.
struct slot {
	const void *key; // removed_key: a removed entry
	struct token_node *node; // NULL: empty or removed
};

const char removed_mark = 0;
const void *const removed_key = &removed_mark;

struct slot_table {
	struct slot *slots;
	uint32_t mask;
	uint32_t used;
	uint32_t removed;
};

// The free carved tokens of one size, and what is left of the newest block.
struct carve_pool {
	struct token_node *free;
	char *next;
	uint32_t left;
	uint32_t block; // tokens of the next block; 0: none made yet
};

struct list_side {
	// until indexed, only room: slots and mask, the contents unset
	struct slot_table by_key;
	struct slot_table by_pair; // slots NULL while the list has no placeholder
	bool indexed;
	bool has_based; // a placeholder was in the list
	struct carve_pool pools[2]; // plain tokens, placeholders
};

// A token, four slots of a table at most half full after it doubled, and a
// share of the side state, the tables' two blocks and its token blocks
// among the tokens that made them.
static_assert(sizeof(struct based_node) + 4 * sizeof(struct slot) +
                              (sizeof(struct list_side) + 2 * NDR_PULL_BLOCK_COST) / side_threshold +
                              NDR_PULL_BLOCK_COST / block_first <=
                      korvi::ndr::token_max_bytes,
              "token_max_bytes");

// Keys are the addresses of the members a record's pointers fill, stored
// record by record and taken again in the same order. Placed by address,
// they fill the table in the order of the records, so a pull sweeps it
// like the records instead of touching a random line per pointer; and
// distinct members of up to eight times the table's size in bytes apart
// cannot share a slot.
uint64_t key_hash(const void *key)
{
	return (uint64_t)(uintptr_t)key >> 3;
}

KORVI_MODULAR uint64_t mix(uint64_t x)
{
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	x ^= x >> 33;
	return x;
}

uint64_t pair_hash(const void *key, uint32_t base)
{
	return mix((uint64_t)(uintptr_t)key ^ korvi::wrap_mul<uint64_t>(base, 0x9e3779b97f4a7c15ULL));
}

struct based_node *as_based(struct token_node *n)
{
	return reinterpret_cast<struct based_node *>(n);
}

uint32_t based_of(const struct token_node *n)
{
	return reinterpret_cast<const struct based_node *>(n)->base;
}

uint64_t slot_hash(const struct slot &s, bool pair)
{
	return pair ? pair_hash(s.key, based_of(s.node)) : key_hash(s.key);
}

// The slot of the key (and base), or where it would go: the first removed
// slot of the probe, else the empty slot that ends it.
uint32_t slot_find(const struct slot_table *t, bool pair, const void *key, uint32_t base)
{
	uint32_t i = korvi::low_bits<uint32_t>(pair ? pair_hash(key, base) : key_hash(key)) & t->mask;
	uint32_t free_at = UINT32_MAX;
	for (;; i = (i + 1) & t->mask) {
		const struct slot &s = t->slots[i];
		if (s.node == nullptr) {
			if (s.key == nullptr) {
				return free_at != UINT32_MAX ? free_at : i;
			}
			if (free_at == UINT32_MAX) {
				free_at = i;
			}
			continue;
		}
		if (s.key == key && (!pair || based_of(s.node) == base)) {
			return i;
		}
	}
}

struct token_node *slot_get(const struct slot_table *t, bool pair, const void *key, uint32_t base)
{
	if (t->slots == nullptr) {
		return nullptr;
	}
	return t->slots[slot_find(t, pair, key, base)].node;
}

// Room for one more key in a filled table: false when the table cannot
// grow. A table made mostly of removed slots is rebuilt at its size, else
// at twice it.
bool slot_reserve(HPOOL_CTX *owner, struct slot_table *t, bool pair)
{
	const uint64_t size_now = t->slots == nullptr ? 0 : (uint64_t)t->mask + 1;
	if (t->slots != nullptr && ((uint64_t)t->used + t->removed + 1) * 2 <= size_now) {
		return true;
	}
	uint64_t size = t->slots == nullptr ? 32 : ((uint64_t)t->used + 1) * 4 <= size_now ? size_now : size_now * 2;
	if (size > UINT32_MAX / sizeof(struct slot)) {
		return false;
	}
	auto *slots = static_cast<struct slot *>(_hpool_zero(owner, (size_t)size * sizeof(struct slot), "struct slot"));
	if (slots == nullptr) {
		return false;
	}
	struct slot_table grown = {slots, (uint32_t)size - 1, 0, 0};
	if (t->slots != nullptr) {
		for (uint32_t i = 0; i <= t->mask; i++) {
			const struct slot &s = t->slots[i];
			if (s.node != nullptr) {
				uint32_t j = korvi::low_bits<uint32_t>(slot_hash(s, pair)) & grown.mask;
				while (grown.slots[j].node != nullptr) {
					j = (j + 1) & grown.mask;
				}
				grown.slots[j] = s;
				grown.used++;
			}
		}
		hpool_free(t->slots);
	}
	*t = grown;
	return true;
}

void slot_delete(struct slot_table *t, uint32_t i)
{
	t->slots[i] = {removed_key, nullptr};
	t->used--;
	t->removed++;
}

// The slot i (found by slot_find) takes the node as the newest of its key.
void slot_put(struct slot_table *t, uint32_t i, struct token_node *n)
{
	if (t->slots[i].node == nullptr) {
		t->used++;
		if (t->slots[i].key == removed_key) {
			t->removed--;
		}
	}
	t->slots[i] = {n->tok.key, n};
}

// The node becomes the newest of its key (the tables have room).
void index_add(struct list_side *ix, struct token_node *n)
{
	struct slot_table *t = &ix->by_key;
	uint32_t i = slot_find(t, false, n->tok.key, 0);
	struct token_node *newest = t->slots[i].node;
	n->key_older = newest;
	n->key_newer = nullptr;
	if (newest != nullptr) {
		newest->key_newer = n;
	}
	slot_put(t, i, n);
	if (!n->based) {
		return;
	}
	struct based_node *b = as_based(n);
	t = &ix->by_pair;
	KORVI_ASSERT(t->slots != nullptr);
	i = slot_find(t, true, n->tok.key, b->base);
	struct based_node *pair_newest = t->slots[i].node != nullptr ? as_based(t->slots[i].node) : nullptr;
	b->pair_older = pair_newest;
	b->pair_newer = nullptr;
	if (pair_newest != nullptr) {
		pair_newest->pair_newer = b;
	}
	slot_put(t, i, n);
}

void index_remove(struct list_side *ix, struct token_node *n)
{
	if (n->key_newer != nullptr) {
		n->key_newer->key_older = n->key_older;
	} else {
		uint32_t i = slot_find(&ix->by_key, false, n->tok.key, 0);
		KORVI_ASSERT(ix->by_key.slots[i].node == n);
		if (n->key_older != nullptr) {
			ix->by_key.slots[i].node = n->key_older;
		} else {
			slot_delete(&ix->by_key, i);
		}
	}
	if (n->key_older != nullptr) {
		n->key_older->key_newer = n->key_newer;
	}
	if (!n->based) {
		return;
	}
	struct based_node *b = as_based(n);
	if (b->pair_newer != nullptr) {
		b->pair_newer->pair_older = b->pair_older;
	} else {
		uint32_t i = slot_find(&ix->by_pair, true, n->tok.key, b->base);
		KORVI_ASSERT(ix->by_pair.slots[i].node == n);
		if (b->pair_older != nullptr) {
			ix->by_pair.slots[i].node = &b->pair_older->node;
		} else {
			slot_delete(&ix->by_pair, i);
		}
	}
	if (b->pair_older != nullptr) {
		b->pair_older->pair_newer = b->pair_newer;
	}
}

struct token_node *head_of(struct ndr_token_list **list)
{
	return reinterpret_cast<struct token_node *>(*list);
}

struct token_node *node_of(struct ndr_token_list *t)
{
	return reinterpret_cast<struct token_node *>(t);
}

// Room in a table not yet filled for keys keys, at most three quarters
// full: a larger block in place of the old one, nothing copied (there is
// nothing in it yet) and nothing written (its pages stay untouched until
// it is filled); false when memory runs out. The looser fill keeps the
// room of a long list to one block of the next size in most cases.
bool room_reserve(HPOOL_CTX *owner, struct slot_table *t, uint32_t keys)
{
	const uint64_t size_now = t->slots == nullptr ? 0 : (uint64_t)t->mask + 1;
	if (((uint64_t)keys + 1) * 4 <= size_now * 3) {
		return true;
	}
	uint64_t size = size_now == 0 ? 32 : size_now;
	while (size * 3 < ((uint64_t)keys + 1) * 4) {
		size *= 2;
	}
	if (size > UINT32_MAX / sizeof(struct slot)) {
		return false;
	}
	auto *slots = static_cast<struct slot *>(hpool_named_const(owner, (size_t)size * sizeof(struct slot), "struct slot"));
	if (slots == nullptr) {
		return false;
	}
	hpool_free(t->slots);
	*t = {slots, (uint32_t)size - 1, 0, 0};
	return true;
}

// Room for the list to hold keys tokens, the newest of them based or not:
// in the filled tables, or as room for filling them.
bool side_reserve(struct list_side *side, uint32_t keys, bool based)
{
	if (side->indexed) {
		return slot_reserve(side, &side->by_key, false) && (!based || slot_reserve(side, &side->by_pair, true));
	}
	if (!room_reserve(side, &side->by_key, keys)) {
		return false;
	}
	if (based || side->has_based) {
		if (!room_reserve(side, &side->by_pair, keys)) {
			return false;
		}
		side->has_based = true;
	}
	return true;
}

// Fills the tables with the list's tokens, oldest first so that each key's
// newest ends up in them; their room was taken as the list grew.
void index_build(struct list_side *side, struct token_node *head)
{
	for (struct slot_table *t : {&side->by_key, &side->by_pair}) {
		if (t->slots != nullptr) {
			memset(t->slots, 0, ((size_t)t->mask + 1) * sizeof(struct slot));
		}
	}
	for (struct ndr_token_list *t = head->tok.prev;; t = t->prev) {
		struct token_node *n = node_of(t);
		KORVI_ASSERT(((uint64_t)side->by_key.used + 1) * 4 <= ((uint64_t)side->by_key.mask + 1) * 3);
		index_add(side, n);
		if (t == &head->tok) {
			break;
		}
	}
	side->indexed = true;
}

// The side state of the list with its tables filled (now, if need be);
// NULL while the list is short.
struct list_side *indexed_side(struct token_node *head)
{
	struct list_side *side = head->side;
	if (side == nullptr) {
		return nullptr;
	}
	if (!side->indexed) {
		index_build(side, head);
	}
	return side;
}

size_t node_bytes(bool based)
{
	return based ? sizeof(struct based_node) : sizeof(struct token_node);
}

// A zeroed token, carved from the side state's blocks when the list has
// them; NULL when memory runs out.
struct token_node *node_new(HPOOL_CTX *mem_ctx, struct list_side *side, bool based)
{
	const size_t bytes = node_bytes(based);
	if (side == nullptr) {
		auto *n = static_cast<struct token_node *>(_hpool_zero(mem_ctx, bytes, "struct ndr_token_list"));
		if (n != nullptr) {
			n->based = based;
		}
		return n;
	}
	struct carve_pool &p = side->pools[based ? 1 : 0];
	void *at = p.free;
	if (at != nullptr) {
		p.free = p.free->key_older;
	} else {
		if (p.left == 0) {
			uint32_t count = p.block == 0 ? block_first : p.block;
			KORVI_BOUND(count <= block_max && bytes <= 4096);
			void *block = hpool_named_const(side, count * bytes, "ndr token block");
			if (block == nullptr) {
				return nullptr;
			}
			p.next = static_cast<char *>(block);
			p.left = count;
			p.block = count < block_max ? count * 2 : count;
		}
		at = p.next;
		p.next += bytes;
		p.left--;
	}
	// set field by field: a memset call costs more than the token
	auto *n = static_cast<struct token_node *>(at);
	n->tok = {};
	n->side = nullptr;
	n->key_older = nullptr;
	n->key_newer = nullptr;
	n->count = 0;
	n->based = based;
	n->carved = true;
	if (based) {
		struct based_node *b = as_based(n);
		b->base = 0;
		b->pair_older = nullptr;
		b->pair_newer = nullptr;
	}
	return n;
}

// Gives back a token that is no longer in the list; a carved one stays in
// the side state for the next store.
void node_release(struct list_side *side, struct token_node *n)
{
	if (!n->carved) {
		hpool_free(n);
		return;
	}
	struct carve_pool &p = side->pools[n->based ? 1 : 0];
	n->key_older = p.free;
	p.free = n;
}

// Stores a token at the head (a placeholder when based, with its base);
// nothing changes when memory runs out.
enum ndr_err_code token_store(HPOOL_CTX *mem_ctx, struct ndr_token_list **list, const void *key, uint32_t value,
                              bool based, uint32_t base)
{
	struct token_node *head = head_of(list);
	KORVI_ASSERT(head == nullptr || head->tok.prev->next == nullptr);
	struct list_side *side = head != nullptr ? head->side : nullptr;
	uint32_t count = head != nullptr ? head->count : 0;
	bool side_made = false;
	if (side == nullptr && count >= side_threshold) {
		side = hpool_zero(mem_ctx, struct list_side);
		if (side == nullptr) {
			return NDR_ERR_ALLOC;
		}
		for (struct ndr_token_list *t = &head->tok; t != nullptr; t = t->next) {
			side->has_based |= node_of(t)->based;
		}
		side_made = true;
	}
	if (side != nullptr && !side_reserve(side, count + 1, based)) {
		// a side state without room would be filled past its tables at
		// the next lookup: the list goes on without it
		if (side_made) {
			hpool_free(side);
		}
		return NDR_ERR_ALLOC;
	}
	if (side_made) {
		head->side = side;
	}
	struct token_node *n = node_new(mem_ctx, side, based);
	if (n == nullptr) {
		return NDR_ERR_ALLOC;
	}
	n->tok.key = key;
	n->tok.value = value;
	if (based) {
		as_based(n)->base = base;
	}
	if (side != nullptr && side->indexed) {
		index_add(side, n);
	}
	if (head == nullptr) {
		n->tok.prev = &n->tok;
		n->tok.next = nullptr;
	} else {
		n->tok.prev = head->tok.prev; // the tail
		n->tok.next = &head->tok;
		head->tok.prev = &n->tok;
		head->side = nullptr;
	}
	n->side = side;
	n->count = count + 1;
	*list = &n->tok;
	return NDR_ERR_SUCCESS;
}

void token_unlink(struct ndr_token_list **list, struct token_node *n)
{
	struct token_node *head = head_of(list);
	KORVI_ASSERT(head != nullptr && n->tok.prev != nullptr);
	struct list_side *side = head->side;
	uint32_t count = head->count;
	if (side != nullptr && side->indexed) {
		index_remove(side, n);
	}
	struct ndr_token_list *tok = &n->tok;
	if (n == head) {
		*list = tok->next;
		if (tok->next != nullptr) {
			tok->next->prev = tok->prev;
		}
	} else {
		KORVI_ASSERT(tok->prev->next == tok);
		tok->prev->next = tok->next;
		if (tok->next != nullptr) {
			tok->next->prev = tok->prev;
		} else {
			head->tok.prev = tok->prev; // new tail
		}
	}
	struct token_node *now = head_of(list);
	if (now == nullptr) {
		// a carved token goes with the blocks
		if (!n->carved) {
			hpool_free(n);
		}
		hpool_free(side);
		return;
	}
	KORVI_ASSERT(now->tok.prev->next == nullptr);
	now->side = side;
	now->count = count - 1;
	node_release(side, n);
}

// The first token from the head with the key, as the list defines it.
struct token_node *token_find(struct ndr_token_list **list, const void *key, ndr_token_cmp_fn_t cmp_fn)
{
	struct token_node *head = head_of(list);
	if (head == nullptr) {
		return nullptr;
	}
	if (cmp_fn == nullptr) {
		if (head->tok.key == key) {
			return head;
		}
		struct list_side *side = indexed_side(head);
		if (side != nullptr) {
			struct token_node *tail = node_of(head->tok.prev);
			if (tail->tok.key == key && tail->key_newer == nullptr) {
				return tail;
			}
			struct token_node *n = slot_get(&side->by_key, false, key, 0);
			KORVI_ASSERT(n == nullptr || (n->tok.key == key && n->key_newer == nullptr));
			return n;
		}
	}
	for (struct ndr_token_list *tok = *list; tok != nullptr; tok = tok->next) {
		if (cmp_fn ? cmp_fn(tok->key, key) == 0 : tok->key == key) {
			return node_of(tok);
		}
	}
	return nullptr;
}

} // namespace

enum ndr_err_code ndr_token_store(HPOOL_CTX *mem_ctx, struct ndr_token_list **list, const void *key,
                                  uint32_t value) noexcept
{
	return token_store(mem_ctx, list, key, value, false, 0);
}

enum ndr_err_code ndr_token_retrieve_cmp_fn(struct ndr_token_list **list, const void *key, uint32_t *v,
                                            ndr_token_cmp_fn_t cmp_fn, bool erase) noexcept
{
	struct token_node *n = token_find(list, key, cmp_fn);
	if (n == nullptr) {
		return NDR_ERR_TOKEN;
	}
	*v = n->tok.value;
	if (erase) {
		token_unlink(list, n);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_token_retrieve(struct ndr_token_list **list, const void *key, uint32_t *v) noexcept
{
	return ndr_token_retrieve_cmp_fn(list, key, v, nullptr, true);
}

namespace korvi::ndr {

enum ndr_err_code relative_token_store(struct ndr_push *ndr, const void *target, uint32_t placeholder)
{
	return token_store(ndr, &ndr->relative_list, target, placeholder, true, ndr->relative_base_offset);
}

enum ndr_err_code relative_token_take(struct ndr_push *ndr, const void *target, uint32_t *placeholder)
{
	// The latest placeholder of the target written under the base in force
	// is the one being patched: a record's own targets are written under
	// its own base, and one nested inside (a record's file list) stores its
	// placeholders after its parent's. A placeholder noted by other means,
	// or a target whose base moved between placeholder and data, has no base
	// to match: the target then takes its latest placeholder, the distance
	// counting from the base in force as always.
	struct token_node *head = head_of(&ndr->relative_list);
	if (head == nullptr) {
		return NDR_ERR_TOKEN;
	}
	const uint32_t base = ndr->relative_base_offset;
	struct token_node *own = nullptr;
	struct list_side *side = nullptr;
	if (head->tok.key == target && head->based && based_of(head) == base) {
		own = head;
	} else if ((side = indexed_side(head)) != nullptr) {
		own = slot_get(&side->by_pair, true, target, base);
	} else {
		for (struct ndr_token_list *tok = ndr->relative_list; tok != nullptr; tok = tok->next) {
			struct token_node *n = node_of(tok);
			if (tok->key == target && n->based && based_of(n) == base) {
				own = n;
				break;
			}
		}
	}
	struct token_node *tok = own != nullptr ? own : token_find(&ndr->relative_list, target, nullptr);
	if (tok == nullptr) {
		return NDR_ERR_TOKEN;
	}
	*placeholder = tok->tok.value;
	token_unlink(&ndr->relative_list, tok);
	return NDR_ERR_SUCCESS;
}

} // namespace korvi::ndr

uint32_t ndr_token_peek(struct ndr_token_list **list, const void *key) noexcept
{
	uint32_t v = 0;
	if (ndr_token_retrieve_cmp_fn(list, key, &v, nullptr, false) != NDR_ERR_SUCCESS) {
		return 0;
	}
	return v;
}

enum ndr_err_code ndr_pull_array_size(struct ndr_pull *ndr, const void *p) noexcept
{
	uint32_t size = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &size));
	return ndr_token_store(ndr, &ndr->array_size_list, p, size);
}

uint32_t ndr_get_array_size(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->array_size_list, p);
}

enum ndr_err_code ndr_check_array_size(struct ndr_pull *ndr, const void *p, uint32_t size) noexcept
{
	uint32_t stored = ndr_token_peek(&ndr->array_size_list, p);
	if (stored != size) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %u expected %u\n", stored, size);
	}
	return NDR_ERR_SUCCESS;
}

// Varying arrays always start at element 0 here.
static enum ndr_err_code check_array_offset(struct ndr_pull *ndr, uint32_t offset)
{
	if (offset != 0) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "non-zero array offset %u\n", offset);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_array_length(struct ndr_pull *ndr, const void *p) noexcept
{
	uint32_t offset = 0, length = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &offset));
	NDR_CHECK(check_array_offset(ndr, offset));
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &length));
	return ndr_token_store(ndr, &ndr->array_length_list, p, length);
}

namespace korvi::ndr {

enum ndr_err_code pull_string_counts(struct ndr_pull *ndr, uint32_t *size, uint32_t *length)
{
	uint32_t f = ndr->flags;
	// the usual case read in place: 32-bit counts, little-endian, aligned
	// reads, all 12 bytes present; anything else goes the long way so
	// errors are the scalar routines' own
	if (!(f & (NDR_FLAG_NDR64 | NDR_FLAG_NOALIGN | NDR_FLAG_PAD_CHECK)) && !is_bigendian(f)) {
		uint64_t ofs = ((uint64_t)ndr->offset + 3) & ~(uint64_t)3;
		if (ofs <= ndr->data_size && ndr->data_size - ofs >= 12) {
			uint32_t v[3];
			memcpy(v, ndr->data + ofs, sizeof(v));
			ndr->offset = (uint32_t)ofs + 8;
			NDR_CHECK(check_array_offset(ndr, v[1]));
			ndr->offset += 4;
			*size = v[0];
			*length = v[2];
			return NDR_ERR_SUCCESS;
		}
	}
	uint32_t offset = 0;
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, size));
	NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &offset));
	NDR_CHECK(check_array_offset(ndr, offset));
	return ndr_pull_uint3264(ndr, NDR_SCALARS, length);
}

} // namespace korvi::ndr

uint32_t ndr_get_array_length(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->array_length_list, p);
}

enum ndr_err_code ndr_check_array_length(struct ndr_pull *ndr, const void *p, uint32_t length) noexcept
{
	uint32_t stored = ndr_token_peek(&ndr->array_length_list, p);
	if (stored != length) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %u expected %u\n", stored,
		                      length);
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_push_set_switch_value(struct ndr_push *ndr, const void *p, uint32_t val) noexcept
{
	return ndr_token_store(ndr, &ndr->switch_list, p, val);
}

enum ndr_err_code ndr_pull_set_switch_value(struct ndr_pull *ndr, const void *p, uint32_t val) noexcept
{
	return ndr_token_store(ndr, &ndr->switch_list, p, val);
}

namespace {
// A level the printer had no memory to store. Print routines go on
// regardless, and the union printed next must still walk the member its
// level names: read as level 0 it would follow whatever the member holds as
// a pointer. Every print routine sets a level right before it prints the
// union, so one kept per thread, until that union reads it, is enough.
thread_local struct {
	const struct ndr_print *ndr;
	const void *p;
	uint32_t val;
} unstored_level;
} // namespace

enum ndr_err_code ndr_print_set_switch_value(struct ndr_print *ndr, const void *p, uint32_t val) noexcept
{
	enum ndr_err_code err = ndr_token_store(ndr, &ndr->switch_list, p, val);
	if (err != NDR_ERR_SUCCESS) {
		unstored_level = {ndr, p, val};
		print_lost(ndr);
	}
	return err;
}

uint32_t ndr_push_get_switch_value(struct ndr_push *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->switch_list, p);
}

uint32_t ndr_pull_get_switch_value(struct ndr_pull *ndr, const void *p) noexcept
{
	return ndr_token_peek(&ndr->switch_list, p);
}

uint32_t ndr_print_get_switch_value(struct ndr_print *ndr, const void *p) noexcept
{
	uint32_t v = 0;
	if (ndr_token_retrieve_cmp_fn(&ndr->switch_list, p, &v, nullptr, false) == NDR_ERR_SUCCESS) {
		return v;
	}
	if (unstored_level.ndr != ndr || unstored_level.p != p) {
		return 0;
	}
	unstored_level.ndr = nullptr; // read once, by the union it was set for
	return unstored_level.val;
}

enum ndr_err_code ndr_push_pipe_chunk_trailer(struct ndr_push *ndr, int ndr_flags, uint32_t count) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return NDR_ERR_SUCCESS;
	}
	uint64_t trailer = korvi::wrap_sub<uint64_t>(0, count);
	return ndr_push_hyper(ndr, ndr_flags, trailer);
}

enum ndr_err_code ndr_check_pipe_chunk_trailer(struct ndr_pull *ndr, int ndr_flags, uint32_t count) noexcept
{
	if (!(ndr->flags & NDR_FLAG_NDR64)) {
		return NDR_ERR_SUCCESS;
	}
	uint64_t expected = korvi::wrap_sub<uint64_t>(0, count);
	uint64_t trailer = 0;
	NDR_CHECK(ndr_pull_hyper(ndr, ndr_flags, &trailer));
	if (trailer != expected) {
		return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad pipe trailer[%lld should be %lld] size was %lu\"",
		                      (long long)trailer, (long long)expected, (unsigned long)count);
	}
	return NDR_ERR_SUCCESS;
}
