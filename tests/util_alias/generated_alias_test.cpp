// Every exported function that grows or writes an object from a source,
// given the object's own bytes as that source, against the same call given
// a copy of them. The rows come from the exported prototypes at build time
// (tools/alias_rows.py); a function that reads its source after growing
// over it reads freed memory under AddressSanitizer, and a wrong result
// shows in every build. A row whose call leaves the object's memory where
// it was never put the source at risk: it fails as a row that tests
// nothing, until it gets content that makes the call grow the object or an
// exclusion.
#include <gtest/gtest.h>

#include "hpool/hpool_internal.h"
#include "util_alias/alias_generated.h"

namespace {

// The call given a copy of the source with its first byte changed, and
// whether the source could be changed at all (a record cannot).
std::pair<std::string, bool> probed_run(const alias_gen::row &r, int where)
{
	HPOOL_CTX *c = hpool_new(nullptr);
	if (c == nullptr)
		return {"out of memory", false};
	int unused = 0;
	alias_fx::probing() = true;
	alias_fx::probed() = false;
	std::string out = r.run(c, where, false, &unused);
	alias_fx::probing() = false;
	hpool_free(c);
	return {out, alias_fx::probed()};
}

// What is wrong with a row: a form whose aliased call differs from the
// copy, or no form where the call reached the fault and read its source.
std::vector<std::string> problems(const alias_gen::row &r)
{
	std::vector<std::string> out;
	int forms = 0, reads = 0;
	for (int where = 0; where < alias_fx::source_forms; where++) {
		HPOOL_CTX *a = hpool_new(nullptr), *b = hpool_new(nullptr);
		if (a == nullptr || b == nullptr) {
			out.push_back("out of memory");
			hpool_free(a);
			hpool_free(b);
			return out;
		}
		int unused = 0, reached = 0;
		std::string copied = r.run(b, where, false, &unused);
		std::string own = r.run(a, where, true, &reached);
		if (own != copied)
			out.push_back(std::string("given its object's own bytes (") + alias_fx::form_names[where] +
			              ") it left \"" + own + "\", given a copy \"" + copied + "\"");
		if (reached > 0) {
			forms++;
			auto [changed, could] = probed_run(r, where);
			reads += !could || changed != copied;
		}
		hpool_free(a);
		hpool_free(b);
	}
	if (forms == 0)
		out.push_back("did not grow, move, release or write over its object's memory with any form of the "
		              "source: the row reaches no fault");
	else if (reads == 0)
		out.push_back("gives the same result whatever its source holds, in every form that reached: the call "
		              "never reads its source (content missing?)");
	return out;
}

class GeneratedAlias : public ::testing::TestWithParam<alias_gen::row> {};

TEST_P(GeneratedAlias, OwnBytesActAsACopy)
{
	for (const std::string &p : problems(GetParam()))
		ADD_FAILURE() << GetParam().name << " " << p;
}

INSTANTIATE_TEST_SUITE_P(Rows, GeneratedAlias, ::testing::ValuesIn(alias_gen::generated_rows()),
                         [](const ::testing::TestParamInfo<alias_gen::row> &info) {
	                         return std::string(info.param.name);
                         });

// What is wrong with a store row: a form whose new value, taken from the
// object's own, leaves the object holding something else than a value of
// its own would (a freed value above all), or a store that never released
// what it replaced.
std::vector<std::string> store_problems(const alias_gen::store_row &r)
{
	std::vector<std::string> out;
	int released = 0;
	for (int form = 0; form < alias_fx::store_forms; form++) {
		HPOOL_CTX *a = hpool_new(nullptr), *b = hpool_new(nullptr);
		if (a == nullptr || b == nullptr) {
			out.push_back("out of memory");
			hpool_free(a);
			hpool_free(b);
			return out;
		}
		int fresh = 0, unused = 0;
		std::string separate = r.run(b, form, false, &fresh);
		std::string own = r.run(a, form, true, &unused);
		released += fresh;
		if (own != separate)
			out.push_back(std::string("given ") + alias_fx::store_form_names[form] + " it holds \"" + own +
			              "\", given a value of its own \"" + separate + "\"");
		hpool_free(a);
		hpool_free(b);
	}
	if (released == 0)
		out.push_back("never released the value it replaced: the row reaches no fault");
	return out;
}

class GeneratedStore : public ::testing::TestWithParam<alias_gen::store_row> {};
// A tree of the lower areas alone makes no store rows: the stores the
// generator covers live in areas above them.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GeneratedStore);

TEST_P(GeneratedStore, ValueFromTheOldActsAsAValueOfItsOwn)
{
	for (const std::string &p : store_problems(GetParam()))
		ADD_FAILURE() << GetParam().name << " " << p;
}

INSTANTIATE_TEST_SUITE_P(Rows, GeneratedStore, ::testing::ValuesIn(alias_gen::generated_store_rows()),
                         [](const ::testing::TestParamInfo<alias_gen::store_row> &info) {
	                         return std::string(info.param.name);
                         });

// ---- the check itself, over rows made wrong on purpose: each must be
// refused, and for the reason it was made wrong. The faults are played
// without undefined behaviour (what a release would free is written over
// and released at the end of the call), so that the sanitizer trees run
// them too.

// Writes over every byte of the chunks under p (and p itself, with self).
void scribble(void *p, bool self)
{
	if (self)
		memset(p, '_', strlen((char *)p));
	for (auto *c = korvi::hpool::tc_from_ptr(p)->child; c != nullptr; c = c->next)
		memset(korvi::hpool::tc_ptr(c), '_', strnlen((char *)korvi::hpool::tc_ptr(c), c->size));
}

// Appends the source to every string of the list: it reads the source
// after it has replaced the first string (and, played here, written over
// it as a reuse of freed memory would), as an unsound substitution reads
// its pattern or name.
bool append_first(char **list, const char *s)
{
	HPOOL_CTX *gone = hpool_new(nullptr);
	bool ok = gone != nullptr;
	for (size_t i = 0; ok && list[i] != nullptr; i++) {
		char *n = hpool_asprintf(list, "%s+%s", list[i], s);
		ok = n != nullptr;
		if (ok) {
			scribble(list[i], true);
			hpool_steal(gone, list[i]);
			list[i] = n;
		}
	}
	hpool_free(gone);
	return ok;
}

// Empties the list's last string, then appends the source to the first:
// only a source that is the last string sees the write.
bool clear_last_then_append(char **list, const char *s)
{
	size_t n = 0;
	while (list[n] != nullptr)
		n++;
	if (n < 2)
		return false;
	list[n - 1][0] = '\0';
	char *g = hpool_asprintf(list, "%s+%s", list[0], s);
	if (g == nullptr)
		return false;
	hpool_free(list[0]);
	list[0] = g;
	return true;
}

// Loses what hangs under the string (written over, released after), then
// grows the string by the source: only a source in a chunk under it is
// lost.
char *free_children_then_append(char *s, const char *t)
{
	scribble(s, false);
	char *r = hpool_asprintf_append(s, "%s", t);
	hpool_free_children(r != nullptr ? r : s);
	return r;
}

// Reads the source for something the object's text does not hold: with
// no "%" in it, it never reads the source while it grows.
char *sub_percent(char *s, const char *name)
{
	std::string out;
	for (const char *p = s; *p != '\0'; p++)
		out += *p == '%' ? std::string(name) : std::string(1, *p);
	char *r = hpool_strdup(hpool_parent(s), out.c_str());
	hpool_free(s);
	return r;
}

char held_setting[64] = "";
const char *held_get(void)
{
	return held_setting;
}
// Clears the setting before it reads the value, as a setter fed its own
// getter must not.
void held_set(const char *v)
{
	held_setting[0] = '\0';
	size_t n = strnlen(v, sizeof(held_setting) - 1);
	memmove(held_setting, v, n);
	held_setting[n] = '\0';
}

alias_gen::row list_row(const char *name, bool (*f)(char **, const char *), const char *content)
{
	return {name, [f, content](HPOOL_CTX *mem, int where, bool alias, int *reached) -> std::string {
		        alias_fx::mutable_list o;
		        o.make(mem, content);
		        alias_fx::source s(o, where, alias);
		        if (!s.taken) {
			        *reached = -1;
			        return "(no such source)";
		        }
		        std::string copy = s.copy;
		        const char *was = o.own();
		        alias_fx::watch_begin(o.root(), alias);
		        bool ok = f(o.arg(), s.text());
		        *reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), s.overwritten());
		        return o.state() + (ok ? "" : " failed");
	        }};
}

