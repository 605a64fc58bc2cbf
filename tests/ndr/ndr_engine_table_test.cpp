// The interface-table registry: registration order, lookups, collisions.
#include "ndr_engine_util.h"

#include <korvi/gen/ndr_samr.h>
#include <korvi/gen/ndr_wkssvc.h>
#include <korvi/status.h>

#include <unistd.h>

using namespace ndrtest;

namespace {

const struct ndr_interface_call calls_a[] = {
        {"a_Call0", 8, nullptr, nullptr, nullptr, {0, nullptr}, {0, nullptr}},
        {nullptr, 0, nullptr, nullptr, nullptr, {0, nullptr}, {0, nullptr}},
};

const char *const eps[] = {"ncacn_np:[\\pipe\\ta]"};
const struct ndr_interface_string_array endpoints = {1, eps};
const char *const hosts[] = {"host"};
const struct ndr_interface_string_array auth = {1, hosts};

const struct ndr_interface_table table_a = {
        "test_a", {{0xe1af8308, 0x5d1f, 0x11c9, {0x91, 0xa4}, {0x08, 0x00, 0x2b, 0x14, 0xa0, 0xfb}}, 3},
        "Test A", 1,
        calls_a,  &endpoints,
        &auth};

const struct ndr_interface_table table_same_uuid = {"test_dup", table_a.syntax_id, nullptr, 1,
                                                    calls_a,    &endpoints,        &auth};

const struct ndr_interface_table table_b = {
        "TEST_A", // same name, other UUID: the newer one wins by name
        {{0x12345678, 0x1234, 0xabcd, {0xef, 0x00}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xac}}, 1},
        nullptr,
        1,
        calls_a,
        &endpoints,
        &auth};

} // namespace

TEST(NdrEngineTable, RegistryLookups)
{
	// the built-in tables come first, once
	EXPECT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	const struct ndr_interface_list *builtin = ndr_table_list();
	size_t before = 0;
	for (const struct ndr_interface_list *l = builtin; l; l = l->next) {
		before++;
		// every call array ends with an all-zero row
		const struct ndr_interface_call *end = &l->table->calls[l->table->num_calls];
		EXPECT_EQ(end->name, nullptr);
		EXPECT_EQ(end->ndr_push, nullptr);
	}

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_register(&table_a)));
	LogCapture log;
	EXPECT_EQ(NT_STATUS_V(ndr_table_register(&table_same_uuid)), 0xC0000035u);
	EXPECT_TRUE(log.has("Attempt to register interface test_dup which has the same UUID as "
	                    "already registered interface test_a"));

	EXPECT_EQ(ndr_table_by_name("TEST_a"), &table_a);
	EXPECT_EQ(ndr_table_by_uuid(&table_a.syntax_id.uuid), &table_a);
	EXPECT_EQ(ndr_table_by_syntax(&table_a.syntax_id), &table_a);
	struct ndr_syntax_id other = table_a.syntax_id;
	other.if_version = 0x00010003; // 3.1
	EXPECT_EQ(ndr_table_by_syntax(&other), nullptr);
	EXPECT_STREQ(ndr_interface_name(&table_a.syntax_id.uuid, 3), "test_a");
	EXPECT_STREQ(ndr_interface_name(&table_a.syntax_id.uuid, 4), "UNKNOWN");
	EXPECT_EQ(ndr_interface_num_calls(&table_a.syntax_id.uuid, 3), 1u);
	EXPECT_EQ(ndr_interface_num_calls(&table_a.syntax_id.uuid, 4), 0xFFFFFFFFu);
	EXPECT_EQ(ndr_table_by_name("no_such_interface"), nullptr);

	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_register(&table_b)));
	EXPECT_EQ(ndr_table_by_name("test_a"), &table_b);

	// newest at the head; the head's prev is the tail
	const struct ndr_interface_list *head = ndr_table_list();
	EXPECT_EQ(head->table, &table_b);
	EXPECT_EQ(head->next->table, &table_a);
	size_t after = 0;
	const struct ndr_interface_list *tail = head;
	for (const struct ndr_interface_list *l = head; l; l = l->next) {
		after++;
		tail = l;
	}
	EXPECT_EQ(after, before + 2);
	EXPECT_EQ(head->prev, tail);
}

// A caller registers its own copy of a built-in before the registry fills:
// it stands in for that one, and every other built-in still goes in after
// it. The registry is the process's, so this runs in a fresh one.
static int caller_copy_then_builtins()
{
	static struct ndr_interface_table kept = ndr_table_samr;
	kept.name = "caller_samr";
	if (!NT_STATUS_IS_OK(ndr_table_register(&kept)) || !NT_STATUS_IS_OK(ndr_table_init())) {
		return 1;
	}
	auto count = [] {
		size_t n = 0;
		for (const struct ndr_interface_list *l = ndr_table_list(); l; l = l->next) {
			n++;
		}
		return n;
	};
	// the caller's copy and the 90 other built-ins
	if (count() != 91) {
		return 2;
	}
	if (ndr_table_by_uuid(&ndr_table_samr.syntax_id.uuid) != &kept) {
		return 3;
	}
	if (ndr_table_by_name("wkssvc") != &ndr_table_wkssvc) { // the last built-in
		return 4;
	}
	// asked again, every table collides and nothing is added
	if (NT_STATUS_V(ndr_table_register_builtin_tables()) != 0xC0000035u || count() != 91) {
		return 5;
	}
	return 0;
}

TEST(NdrEngineTable, CallerCopyBeforeTheBuiltins)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(_exit(caller_copy_then_builtins()), ::testing::ExitedWithCode(0), "");
}
