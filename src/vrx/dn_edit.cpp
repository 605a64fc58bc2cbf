// Edits of distinguished names. Each edit drops the caches it makes stale;
// the text forms are rebuilt on demand by dn.cpp.
#include <cstring>

#include <korvi/hpool.h>

#include "os/assert.h"
#include "os/narrow.h"
#include "vrx/dn_internal.h"
#include "vrx/vrx_private.h"

using namespace korvi::vrx;

namespace {

// Clears the plain and the casefolded text and leaves the extended text to the caller. The pointer
// is set to null even when dn_free_text leaves the bytes alone because they lie in the DN's parsed
// block.
void drop_texts(struct vrx_dn *dn)
{
	dn_free_text(dn);
	dn->text = nullptr;
	hpool_free(dn->casefold_text);
	dn->casefold_text = nullptr;
}

// Grows the component array to n entries, keeping one spare slot so that a
// parsed DN never has a NULL array.
bool resize_components(struct vrx_dn *dn, unsigned n)
{
	// n is widened before the spare slot is added, so the sum is not made in unsigned. The array
	// pointer is replaced only on success: after a failed grow dn still holds its old components.
	auto *c = hpool_realloc_array(dn, dn->components, struct vrx_dn_component, (size_t)n + 1);
	if (c == nullptr)
		return false;
	dn->components = c;
	return true;
}

// "child,base" as a new text under dn. An empty side adds nothing: joining
// the root must not leave a stray "," that makes the text unparseable.
char *join_texts(struct vrx_dn *dn, const char *child, const char *base)
{
	if (child[0] == '\0')
		return hpool_strdup(dn, base);
	if (base[0] == '\0')
		return hpool_strdup(dn, child);
	return hpool_asprintf(dn, "%s,%s", child, base);
}

// A DN joined to itself reads the components it is changing: join a copy.
bool add_self(struct vrx_dn *dn, bool (*add)(struct vrx_dn *, struct vrx_dn *) noexcept)
{
	// The copy is a different pointer from dn, so the second call to add takes the ordinary path
	// instead of coming back here. It can be freed right after, because add copies the components
	// and texts it takes.
	struct vrx_dn *copy = vrx_dn_copy(dn, dn);
	if (copy == nullptr)
		return false;
	bool ok = add(dn, copy);
	hpool_free(copy);
	return ok;
}

} // namespace

struct vrx_dn *vrx_dn_copy(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_is_valid(dn))
		return nullptr;
	auto *nd = hpool_zero(mem_ctx, struct vrx_dn);
	if (nd == nullptr)
		return nullptr;
	*nd = *dn;
	// The struct assignment brought over counts and flags, but also pointers into dn. They are
	// cleared before the next allocation can fail, so the copy does not refer to dn's memory. With
	// no parsed block of its own, the copy holds each name and value as a separate allocation.
	nd->components = nullptr;
	nd->strings = nullptr;
	nd->strings_size = 0;
	nd->extended_components = nullptr;
	nd->text = nd->extended_text = nd->casefold_text = nullptr;
	// Null components mean the DN has not been split yet. The copy then stays unsplit too and
	// carries just the texts.
	if (dn->components != nullptr) {
		nd->components = hpool_zero_array(nd, struct vrx_dn_component, (size_t)dn->component_count + 1);
		if (nd->components == nullptr)
			goto failed;
		for (unsigned i = 0; i < dn->component_count; i++)
			if (!dn_copy_component(nd->components, &nd->components[i], &dn->components[i]))
				goto failed;
	}
	if (dn->extended_components != nullptr) {
		// An array that is present but empty still gets one element, so the copy's pointer is
		// non-null like the source's.
		nd->extended_components = hpool_zero_array(nd, struct vrx_dn_ext_component,
		                                           dn->extended_count > 0 ? dn->extended_count : 1);
		if (nd->extended_components == nullptr)
			goto failed;
		for (unsigned i = 0; i < dn->extended_count; i++) {
			struct vrx_dn_ext_component *d = &nd->extended_components[i];
			const struct vrx_dn_ext_component *s = &dn->extended_components[i];
			d->name = hpool_strdup(nd->extended_components, s->name);
			d->value = vrx_val_dup(nd->extended_components, &s->value);
			// Null data in the copy means failure only when the source had data; a value that was
			// null to begin with is a good copy.
			if (d->name == nullptr || (d->value.data == nullptr && s->value.data != nullptr))
				goto failed;
		}
	}
	if (dn->casefold_text != nullptr && (nd->casefold_text = hpool_strdup(nd, dn->casefold_text)) == nullptr)
		goto failed;
	if (dn->text != nullptr && (nd->text = hpool_strdup(nd, dn->text)) == nullptr)
		goto failed;
	if (dn->extended_text != nullptr && (nd->extended_text = hpool_strdup(nd, dn->extended_text)) == nullptr)
		goto failed;
	return nd;