alias_gen::row string_row(const char *name, char *(*f)(char *, const char *), const char *content)
{
	return {name, [f, content](HPOOL_CTX *mem, int where, bool alias, int *reached) -> std::string {
		        alias_fx::grown_string o;
		        o.make(mem, content);
		        alias_fx::source s(o, where, alias);
		        if (!s.taken) {
			        *reached = -1;
			        return "(no such source)";
		        }
		        const char *was = o.own();
		        alias_fx::watch_begin(o.root(), alias);
		        o.adopt(f(o.arg(), s.text()));
		        *reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), s.overwritten());
		        return o.state();
	        }};
}

TEST(GeneratedAliasCheck, RefusesEveryRowMadeWrong)
{
	struct mutant {
		alias_gen::row r;
		const char *why; // the start of the problem the check must report
	} mutants[] = {
	        // the call never grows: nothing to reach
	        {list_row("never_grows", [](char **, const char *) { return true; }, nullptr), "did not grow"},
	        // content missing: the seed has no "%", so the call never reads
	        // its source
	        {string_row("sub_without_content", sub_percent, nullptr), "gives the same result"},
	        // a fault in the start form of the source
	        {list_row("reads_freed_first", append_first, nullptr), "given its object's own bytes (start)"},
	        // a fault only an element of the object shows
	        {list_row("element", clear_last_then_append, nullptr), "given its object's own bytes (element)"},
	        // a fault only a chunk under the object shows
	        {string_row("chunk_under", free_children_then_append, nullptr),
	         "given its object's own bytes (chunk under it)"},
	};
	for (const mutant &m : mutants) {
		std::vector<std::string> found = problems(m.r);
		bool named = false;
		for (const std::string &p : found)
			named = named || p.rfind(m.why, 0) == 0;
		EXPECT_TRUE(named) << m.r.name << " was not refused for \"" << m.why << "\"";
	}
	// with the content it lacked, the substitution reaches and passes
	EXPECT_TRUE(problems(string_row("sub_with_content", sub_percent, "a%b%c")).empty());
}

