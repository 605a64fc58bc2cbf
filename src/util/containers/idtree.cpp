// Id tree: a radix tree of 32-way layers. In a leaf, bit m of the bitmap
// says slot m holds an id; in an interior layer it says the subtree in slot
// m is full, so the search for a free id skips it without looking inside.
#include <korvi/util_idtree.h>

#include <korvi/debug.h>
#include <korvi/hpool.h>

#include <korvi/util_genrand.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kBits = 5;
constexpr int kSlots = 1 << kBits;
constexpr unsigned kMask = kSlots - 1;
constexpr uint32_t kFull = 0xFFFFFFFFu;
constexpr int kIdShift = 31;
constexpr unsigned kIdBit = 1u << kIdShift;
constexpr unsigned kIdMask = kIdBit - 1;
constexpr int kMaxLevel = (kIdShift + kBits - 1) / kBits; // 7
constexpr int kFreeMax = 2 * kMaxLevel;                   // 14 spare layers

} // namespace

struct idr_layer {
	uint32_t bitmap;
	void *ary[kSlots]; // leaf: stored pointers; interior: child layers
	int count;
};

struct idr_context {
	idr_layer *top;
	idr_layer *id_free;
	int layers;
	int id_free_cnt;
};

namespace {

inline idr_layer *child(idr_layer *p, unsigned n)
{
	return static_cast<idr_layer *>(p->ary[n]);
}

idr_layer *alloc_layer(idr_context *idp)
{
	idr_layer *p = idp->id_free;
	if (p == nullptr)
		return nullptr;
	idp->id_free = child(p, 0);
	idp->id_free_cnt--;
	p->ary[0] = nullptr;
	return p;
}

// Spare layers must come back zeroed: callers rely on empty slots.
void free_layer(idr_context *idp, idr_layer *p)
{
	memset(p, 0, sizeof(*p));
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void pre_get(idr_context *idp)
{
	while (idp->id_free_cnt < kFreeMax) {
		auto *pn = hpool_zero(idp, struct idr_layer);
		if (pn == nullptr)
			return;
		free_layer(idp, pn);
	}
}

// -1: no id; -2: the tree must grow, *starting_id is where to go on.
int sub_alloc(idr_context *idp, void *ptr, unsigned *starting_id)
{
	idr_layer *pa[kMaxLevel + 1] = {};
	unsigned id = *starting_id;
	idr_layer *p;
	int l;
	unsigned m;

restart:
	p = idp->top;
	l = idp->layers;
	pa[l--] = nullptr;
	while (true) {
		unsigned n = (id >> (kBits * l)) & kMask;
		uint32_t free_bits = ~p->bitmap;
		m = n;
		while (m < kSlots && (free_bits & (1u << m)) == 0)
			m++;
		if (m == kSlots) {
			// This subtree is full from n on: move to the next id beyond it.
			l++;
			unsigned oid = id;
			id = (id | ((1u << (kBits * l)) - 1)) + 1;
			p = pa[l];
			if (p == nullptr) {
				*starting_id = id;
				return -2;
			}
			int sh = kBits * (l + 1);
			if (sh < 32 && (oid >> sh) == (id >> sh))
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = kBits * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= kIdBit)
			return -1;
		if (l == 0)
			break;
		if (p->ary[m] == nullptr) {
			idr_layer *pn = alloc_layer(idp);
			if (pn == nullptr)
				return -1;
			p->ary[m] = pn;
			p->count++;
		}
		pa[l--] = p;
		p = child(p, m);
	}

	p->ary[m] = ptr;
	p->bitmap |= 1u << m;
	p->count++;
	// A leaf that filled up marks its subtree full in the layer above,
	// which may fill that one in turn.
	unsigned n = id;
	while (p->bitmap == kFull) {
		if (l >= kMaxLevel)
			break;
		p = pa[++l];
		if (p == nullptr)
			break;
		n >>= kBits;
		p->bitmap |= 1u << (n & kMask);
	}
	return static_cast<int>(id);
}

int get_new_above_int(idr_context *idp, void *ptr, int starting_id)
{
	if (starting_id < 0)
		return -1;
	pre_get(idp);
	unsigned id = static_cast<unsigned>(starting_id);

	while (true) {
		idr_layer *p = idp->top;
		int layers = idp->layers;
		if (p == nullptr) {
			p = alloc_layer(idp);
			if (p == nullptr)
				return -1;
			layers = 1;
		}
		while (layers < kMaxLevel && id >= (1u << (layers * kBits))) {
			layers++;
			if (p->count == 0)
				continue;
			idr_layer *pn = alloc_layer(idp);
			if (pn == nullptr) {
				// Undo the layers this step added, down to the old top.
				for (pn = p; p != nullptr && p != idp->top; pn = p) {
					p = child(p, 0);
					free_layer(idp, pn);
				}
				return -1;
			}
			pn->ary[0] = p;
			pn->count = 1;
			if (p->bitmap == kFull)
				pn->bitmap |= 1;
			p = pn;
		}
		idp->top = p;
		idp->layers = layers;
		int v = sub_alloc(idp, ptr, &id);
		if (v != -2)
			return v;
	}
}

int sub_remove(idr_context *idp, int shift, unsigned id)
{
	idr_layer *p = idp->top;
	idr_layer **pa[1 + kMaxLevel + 1];
	int depth = 0;
	pa[depth] = nullptr;
	pa[++depth] = &idp->top;

	while (shift > 0 && p != nullptr) {
		unsigned n = (id >> shift) & kMask;
		p->bitmap &= ~(1u << n);
		pa[++depth] = reinterpret_cast<idr_layer **>(&p->ary[n]);
		p = child(p, n);
		shift -= kBits;
	}
	unsigned n = id & kMask;
	if (p == nullptr || (p->bitmap & (1u << n)) == 0)
		return -1;
	p->bitmap &= ~(1u << n);
	p->ary[n] = nullptr;
	while (pa[depth] != nullptr && --(*pa[depth])->count == 0) {
		free_layer(idp, *pa[depth]);
		*pa[depth--] = nullptr;
	}
	if (pa[depth] == nullptr)
		idp->layers = 0;
	return 0;
}

} // namespace

extern "C" {

struct idr_context *idr_init(void *mem_ctx) noexcept
{
	return hpool_zero(mem_ctx, struct idr_context);
}

int idr_get_new(struct idr_context *idp, void *ptr, int limit) noexcept
{
	int ret = get_new_above_int(idp, ptr, 0);
	if (ret > limit) {
		idr_remove(idp, ret);
		return -1;
	}
	return ret;
}

int idr_get_new_above(struct idr_context *idp, void *ptr, int starting_id, int limit) noexcept
{
	int ret = get_new_above_int(idp, ptr, starting_id);
	if (ret > limit) {
		idr_remove(idp, ret);
		return -1;
	}
	return ret;
}

int idr_get_new_random(struct idr_context *idp, void *ptr, int limit) noexcept
{
	// Start high in the range and fall back to lower starts when the top
	// is crowded. A limit below 2 would divide by zero below.
	if (limit < 1)
		return -1;
	int id = idr_get_new_above(idp, ptr, 1 + static_cast<int>(generate_random() % static_cast<unsigned>(limit)),
	                           limit);
	if (id == -1 && limit / 2 > 0)
		id = idr_get_new_above(
		        idp, ptr, 1 + static_cast<int>(generate_random() % static_cast<unsigned>(limit / 2)), limit);
	if (id == -1)
		id = idr_get_new_above(idp, ptr, 1, limit);
	return id;
}

void *idr_find(struct idr_context *idp, int id) noexcept
{
	unsigned uid = static_cast<unsigned>(id) & kIdMask;
	int n = idp->layers * kBits;
	if (idp->layers == 0 || (n < 32 && uid >= (1u << n)))
		return nullptr;
	idr_layer *p = idp->top;
	while (n > kBits && p != nullptr) {
		n -= kBits;
		p = child(p, (uid >> n) & kMask);
	}
	if (p == nullptr)
		return nullptr;
	return p->ary[uid & kMask];
}

int idr_remove(struct idr_context *idp, int id) noexcept
{
	unsigned uid = static_cast<unsigned>(id) & kIdMask;
	if (sub_remove(idp, (idp->layers - 1) * kBits, uid) == -1) {
		DEBUG(0, ("WARNING: attempt to remove unset id %d in idtree\n", id));
		return -1;
	}
	if (idp->top != nullptr && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0] != nullptr) {
		idr_layer *p = child(idp->top, 0);
		free_layer(idp, idp->top);
		idp->top = p;
		--idp->layers;
	}
	while (idp->id_free_cnt >= kFreeMax) {
		idr_layer *p = alloc_layer(idp);
		hpool_free(p);
	}
	return 0;
}

} // extern "C"