failed:
	hpool_free(nd);
	return nullptr;
}

namespace {

// The other DN's text goes on the base side of dn's own (as_base) or on the
// child side. A cached casefold that cannot be joined is dropped, to be made
// again on demand; a linear text that cannot be joined leaves dn invalid.
void join_casefold(struct vrx_dn *dn, const char *cf, bool as_base)
{
	if (dn->casefold_text == nullptr)
		return;
	// t stays null both when there is no cf and when the join runs out of memory, and either way
	// the cached casefold is gone afterwards. The old text is freed after the join because the
	// join reads it.
	char *t = nullptr;
	if (cf != nullptr)
		t = as_base ? join_texts(dn, dn->casefold_text, cf) : join_texts(dn, cf, dn->casefold_text);
	hpool_free(dn->casefold_text);
	dn->casefold_text = t;
}

// With dn "CN=a" and other "DC=b", as_base gives "CN=a,DC=b" and the child side gives "DC=b,CN=a".
// When dn has no cached text there is nothing to keep in step, so that counts as success.
bool join_linearized(struct vrx_dn *dn, struct vrx_dn *other, bool as_base)
{
	if (dn->text == nullptr)
		return true;
	const char *ot = vrx_dn_get_linearized(other);
	if (ot == nullptr)
		return false;
	char *t = as_base ? join_texts(dn, dn->text, ot) : join_texts(dn, ot, dn->text);
	if (t == nullptr) {
		dn->is_invalid = true;
		return false;
	}
	dn_free_text(dn);
	dn->text = t;
	return true;
}

} // namespace

bool vrx_dn_add_base(struct vrx_dn *dn, struct vrx_dn *base) noexcept
{
	if (!vrx_dn_is_valid(dn) || !vrx_dn_is_valid(base))
		return false;
	if (base == dn)
		return add_self(dn, vrx_dn_add_base);
	// A DN that has not been split is edited through its text alone, which saves parsing it here.
	// Once components exist, both they and any cached text must be changed.
	if (dn->components != nullptr) {
		if (!vrx_dn_validate(base))
			return false;
		const char *cf = nullptr;
		// casefold_valid stays set across the join, so base's folded form is asked for first and
		// dn_copy_component then carries the folds along. Asking before the array grows means a
		// failure here returns with dn's components untouched.
		if (dn->casefold_valid && (cf = vrx_dn_get_casefold(base)) == nullptr)
			return false;
		if (!resize_components(dn, dn->component_count + base->component_count)) {
			dn->is_invalid = true;
			return false;
		}
		// Index 0 is the leftmost component, so the base goes at the end: with 2 components and a
		// base of 3, slots 2, 3 and 4 are filled. The count rises after each good copy and so
		// never covers an unfilled slot.
		for (unsigned i = 0; i < base->component_count; i++) {
			if (!dn_copy_component(dn->components, &dn->components[dn->component_count],
			                       &base->components[i])) {
				dn->is_invalid = true;
				return false;
			}
			dn->component_count++;
		}
		join_casefold(dn, cf, true);
	}
	if (!join_linearized(dn, base, true))
		return false;
	// The extended parts described the DN before the join, so they cannot stay on the longer one.
	dn_drop_extended(dn);
	return true;
}

bool vrx_dn_add_child(struct vrx_dn *dn, struct vrx_dn *child) noexcept
{
	if (!vrx_dn_is_valid(dn) || !vrx_dn_is_valid(child))
		return false;
	if (child == dn)
		return add_self(dn, vrx_dn_add_child);
	// Nothing can be put below an empty DN, whether its components or its text show it to be
	// empty. vrx_dn_add_base has no such limit.
	if ((dn->components != nullptr && dn->component_count == 0) || (dn->text != nullptr && dn->text[0] == '\0'))
		return false;
	if (dn->components != nullptr) {
		if (!vrx_dn_validate(child))
			return false;
		const char *cf = nullptr;
		if (dn->casefold_valid && (cf = vrx_dn_get_casefold(child)) == nullptr)
			return false;
		unsigned n = child->component_count;
		if (!resize_components(dn, dn->component_count + n)) {
			dn->is_invalid = true;
			return false;
		}
		// Makes room at the front. With 2 components and a child of 1, slots 0 and 1 move to 1 and
		// 2. The ranges may overlap, hence memmove.
		memmove(&dn->components[n], &dn->components[0], sizeof(dn->components[0]) * dn->component_count);
		// The front slots still hold the pointers of records that have moved. Zeroing them keeps
		// two records from owning the same strings if a copy below fails, and lets the count be
		// raised before the slots are filled.
		memset(&dn->components[0], 0, sizeof(dn->components[0]) * n);
		dn->component_count += n;
		for (unsigned i = 0; i < n; i++) {
			if (!dn_copy_component(dn->components, &dn->components[i], &child->components[i])) {
				dn->is_invalid = true;
				return false;
			}
		}
		join_casefold(dn, cf, false);
	}
	if (!join_linearized(dn, child, false))
		return false;
	dn_drop_extended(dn);
	return true;
}