// A holder of one string, for stores made wrong on purpose.
struct held_string {
	char *v;
};

alias_gen::store_row store_row(const char *name, void (*set)(held_string *, char *))
{
	return {name, [set](HPOOL_CTX *mem, int form, bool alias, int *released) -> std::string {
		        auto *h = hpool_zero(mem, held_string);
		        if (h == nullptr || (h->v = hpool_strdup(h, "old")) == nullptr)
			        return "(out of memory)";
		        char *v = alias ? (form == alias_fx::store_current ? h->v : hpool_strdup(h->v, "new"))
		                        : hpool_strdup(mem, form == alias_fx::store_current ? "old" : "new");
		        alias_fx::watch_begin(h, true);
		        set(h, v);
		        *released = alias_fx::watch_end(false, [] { return false; });
		        return alias_fx::held_text(mem, h->v, [h] { return h->v; });
	        }};
}

// Frees the held value, then keeps v (moved under the holder unless it
// went with the old value, which a store that frees first never sees).
void free_then_keep(held_string *h, char *v)
{
	bool inside = hpool_is_parent(v, h->v) != 0;
	hpool_free(h->v);
	h->v = inside ? v : (char *)hpool_steal(h, v);
}

TEST(GeneratedAliasCheck, RefusesEveryStoreMadeWrong)
{
	struct mutant {
		alias_gen::store_row r;
		const char *why;
	} mutants[] = {
	        // frees the old value, then keeps the new one: given the old, or
	        // a chunk under it, it keeps freed memory
	        // (played without touching what it freed)
	        {store_row("frees_then_keeps", [](held_string *h, char *v) { free_then_keep(h, v); }),
	         "given its current value"},
	        // the same, with the old value spared when it is the new one:
	        // only a chunk under it shows the fault
	        {store_row("spares_only_itself",
	                   [](held_string *h, char *v) {
		                   if (v != h->v)
			                   free_then_keep(h, v);
	                   }),
	         "given a chunk under its current value"},
	        // never lets go of the old value: nothing to reach
	        {store_row("keeps_everything", [](held_string *h, char *v) { h->v = (char *)hpool_steal(h, v); }),
	         "never released"},
	};
	for (const mutant &m : mutants) {
		std::vector<std::string> found = store_problems(m.r);
		bool named = false;
		for (const std::string &p : found)
			named = named || p.rfind(m.why, 0) == 0;
		EXPECT_TRUE(named) << m.r.name << " was not refused for \"" << m.why << "\"";
	}
	// moved out of the old value before that is freed, the store passes
	EXPECT_TRUE(store_problems(store_row("moves_then_frees", [](held_string *h, char *v) {
		            char *old = h->v;
		            h->v = (char *)hpool_steal(h, v);
		            if (old != v)
			            hpool_free(old);
	            })).empty());
}

TEST(GeneratedAliasCheck, RefusesASetterThatClearsBeforeItReads)
{
	alias_gen::row r{"held_set_from_held_get", [](HPOOL_CTX *, int where, bool alias, int *reached) -> std::string {
		                 if (where > alias_fx::at_end) {
			                 *reached = -1;
			                 return "(no such source)";
		                 }
		                 alias_fx::kept_setting keep(held_get(), [](const char *v) { held_set(v); });
		                 held_set(alias_fx::getter_seed());
		                 alias_fx::getter_source s(held_get(), where, alias);
		                 held_set(s.text());
		                 *reached = s.reached(held_get());
		                 return alias_fx::repr(held_get());
	                 }};
	std::vector<std::string> found = problems(r);
	ASSERT_FALSE(found.empty());
	EXPECT_EQ(found[0].rfind("given its object's own bytes (start)", 0), 0u) << found[0];
}

} // namespace
