// The allocator's own composite operations with each of their allocations
// failing in turn: each failing run must end in the documented failure,
// leave the context as it was and leave inputs (the text being appended to,
// the chunk being resized or named) intact.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

#include "common/alloc_fail.h"
#include "hpool/hpool_internal.h"

namespace {

// Drives the allocator's multi-step calls through a table: a row pairs an operation with a check
// of the context, and one parameterized test hands both to run_alloc_failures. An operation
// returns true once it has its result; when a call yields null it frees what it already put under
// ctx and returns false, often after checking that its inputs survived. Rows whose result is text
// in the newest chunk use reads() as their check, while the others pass nullptr and do their
// comparing, if there is some, inside the operation. The row's text also becomes the test name, so
// two rows must still differ once punctuation has turned into underscores.
struct composite {
	const char *what;
	std::function<bool(HPOOL_CTX *)> op;
	std::function<void(HPOOL_CTX *)> check;
};

char *format_append(char *s, const char *fmt, ...) KORVI_PRINTF(2, 3);
// Turns variadic arguments into the va_list that hpool_vasprintf_append_buffer takes, since a
// lambda in the table cannot build one from its own arguments.
char *format_append(char *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *r = hpool_vasprintf_append_buffer(s, fmt, ap);
	va_end(ap);
	return r;
}

// An append onto a fresh copy of "base": on failure the copy must still read
// "base" and belong to ctx.
bool append_case(HPOOL_CTX *ctx, const std::function<char *(char *)> &append)
{
	char *s = hpool_strdup(ctx, "base");
	if (s == nullptr) {
		return false;
	}
	// An append may move the text, so after a success s can point to a released block and must not
	// be read. Only a null result promises that s is still the live chunk.
	char *r = append(s);
	if (r == nullptr) {
		EXPECT_STREQ(s, "base");
		EXPECT_EQ(hpool_parent(s), ctx);
		hpool_free(s);
		return false;
	}
	return true;
}

// The newest child of ctx reads text.
std::function<void(HPOOL_CTX *)> reads(std::string text)
{
	// The text is captured by value because the parameter is gone by the time the check runs.
	return [text](HPOOL_CTX *ctx) {
		// New children are linked at the head of the list, so the first child is the newest one.
		korvi::hpool::chunk *c = korvi::hpool::tc_raw(ctx)->child;
		ASSERT_NE(c, nullptr);
		EXPECT_EQ((const char *)korvi::hpool::tc_ptr(c), text);
	};
}

// Must stay above the table: both are built at start-up in order of definition, and the table's
// reads() calls copy this text.
const std::string long_text(3000, 'x'); // past the formatting's stack buffer

const composite cases[] = {
        {"asprintf", [](HPOOL_CTX *ctx) { return hpool_asprintf(ctx, "%s-%d", "a", 1) != nullptr; }, reads("a-1")},
        {"asprintf, long", [](HPOOL_CTX *ctx) { return hpool_asprintf(ctx, "%s!", long_text.c_str()) != nullptr; },
         reads(long_text + "!")},
        {"named",
         [](HPOOL_CTX *ctx) {
	         // A formatted name is a chunk of its own under p. If that second allocation fails the
	         // caller gets only null, so the call itself has to release the 16-byte chunk.
	         void *p = hpool_named(ctx, 16, "thing %d", 7);
	         return p != nullptr && strcmp(hpool_get_name(p), "thing 7") == 0;
         },
         nullptr},
        {"init",
         [](HPOOL_CTX *ctx) {
	         void *p = hpool_init("top %s", "level");
	         if (p == nullptr) {
		         return false;
	         }
	         EXPECT_STREQ(hpool_get_name(p), "top level");
	         // hpool_init takes no parent, so without this move the chunk would stay outside ctx.
	         hpool_steal(ctx, p);
	         return true;
         },
         nullptr},
        {"set_name",
         [](HPOOL_CTX *ctx) {
	         void *p = hpool_named_const(ctx, 8, "before");
	         if (p == nullptr) {
		         return false;
	         }
	         // A failed rename must leave the old name in place, and p is still a live chunk that
	         // has to be freed here.
	         if (hpool_set_name(p, "after %d", 2) == nullptr) {
		         EXPECT_STREQ(hpool_get_name(p), "before");
		         hpool_free(p);
		         return false;
	         }
	         return strcmp(hpool_get_name(p), "after 2") == 0;
         },
         nullptr},
        {"strdup", [](HPOOL_CTX *ctx) { return hpool_strdup(ctx, "copy") != nullptr; }, reads("copy")},
        {"strndup", [](HPOOL_CTX *ctx) { return hpool_strndup(ctx, "copy me", 4) != nullptr; }, reads("copy")},
        {"memdup", [](HPOOL_CTX *ctx) { return hpool_memdup(ctx, "bytes", 6) != nullptr; }, reads("bytes")},
        {"strdup_append",
         [](HPOOL_CTX *ctx) { return append_case(ctx, [](char *s) { return hpool_strdup_append(s, "+x"); }); },
         reads("base+x")},
        {"strdup_append_buffer",
         [](HPOOL_CTX *ctx) { return append_case(ctx, [](char *s) { return hpool_strdup_append_buffer(s, "+x"); }); },
         reads("base+x")},
        {"strndup_append",
         [](HPOOL_CTX *ctx) { return append_case(ctx, [](char *s) { return hpool_strndup_append(s, "+xyz", 2); }); },
         reads("base+x")},
        {"strndup_append_buffer",
         [](HPOOL_CTX *ctx) {
	         return append_case(ctx, [](char *s) { return hpool_strndup_append_buffer(s, "+xyz", 2); });
         },
         reads("base+x")},
        {"asprintf_append",
         [](HPOOL_CTX *ctx) { return append_case(ctx, [](char *s) { return hpool_asprintf_append(s, "+%d", 42); }); },
         reads("base+42")},
        {"vasprintf_append_buffer",
         [](HPOOL_CTX *ctx) {
	         // The result is 4 + 1 + 3000 = 3005 characters.
	         return append_case(ctx, [](char *s) { return format_append(s, "+%s", long_text.c_str()); });
         },
         reads("base+" + long_text)},
        {"reference",
         [](HPOOL_CTX *ctx) {
	         void *holder = hpool_named_const(ctx, 0, "holder");
	         void *target = hpool_named_const(ctx, 8, "target");
	         if (holder == nullptr || target == nullptr) {
		         // Either pointer may be null here; hpool_free answers null with -1, so both are
		         // passed unchecked.
		         hpool_free(holder);
		         hpool_free(target);
		         return false;
	         }
	         if (hpool_reference(holder, target) == nullptr) {
		         // The count must be back at 0, as hpool_free refuses a chunk that still has
		         // references and the target would stay under ctx.
		         EXPECT_EQ(hpool_reference_count(target), 0u);
		         hpool_free(holder);
		         hpool_free(target);
		         return false;
	         }
	         EXPECT_EQ(hpool_reference_count(target), 1u);
	         // the owner lets go: the reference's holder keeps it
	         EXPECT_EQ(hpool_unlink(ctx, target), 0);
	         return hpool_parent(target) == holder;
         },
         nullptr},
        {"pool and members",
         [](HPOOL_CTX *ctx) {
	         void *pool = hpool_pool(ctx, 1024);
	         if (pool == nullptr) {
		         return false;
	         }
	         char *a = hpool_strdup(pool, "member");
	         char *b = a != nullptr ? hpool_asprintf(a, "%s too", a) : nullptr;
	         if (b == nullptr) {
		         // b hangs below a and a below the pool, so this one call also releases a when
		         // only b failed.
		         hpool_free(pool);
		         return false;
	         }
	         return true;
         },
         nullptr},
        {"pooled object",
         [](HPOOL_CTX *ctx) {
	         struct rec {
		         char *name;
	         };
	         rec *r = hpool_pooled_object(ctx, rec, 1, 16);
	         if (r == nullptr) {
		         return false;
	         }
	         r->name = hpool_strdup(r, "inside");
	         if (r->name == nullptr) {
		         hpool_free(r);
		         return false;
	         }
	         return true;
         },
         nullptr},
        {"realloc growing, outside and leaving a pool",
         [](HPOOL_CTX *ctx) {
	         char *p = (char *)hpool_memdup(ctx, "keep", 5);
	         // Once a step fails the later ones are skipped and stay null, so testing m alone
	         // covers all three.
	         void *pool = p != nullptr ? hpool_pool(ctx, 256) : nullptr;
	         char *m = pool != nullptr ? (char *)hpool_memdup(pool, "mine", 5) : nullptr;
	         if (m == nullptr) {
		         hpool_free(p);
		         hpool_free(pool);
		         return false;
	         }
	         char *q = (char *)_hpool_realloc(ctx, p, 4000, "grown");
	         // 4000 bytes cannot fit in the 256-byte pool, so growing m has to move it out.
	         char *n = q != nullptr ? (char *)_hpool_realloc(pool, m, 4000, "left") : nullptr;
	         if (n == nullptr) {
		         // When q is set the first resize went through and p may be stale, so q is the one
		         // to read and free. m is intact either way: its resize failed or was never tried.
		         EXPECT_STREQ(q != nullptr ? q : p, "keep");
		         EXPECT_STREQ(m, "mine");
		         hpool_free(q != nullptr ? q : p);
		         hpool_free(pool);
		         return false;
	         }
	         EXPECT_STREQ(q, "keep");
	         EXPECT_STREQ(n, "mine");
	         return true;
         },
         nullptr},
        {"memory limit",
         [](HPOOL_CTX *ctx) {
	         void *sub = hpool_named_const(ctx, 0, "sub");
	         if (sub == nullptr) {
		         return false;
	         }
	         if (hpool_set_memlimit(sub, 4096) != 0) {
		         hpool_free(sub);
		         return false;
	         }
	         // The comma expression frees sub and then yields false, which keeps the failing path
	         // within the return.
	         return hpool_named_const(sub, 100, "x") != nullptr || (hpool_free(sub), false);
         },
         nullptr},
        {"report_str",
         [](HPOOL_CTX *ctx) {
	         void *tree = hpool_named_const(ctx, 0, "tree");
	         for (int i = 0; tree != nullptr && i < 40; i++) {
		         if (hpool_asprintf(tree, "entry %d", i) == nullptr) {
			         // If entry 5 fails, entries 0 to 4 go with the tree.
			         hpool_free(tree);
			         return false;
		         }
	         }
	         char *text = tree != nullptr ? hpool_report_str(ctx, tree) : nullptr;
	         if (text == nullptr) {
		         hpool_free(tree);
		         return false;
	         }
	         // Looking for the last of the 40 entries catches a report that was cut short.
	         return strstr(text, "entry 39") != nullptr;
         },
         nullptr},
};

class CompositeAllocFail : public ::testing::TestWithParam<composite> {};

TEST_P(CompositeAllocFail, CleanFailureAtEveryAllocation)
{
	const composite &c = GetParam();
	// Counts the failing runs; 0 would mean that the operation never met a failing allocation and
	// the row proved nothing.
	size_t runs = korvi::test::run_alloc_failures(c.op, c.check);
	EXPECT_GE(runs, 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Allocator, CompositeAllocFail, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<composite> &info) {
	                         std::string n;
	                         for (const char *p = info.param.what; *p != '\0'; p++) {
		                         // The cast matters because isalnum is undefined for negative char
		                         // values. "asprintf, long" becomes "asprintf__long".
		                         n += isalnum((unsigned char)*p) ? *p : '_';
	                         }
	                         return n;
                         });

} // namespace