namespace {

bool add_fmt(struct vrx_dn *dn, bool base, const char *fmt, va_list ap)
{
	if (!vrx_dn_is_valid(dn) || fmt == nullptr)
		return false;
	char *text = hpool_vasprintf(dn, fmt, ap);
	if (text == nullptr)
		return false;
	// The parsed DN hangs under text, so the one free below releases both, also when the join
	// fails. Nothing in dn points into them, since the add functions copy what they take.
	struct vrx_dn *other = vrx_dn_new(text, dn->context, text);
	bool ok = other != nullptr && (base ? vrx_dn_add_base(dn, other) : vrx_dn_add_child(dn, other));
	hpool_free(text);
	return ok;
}

} // namespace

bool vrx_dn_add_base_fmt(struct vrx_dn *dn, const char *base_fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, base_fmt);
	bool ok = add_fmt(dn, true, base_fmt, ap);
	va_end(ap);
	return ok;
}

bool vrx_dn_add_child_fmt(struct vrx_dn *dn, const char *child_fmt, ...) noexcept
{
	va_list ap;
	va_start(ap, child_fmt);
	bool ok = add_fmt(dn, false, child_fmt, ap);
	va_end(ap);
	return ok;
}

namespace {

// Shared end of both removals. It runs after component_count has been lowered, so dropping the
// folds concerns just the components that remain.
void after_removal(struct vrx_dn *dn, bool was_folded)
{
	if (was_folded)
		dn_drop_folds(dn);
	drop_texts(dn);
	dn_drop_extended(dn);
}

} // namespace

bool vrx_dn_remove_base_components(struct vrx_dn *dn, unsigned int num) noexcept
{
	if (!vrx_dn_validate(dn) || dn->component_count < num)
		return false;
	// The base is the tail of the array: with 4 components and num 2, indices 2 and 3 are freed.
	// The check of num above keeps the subtraction from wrapping.
	for (unsigned i = dn->component_count - num; i < dn->component_count; i++)
		dn_free_component(dn, &dn->components[i]);
	dn->component_count -= num;
	after_removal(dn, dn->casefold_valid);
	return true;
}

bool vrx_dn_remove_child_components(struct vrx_dn *dn, unsigned int num) noexcept
{
	if (!vrx_dn_validate(dn))
		return false;
	if (dn->component_count < num)
		return false;
	for (unsigned i = 0; i < num; i++)
		dn_free_component(dn, &dn->components[i]);
	KORVI_BOUND(num <= dn->component_count);
	// Closes the gap at the front: with 4 components and num 1, indices 1 to 3 move to 0 to 2. The
	// stale record left in slot 3 lies past the new count and is not freed, as its strings now
	// belong to slot 2.
	memmove(&dn->components[0], &dn->components[num], sizeof(dn->components[0]) * (dn->component_count - num));
	dn->component_count -= num;
	after_removal(dn, dn->casefold_valid);
	return true;
}

bool vrx_dn_replace_components(struct vrx_dn *dn, struct vrx_dn *new_dn) noexcept
{
	if (!vrx_dn_validate(dn) || !vrx_dn_validate(new_dn))
		return false;
	if (new_dn == dn)
		return true;
	// The old components and text are freed only after the copy: new_dn may
	// hang under them.
	auto *arr = hpool_zero_array(dn, struct vrx_dn_component, (size_t)new_dn->component_count + 1);
	if (arr == nullptr) {
		dn->is_invalid = true;
		return false;
	}
	// Each copy hangs under arr, so freeing arr on a failure releases those already made. dn keeps
	// its old components then, but is marked invalid.
	for (unsigned i = 0; i < new_dn->component_count; i++) {
		if (!dn_copy_component(arr, &arr[i], &new_dn->components[i])) {
			hpool_free(arr);
			dn->is_invalid = true;
			return false;
		}
	}
	char *text = nullptr;
	if (new_dn->text != nullptr && (text = hpool_strdup(dn, new_dn->text)) == nullptr) {
		hpool_free(arr);
		dn->is_invalid = true;
		return false;
	}
	dn->casefold_valid = new_dn->casefold_valid;
	hpool_free(dn->components);
	dn->components = arr;
	dn->component_count = new_dn->component_count;
	dn_free_text(dn);
	dn->text = text;
	hpool_free(dn->casefold_text);
	dn->casefold_text = nullptr;
	return true;
}

