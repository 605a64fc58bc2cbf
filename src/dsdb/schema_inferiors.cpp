// The constructed class lists: each class's depth below "top" and the classes
// that may be created under its instances, recomputed at every accessor
// set-up. The class tree arrives by replication, so the walks here are
// iterative and guarded against cycles rather than trusting its shape.

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include <korvi/debug.h>
#include <korvi/dsdb.h>
#include <korvi/hpool.h>
#include <korvi/util_strlist.h>

#include "dsdb/schema_internal.h"
#include "os/narrow.h"

namespace {

// Lists built here borrow their strings from the class records.
struct fill {
	const struct dsdb_schema *schema;
	// Sticky: the helpers set it when an allocation fails and nothing here clears it. The loops
	// stop on it, and schema_fill_constructed turns it into a return of 1.
	bool oom = false;

	const char **empty(void *ctx)
	{
		const char **l = (const char **)str_list_make_empty(ctx);
		if (l == nullptr)
			oom = true;
		return l;
	}
	// Takes over l: when the list cannot grow it is freed and NULL comes back, so a caller must
	// overwrite its pointer with the result. A NULL list passes straight through, which lets calls
	// be chained and checked once at the end.
	const char **add(const char **l, const char *s)
	{
		if (l == nullptr)
			return nullptr;
		const char **r = str_list_add_const(l, s);
		if (r == nullptr) {
			oom = true;
			hpool_free(l);
		}
		return r;
	}
	const char **append(const char **l, const char *const *more)
	{
		for (size_t i = 0; more != nullptr && more[i] != nullptr && l != nullptr; i++)
			l = add(l, more[i]);
		return l;
	}
	struct dsdb_class *by_name(const char *name) const
	{
		return (struct dsdb_class *)dsdb_class_by_lDAPDisplayName(schema, name);
	}
};

// Sorted byte-wise without repeats, in place: the list utility's version
// copies the list first and returns it unsorted when that copy fails.
const char **unique(const char **list)
{
	// Sorting puts equal names side by side, so comparing with the last name kept is enough. With
	// "b", "a", "b" the sort gives "a", "b", "b"; out reaches 2 and the terminator goes into slot
	// 2. The comparison is by byte, so names that differ in letter case both stay.
	if (list == nullptr)
		return nullptr;
	size_t n = str_list_length(list);
	std::sort(list, list + n, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
	size_t out = 0;
	for (size_t i = 0; i < n; i++)
		if (out == 0 || strcmp(list[out - 1], list[i]) != 0)
			list[out++] = list[i];
	list[out] = nullptr;
	return list;
}

// The old list is freed before value is stored, so value must not be that same list. It should
// hang under owner, or the parent test will not recognise it at the next replacement. NULL is a
// valid value and leaves the field without a list.
void set_list(const char **&field, struct dsdb_class *owner, const char **value)
{
	// A working copy shares its source's lists: only a list this record owns
	// is freed when it is replaced.
	if (field != nullptr && hpool_parent(field) == owner)
		hpool_free(field);
	field = value;
}

// Turns a zero-terminated array of ids into a NULL-terminated array of names owned by c. Unknown
// ids close up: for two ids of which the first is unknown, the second name lands in slot 0 and
// slots 1 and 2 stay NULL.
const char **names_from_ids(fill &f, struct dsdb_class *c, const uint32_t *ids, bool attributes)
{
	size_t n = 0;
	while (ids[n] != 0)
		n++;
	KORVI_BOUND(n < SIZE_MAX / sizeof(const char *));
	const char **names = hpool_zero_array(c, const char *, n + 1);
	if (names == nullptr) {
		f.oom = true;
		return nullptr;
	}
	size_t out = 0;
	for (size_t i = 0; i < n; i++) {
		const char *name = nullptr;
		if (attributes) {
			const struct dsdb_attribute *a = dsdb_attribute_by_attributeID_id(f.schema, ids[i]);
			name = a != nullptr ? a->lDAPDisplayName : nullptr;
		} else {
			const struct dsdb_class *k = dsdb_class_by_governsID_id(f.schema, ids[i]);
			name = k != nullptr ? k->lDAPDisplayName : nullptr;
		}
		// A NULL in the middle would end the list for every reader.
		if (name == nullptr) {
			DEBUG(1,
			      ("schema: class %s names unknown ATTID 0x%08X, skipped\n", c->lDAPDisplayName, ids[i]));
			continue;
		}
		names[out++] = name;
	}
	return names;
}

// Fills just the fields that are still NULL, so names that came with the record win over its ids.
// The results stay on the record after the set-up, and the next run finds them and leaves them
// alone.
void schema_fill_names_from_ids(fill &f, struct dsdb_class *c)
{
	// An id that matches no class leaves subClassOf NULL, which schema_fill_constructed later
	// reports as a missing superclass and fails on.
	if (c->subClassOf == nullptr && c->subClassOf_id != 0) {
		const struct dsdb_class *sup = dsdb_class_by_governsID_id(f.schema, c->subClassOf_id);
		if (sup != nullptr)
			c->subClassOf = sup->lDAPDisplayName;
	}
	struct {
		const char ***names;
		uint32_t *ids;
		bool attributes;
	} lists[] = {
	        {&c->systemMayContain, c->systemMayContain_ids, true},
	        {&c->systemMustContain, c->systemMustContain_ids, true},
	        {&c->mayContain, c->mayContain_ids, true},
	        {&c->mustContain, c->mustContain_ids, true},
	        {&c->possSuperiors, c->possSuperiors_ids, false},
	        {&c->systemPossSuperiors, c->systemPossSuperiors_ids, false},
	        {&c->systemAuxiliaryClass, c->systemAuxiliaryClass_ids, false},
	        {&c->auxiliaryClass, c->auxiliaryClass_ids, false},
	};
	for (auto &l : lists)
		if (*l.names == nullptr && l.ids != nullptr && !f.oom)
			*l.names = names_from_ids(f, c, l.ids, l.attributes);
}

// Every class below c, found breadth first with each class visited once.
const char **schema_collect_descendants(fill &f, struct dsdb_class *c)
{
	const char **out = f.empty(c);
	// The queue is walked by index because push_back may move its storage during the loop. If top
	// has person and group directly below it, and user is below person, out becomes person, group,
	// user.
	std::vector<struct dsdb_class *> queue;
	queue.push_back(c);
	for (size_t qi = 0; qi < queue.size() && out != nullptr; qi++) {
		const char **direct = queue[qi]->subclasses_direct;
		for (size_t i = 0; direct != nullptr && direct[i] != nullptr && out != nullptr; i++) {
			struct dsdb_class *sub = f.by_name(direct[i]);
			// The result list doubles as the record of visited classes, and the test against c
			// keeps a class out of its own descendants when the tree loops back to it.
			if (sub == nullptr || sub == c || str_list_check(out, direct[i]))
				continue;
			out = f.add(out, direct[i]);
			queue.push_back(sub);
		}
	}
	return out;
}

const char **schema_supclasses(fill &f, struct dsdb_class *c)
{
	// The list is built once per set-up and then reused from the record, so a class with many
	// subclasses is walked a single time. The final order is by name, not by distance from c.
	if (c->supclasses != nullptr)
		return c->supclasses;
	const char **list = f.empty(c);
	if (list == nullptr) {
		DEBUG(0, ("%s: out of memory\n", __location__));
		return nullptr;
	}
	// Stored before the walk, so a superclass cycle ends at this list.
	c->supclasses = list;
	// A class that names itself as superclass ends the chain with an empty list;
	// schema_fill_constructed accepts such a class too.
	if (c->subClassOf == nullptr || strcmp(c->subClassOf, c->lDAPDisplayName) == 0)
		return list;
	list = f.add(list, c->subClassOf);
	c->supclasses = list;
	struct dsdb_class *sup = f.by_name(c->subClassOf);
	if (sup != nullptr && list != nullptr) {
		// If the lookup led back to this same record, more would be the list being built, and
		// appending it to itself would read an array while it grows.
		const char **more = schema_supclasses(f, sup);
		if (more != list)
			list = f.append(list, more);
	}
	c->supclasses = unique(list);
	return c->supclasses;
}

// Joins the subclasses lists of the named classes, which schema_collect_descendants must have
// built for the whole schema beforehand. Repeats are left in for the caller to remove, and a name
// without a class is logged and skipped.
const char **schema_subclasses(fill &f, void *mem_ctx, const char *const *names)
{
	const char **out = f.empty(mem_ctx);
	for (size_t i = 0; names != nullptr && names[i] != nullptr && out != nullptr; i++) {
		struct dsdb_class *k = f.by_name(names[i]);
		if (k == nullptr) {
			DEBUG(0, ("ERROR: Unable to locate subClass: '%s'\n", names[i]));
			continue;
		}
		out = f.append(out, k->subclasses);
	}
	return out;
}

// Gathers the superiors c names itself, those its superclasses have, and then the classes below
// any of these. A class that names container as a superior may thus also be created under a
// subclass of container.
const char **schema_posssuperiors(fill &f, struct dsdb_class *c)
{
	if (c->posssuperiors != nullptr)
		return c->posssuperiors;
	const char **list = f.empty(c);
	if (list == nullptr)
		return nullptr;
	c->posssuperiors = list;
	list = f.append(list, c->systemPossSuperiors);
	list = f.append(list, c->possSuperiors);
	// Growing a list may move it, so the record gets the current pointer before the walk below can
	// come back to c through a cycle and read it; the loop repeats this after its own appends.
	c->posssuperiors = list;
	const char **sup = schema_supclasses(f, c);
	for (size_t i = 0; sup != nullptr && sup[i] != nullptr && list != nullptr; i++) {
		struct dsdb_class *k = f.by_name(sup[i]);
		if (k == nullptr) {
			DEBUG(0, ("ERROR: Unable to locate supClass: '%s'\n", sup[i]));
			continue;
		}
		const char **more = schema_posssuperiors(f, k);
		// Inside a superclass cycle the walk meets its own unfinished list.
		if (more == list)
			continue;
		list = f.append(list, more);
		c->posssuperiors = list;
	}
	if (list != nullptr) {
		// Expanded after the superclass loop, so that inherited superiors bring in their
		// subclasses as well. The names belong to the class records, so freeing subs drops just
		// the array.
		const char **subs = schema_subclasses(f, c, list);
		list = f.append(list, subs);
		hpool_free(subs);
	}
	c->posssuperiors = unique(list);
	return c->posssuperiors;
}

// Depth first with an explicit stack: top gets 1, its direct subclasses 2, theirs 3. It relies on
// schema_fill_constructed having set the orders to 0 first, and a class that cannot be reached
// from top keeps that 0.
void schema_assign_subclass_order(fill &f, struct dsdb_class *top)
{
	std::vector<std::pair<struct dsdb_class *, uint32_t>> stack;
	stack.emplace_back(top, 1);
	while (!stack.empty()) {
		auto [c, order] = stack.back();
		stack.pop_back();
		// Each class has one superclass, so it is reached once; the check
		// keeps a hand-made tree with a loop from running forever.
		if (c->subClass_order != 0)
			continue;
		c->subClass_order = order;
		for (size_t i = 0; c->subclasses_direct != nullptr && c->subclasses_direct[i] != nullptr; i++) {
			struct dsdb_class *sub = f.by_name(c->subclasses_direct[i]);
			if (sub != nullptr)
				stack.emplace_back(sub, order + 1);
		}
	}
}

// Turns the superior lists around: a class e is a possible inferior of c when c is among the
// superiors of e. schema_posssuperiors keeps its result on the record, so the superiors of e are
// computed for the first c and just searched for the later ones.
void schema_collect_possible_inferiors(fill &f, struct dsdb_class *c)
{
	const char **poss = nullptr, **sys = nullptr;
	for (struct dsdb_class *e = f.schema->classes; e != nullptr && !f.oom; e = e->next) {
		if (e->objectClassCategory == 2 || e->objectClassCategory == 3)
			continue;
		const char **sup = schema_posssuperiors(f, e);
		if (sup == nullptr || !str_list_check(sup, c->lDAPDisplayName))
			continue;
		// The lists are started at the first match, so a class with no possible inferiors ends
		// with NULL fields rather than empty lists.
		if (sys == nullptr)
			sys = f.empty(c);
		sys = f.add(sys, e->lDAPDisplayName);
		// A systemOnly class is entered in systemPossibleInferiors but kept out of
		// possibleInferiors.
		if (!e->systemOnly) {
			if (poss == nullptr)
				poss = f.empty(c);
			poss = f.add(poss, e->lDAPDisplayName);
		}
	}
	set_list(c->systemPossibleInferiors, c, unique(sys));
	set_list(c->possibleInferiors, c, unique(poss));
}

// Runs before and after a set-up. The first run matters because schema_supclasses and
// schema_posssuperiors take a non-NULL field as a finished result, and a leftover or shared list
// would be reused. Lists with another parent are just forgotten, not freed.
void free_work_lists(const struct dsdb_schema *schema)
{
	for (struct dsdb_class *c = schema->classes; c != nullptr; c = c->next) {
		for (const char ***l : {&c->supclasses, &c->subclasses, &c->subclasses_direct, &c->posssuperiors}) {
			if (*l != nullptr && hpool_parent(*l) == c)
				hpool_free(*l);
			*l = nullptr;
		}
	}
}

// An attribute named here makes dsdb_attribute_is_attr_in_filtered_replica return false whatever
// its flags. The names are compared with letter case.
const char *const never_filtered[] = {
        "accountExpires", "codePage", "creationTime", "dNSHostName", "displayName", "domainReplica", "fSMORoleOwner",
        "flatName", "isCriticalSystemObject", "lockOutObservationWindow", "lockoutDuration", "lockoutThreshold",
        "lockoutTime", "logonHours", "maxPwdAge", "minPwdAge", "minPwdLength", "msDS-AdditionalDnsHostName",
        "msDS-AdditionalSamAccountName", "msDS-AllowedToDelegateTo", "msDS-AuthenticatedAtDC",
        "msDS-ExecuteScriptPassword", "msDS-KrbTgtLink", "msDS-SPNSuffixes", "msDS-SupportedEncryptionTypes",
        "msDS-TrustForestTrustInfo", "nETBIOSName", "nTMixedDomain", "operatingSystem", "operatingSystemServicePack",
        "operatingSystemVersion", "pwdHistoryLength", "pwdLastSet", "pwdProperties", "rid", "sIDHistory",
        "securityIdentifier", "servicePrincipalName", "trustAttributes", "trustDirection", "trustParent",
        "trustPartner", "trustPosixOffset", "trustType",
        // secrets
        "pekList", "currentValue", "dBCSPwd", "initialAuthIncoming", "initialAuthOutgoing", "lmPwdHistory",
        "ntPwdHistory", "priorValue", "supplementalCredentials", "trustAuthIncoming", "trustAuthOutgoing", "unicodePwd",
        "clearTextPassword"};

} // namespace

extern "C" {

// Returns 0 on success and 1 on failure. The steps depend on each other: names first, then direct
// subclasses, then descendants, then depths and possible inferiors. The schema is const, but the
// class records it points to are written.
KORVI_EXPORT int schema_fill_constructed(const struct dsdb_schema *schema) noexcept
{
	if (schema == nullptr)
		return 1;
	fill f{schema};
	free_work_lists(schema);
	int ret = 1;
	struct dsdb_class *top = nullptr;
	try {
		for (struct dsdb_class *c = schema->classes; c != nullptr && !f.oom; c = c->next)
			schema_fill_names_from_ids(f, c);
		for (struct dsdb_class *c = schema->classes; c != nullptr && !f.oom; c = c->next) {
			struct dsdb_class *sup = c->subClassOf != nullptr ? f.by_name(c->subClassOf) : nullptr;
			if (sup == nullptr) {
				DEBUG(0, ("ERROR: no subClassOf '%s' for '%s'\n", c->subClassOf ? c->subClassOf : "",
				          c->lDAPDisplayName));
				goto done;
			}
			// The class that is its own superclass is not entered as its own direct subclass.
			if (sup != c) {
				if (sup->subclasses_direct == nullptr)
					sup->subclasses_direct = f.empty(sup);
				sup->subclasses_direct = f.add(sup->subclasses_direct, c->lDAPDisplayName);
			}
		}
		if (f.oom)
			goto done;
		// Done for the whole list before possible inferiors are collected, since the superiors of
		// one class draw on the subclasses of others. The order is zeroed here because
		// schema_assign_subclass_order reads a non-zero value as already visited.
		for (struct dsdb_class *c = schema->classes; c != nullptr && !f.oom; c = c->next) {
			const char **d = schema_collect_descendants(f, c);
			c->subclasses = unique(d);
			c->subClass_order = 0;
		}
		top = f.by_name("top");
		if (top == nullptr) {
			DEBUG(0, ("ERROR: no 'top' class in loaded schema\n"));
			goto done;
		}
		schema_assign_subclass_order(f, top);
		for (struct dsdb_class *c = schema->classes; c != nullptr && !f.oom; c = c->next)
			schema_collect_possible_inferiors(f, c);
		ret = f.oom ? 1 : 0;
	} catch (...) {
		// The walks' work stacks live in std::vector.
		ret = 1;
	}
done:
	free_work_lists(schema);
	return ret;
}

// Answers true when no test objects; the order of the tests does not change the result.
KORVI_EXPORT bool dsdb_attribute_is_attr_in_filtered_replica(const struct dsdb_attribute *attribute) noexcept
{
	if (attribute == nullptr)
		return false;
	if (attribute->systemOnly)
		return false;
	if (attribute->schemaFlagsEx & 0x1)
		return false;
	// One of the three low bits is enough: systemFlags 0x4 gives false here, while 0x10 goes on to
	// the name list.
	if (attribute->systemFlags & 0x7)
		return false;
	for (const char *name : never_filtered)
		if (strcmp(attribute->lDAPDisplayName, name) == 0)
			return false;
	if (attribute->searchFlags & 0x200)
		return false;
	return true;
}

} // extern "C"