struct vrx_dn *vrx_dn_get_parent(void *mem_ctx, struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_validate(dn) || dn->component_count == 0)
		return nullptr;
	// Copies the whole DN and takes off its leftmost component: "OU=a,DC=b" gives "DC=b". A DN of
	// one component gives a parent with none, while a DN with none has no parent. The removal also
	// drops the copy's extended parts.
	struct vrx_dn *p = vrx_dn_copy(mem_ctx, dn);
	if (p == nullptr)
		return nullptr;
	if (!vrx_dn_remove_child_components(p, 1)) {
		hpool_free(p);
		return nullptr;
	}
	return p;
}

int vrx_dn_set_component(struct vrx_dn *dn, int num, const char *name, const struct vrx_val val) noexcept
{
	if (!vrx_dn_validate(dn) || num < 0 || (unsigned)num >= dn->component_count || name == nullptr)
		return VRX_ERR_OTHER;
	if (val.length == UINT32_MAX || (val.data == nullptr && val.length != 0))
		return VRX_ERR_OTHER;
	// Both copies are made before the old strings are freed, so name and val may point at the very
	// component being set, and a failed allocation leaves dn unchanged.
	char *n = hpool_strdup(dn->components, name);
	uint8_t *v = (uint8_t *)hpool_size(dn->components, (size_t)val.length + 1);
	if (n == nullptr || v == nullptr) {
		hpool_free(n);
		hpool_free(v);
		return VRX_ERR_OTHER;
	}
	if (val.length > 0)
		memcpy(v, val.data, val.length);
	// The added NUL is not counted in the length. An empty val still gets a one-byte buffer, so
	// the stored data is not null.
	v[val.length] = 0;
	struct vrx_dn_component *c = &dn->components[num];
	dn_free_string(dn, c->name);
	dn_free_string(dn, c->value.data);
	c->name = n;
	c->value = {v, val.length};
	// Some components may be folded while the DN as a whole is not.
	dn_drop_folds(dn);
	drop_texts(dn);
	dn_drop_extended(dn);
	return VRX_SUCCESS;
}

// Takes over ref_dn's components but keeps dn's extended ones; just the extended text goes, as it
// contains the old components. Unlike vrx_dn_replace_components, running out of memory leaves dn
// as it was and still valid.
int vrx_dn_update_components(struct vrx_dn *dn, const struct vrx_dn *ref_dn) noexcept
{
	if (!vrx_dn_is_valid(dn) || ref_dn == nullptr || ref_dn->is_invalid)
		return VRX_ERR_OTHER;
	// Copies, not shared records: the names and values then live exactly as
	// long as dn, whatever becomes of ref_dn.
	auto *arr = hpool_zero_array(dn, struct vrx_dn_component, (size_t)ref_dn->component_count + 1);
	if (arr == nullptr)
		return VRX_ERR_OPERATIONS_ERROR;
	for (unsigned i = 0; i < ref_dn->component_count; i++) {
		if (!dn_copy_component(arr, &arr[i], &ref_dn->components[i])) {
			hpool_free(arr);
			return VRX_ERR_OPERATIONS_ERROR;
		}
	}
	hpool_free(dn->components);
	dn->components = arr;
	dn->component_count = ref_dn->component_count;
	// Folded forms are only trusted when every copied component has them.
	if (!ref_dn->casefold_valid)
		dn_drop_folds(dn);
	drop_texts(dn);
	hpool_free(dn->extended_text);
	dn->extended_text = nullptr;
	return VRX_SUCCESS;
}

// Sets, replaces or, with a null val, removes the extended component of that name. Names compare
// without regard to case and must be known to extended_syntax.
int vrx_dn_set_extended_component(struct vrx_dn *dn, const char *name, const struct vrx_val *val) noexcept
{
	if (!vrx_dn_validate(dn) || name == nullptr)
		return VRX_ERR_OTHER;
	if (extended_syntax(dn->context, name) == nullptr)
		return VRX_ERR_INVALID_DN_SYNTAX;
	for (unsigned i = 0; i < dn->extended_count; i++) {
		struct vrx_dn_ext_component *ec = &dn->extended_components[i];
		if (strcasecmp(ec->name, name) != 0)
			continue;
		if (val != nullptr) {
			// The new name and value are copied before the old ones are freed, because either
			// argument may point into this same entry.
			char *n = hpool_strdup(dn->extended_components, name);
			struct vrx_val v = vrx_val_dup(dn->extended_components, val);
			if (n == nullptr || (v.data == nullptr && val->data != nullptr)) {
				hpool_free(n);
				hpool_free(v.data);
				dn->is_invalid = true;
				return VRX_ERR_OPERATIONS_ERROR;
			}
			hpool_free((void *)ec->name);
			hpool_free(ec->value.data);
			ec->name = n;
			ec->value = v;
		} else {
			hpool_free((void *)ec->name);
			hpool_free(ec->value.data);
			size_t after = (size_t)i + 1;
			KORVI_BOUND(after <= dn->extended_count);
			// With 3 entries and i = 0, after is 1 and the last 2 entries move down. Order is
			// kept, which matters to vrx_dn_minimise, as it keeps the entry at index 0.
			memmove(ec, ec + 1, sizeof(*ec) * (dn->extended_count - after));
			dn->extended_count--;
		}
		hpool_free(dn->extended_text);
		dn->extended_text = nullptr;
		return VRX_SUCCESS;
	}
	if (val == nullptr)
		return VRX_SUCCESS;
	const struct vrx_val copy = *val; // val may be another component's, which may move
	val = &copy;
	auto *e = hpool_realloc_array(dn, dn->extended_components, struct vrx_dn_ext_component,
	                              (size_t)dn->extended_count + 1);
	if (e == nullptr) {
		dn->is_invalid = true;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	// Stored at once, because the old array may have moved. The count is raised only when name and
	// value are both in place, so a failure below leaves the half-filled entry out of reach.
	dn->extended_components = e;
	struct vrx_dn_ext_component *ec = &e[dn->extended_count];
	ec->name = hpool_strdup(e, name);
	ec->value = vrx_val_dup(e, val);
	if (ec->name == nullptr || (ec->value.data == nullptr && val->data != nullptr)) {
		dn->is_invalid = true;
		return VRX_ERR_OPERATIONS_ERROR;
	}
	dn->extended_count++;
	hpool_free(dn->extended_text);
	dn->extended_text = nullptr;
	return VRX_SUCCESS;
}

void vrx_dn_remove_extended_components(struct vrx_dn *dn) noexcept
{
	if (dn != nullptr)
		dn_drop_extended(dn);
}

// Keeps the extended components whose names are in accept, a list ended by a null pointer; a null
// accept removes them all.
void vrx_dn_extended_filter(struct vrx_dn *dn, const char *const *accept) noexcept
{
	if (dn == nullptr)
		return;
	unsigned kept = 0;
	for (unsigned i = 0; i < dn->extended_count; i++) {
		struct vrx_dn_ext_component *ec = &dn->extended_components[i];
		bool keep = false;
		for (unsigned j = 0; accept != nullptr && accept[j] != nullptr && !keep; j++)
			keep = strcasecmp(ec->name, accept[j]) == 0;
		if (keep) {
			// Packs the kept entries in place. kept is at most i, so no entry is overwritten
			// before it has been looked at: keeping the first and third of three moves index 2 to
			// 1.
			dn->extended_components[kept++] = *ec;
		} else {
			hpool_free((void *)ec->name);
			hpool_free(ec->value.data);
		}
	}
	dn->extended_count = kept;
	hpool_free(dn->extended_text);
	dn->extended_text = nullptr;
}

// Reduces a DN to its first extended component, without ordinary components. A DN with no extended
// component is left whole, since nothing would remain to identify it.
bool vrx_dn_minimise(struct vrx_dn *dn) noexcept
{
	if (!vrx_dn_validate(dn))
		return false;
	if (dn->extended_count == 0)
		return true;
	for (unsigned i = 0; i < dn->component_count; i++)
		dn_free_component(dn, &dn->components[i]);
	// The array itself stays allocated, so dn counts as a split DN with no components, and
	// vrx_dn_add_child will refuse it.
	dn->component_count = 0;
	dn->casefold_valid = false;
	drop_texts(dn);
	for (unsigned i = 1; i < dn->extended_count; i++) {
		hpool_free((void *)dn->extended_components[i].name);
		hpool_free(dn->extended_components[i].value.data);
	}
	dn->extended_count = 1;
	hpool_free(dn->extended_text);
	dn->extended_text = nullptr;
	return true;
}
