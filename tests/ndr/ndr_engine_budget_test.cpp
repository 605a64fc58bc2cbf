// The pull's allocation budget: whatever the input's counts, sizes and
// relative pointers say, a pull of n bytes allocates at most
// NDR_PULL_BUDGET_FACTOR x n + NDR_PULL_BUDGET_BASE bytes, and past that it
// fails with NDR_ERR_ALLOC.
#include "ndr_engine_util.h"
#include "ndr/ndr_gen.h"

#include <korvi/gen/ndr_clusapi.h>
#include <korvi/gen/ndr_epmapper.h>
#include <korvi/gen/ndr_rpcecho.h>
#include <korvi/gen/ndr_spoolss.h>
#include <korvi/rpc_client.h>

#include <cstring>
#include <functional>

using namespace ndrtest;

namespace {

uint64_t budget_for(size_t n)
{
	return (uint64_t)NDR_PULL_BUDGET_FACTOR * n + NDR_PULL_BUDGET_BASE;
}

void put32(Bytes &b, size_t at, uint32_t v)
{
	if (b.size() < at + 4) {
		b.resize(at + 4);
	}
	for (int i = 0; i < 4; i++) {
		b[at + i] = (uint8_t)(v >> (8 * i));
	}
}

// count 32-bit relative offsets, all naming one text of text_len UTF-16
// units (terminator included) behind them.
Bytes offsets_to_one_text(uint32_t count, uint32_t text_len)
{
	Bytes b;
	uint32_t text_at = count * 4;
	for (uint32_t i = 0; i < count; i++) {
		put32(b, i * 4, text_at);
	}
	for (uint32_t i = 0; i + 1 < text_len; i++) {
		b.push_back('x');
		b.push_back(0);
	}
	b.push_back(0);
	b.push_back(0);
	return b;
}

// What generated code does for an array of [relative] pointers: every
// offset first, then each target read where its offset points.
template <typename Target>
enum ndr_err_code pull_relative_targets(struct ndr_pull *ndr, uint32_t count, Target target)
{
	std::vector<int> slots(count);
	for (uint32_t i = 0; i < count; i++) {
		uint32_t ofs = 0;
		NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &ofs));
		NDR_CHECK(ndr_pull_relative_ptr1(ndr, &slots[i], ofs));
	}
	for (uint32_t i = 0; i < count; i++) {
		uint32_t save = ndr->offset;
		NDR_CHECK(ndr_pull_relative_ptr2(ndr, &slots[i]));
		NDR_CHECK(target(ndr));
		ndr->offset = save;
	}
	return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_text(struct ndr_pull *ndr)
{
	const char *s = nullptr;
	uint32_t saved = ndr->flags;
	ndr->flags |= NDR_FLAG_STR_NULLTERM;
	enum ndr_err_code err = ndr_pull_string(ndr, NDR_SCALARS, &s);
	ndr->flags = saved;
	return err;
}

// The call of table named name.
const struct ndr_interface_call *call_named(const struct ndr_interface_table *t, const char *name)
{
	for (uint32_t i = 0; i < t->num_calls; i++) {
		if (strcmp(t->calls[i].name, name) == 0) {
			return &t->calls[i];
		}
	}
	return nullptr;
}

// A request that asks for reply room: the pull of its in-half.
std::function<enum ndr_err_code(struct ndr_pull *)> request_of(const struct ndr_interface_table *t, const char *name)
{
	return [t, name](struct ndr_pull *ndr) {
		const struct ndr_interface_call *c = call_named(t, name);
		void *r = hpool_zero_size(ndr, c->struct_size);
		return r == nullptr ? NDR_ERR_ALLOC : c->ndr_pull(ndr, NDR_IN, r);
	};
}

} // namespace

TEST(NdrEngineBudget, HostileInputsAreRefusedWithBoundedMemory)
{
	struct budget_case {
		const char *what;
		Bytes input;
		std::function<enum ndr_err_code(struct ndr_pull *)> pull;
	};
	const uint32_t many = 8000;
	Bytes one_blob;
	for (uint32_t i = 0; i < many; i++) {
		put32(one_blob, i * 4, many * 4);
	}
	put32(one_blob, many * 4, 30000); // the blob's length, then its bytes
	one_blob.resize(one_blob.size() + 30000, 0x5A);
	Bytes request_words(4, 0);
	put32(request_words, 0, 0x0FFFFFF0);
	Bytes node_control(36, 0); // handle, code, no input buffer, sizes
	put32(node_control, 32, 0x0FFFFFF0);
	Bytes epm_map(32, 0); // no object, no tower, handle, max_towers
	put32(epm_map, 28, 0x01FFFFF0);
	const budget_case cases[] = {
	        {"relative pointers that all name one long text", offsets_to_one_text(many, 16000),
	         [](struct ndr_pull *ndr) { return pull_relative_targets(ndr, many, pull_text); }},
	        {"relative pointers that all name one long blob", one_blob,
	         [](struct ndr_pull *ndr) {
		         return pull_relative_targets(ndr, many, [](struct ndr_pull *n) {
			         uint32_t saved = n->flags;
			         DATA_BLOB b = data_blob_null;
			         enum ndr_err_code err = ndr_pull_DATA_BLOB(n, NDR_SCALARS, &b);
			         n->flags = saved;
			         return err;
		         });
	         }},
	        {"relative pointers to sub-contexts over one long text", offsets_to_one_text(many, 16000),
	         [](struct ndr_pull *ndr) {
		         return pull_relative_targets(ndr, many, [](struct ndr_pull *n) {
			         struct ndr_pull *sub = nullptr;
			         NDR_CHECK(ndr_pull_subcontext_start(n, &sub, 0, n->data_size - n->offset));
			         return pull_text(sub);
		         });
	         }},
	        {"an array of elements that take no input bytes", Bytes(16, 0),
	         [](struct ndr_pull *ndr) {
		         uint64_t *a = nullptr;
		         NDR_PULL_ALLOC_N(ndr, a, 0x01FFFFF0u);
		         return NDR_ERR_SUCCESS;
	         }},
	        {"many small arrays, each within the allocator's limit", Bytes(16, 0),
	         [](struct ndr_pull *ndr) {
		         for (int i = 0; i < 64; i++) {
			         uint8_t *a = nullptr;
			         NDR_PULL_ALLOC_N(ndr, a, 1u << 20);
		         }
		         return NDR_ERR_SUCCESS;
	         }},
	        {"a request whose length sizes its reply", request_words,
	         request_of(&ndr_table_rpcecho, "echo_SourceData")},
	        {"a control request whose output size sizes its reply", node_control,
	         request_of(&ndr_table_clusapi, "clusapi_NodeControl")},
	        {"a map request whose tower count sizes its reply", epm_map,
	         request_of(&ndr_table_epmapper, "epm_Map")},
	};
	for (const budget_case &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		struct ndr_pull *ndr = pull_over(m.ctx, c.input);
		ASSERT_NE(ndr, nullptr);
		EXPECT_EQ(c.pull(ndr), NDR_ERR_ALLOC);
		// on top of the budget: the copy of the input and the tokens of the
		// offsets read and not yet followed (one per 4 input bytes at most)
		size_t n = c.input.size();
		EXPECT_LE(hpool_total_size(m.ctx), budget_for(n) + n + n / 4 * korvi::ndr::token_max_bytes);
	}
}

TEST(NdrEngineBudget, TheBoundIsExactAndSharedWithSubContexts)
{
	Mem m;
	Bytes input(1000, 0);
	struct ndr_pull *ndr = pull_over(m.ctx, input);
	ASSERT_NE(ndr, nullptr);
	EXPECT_EQ(ndr->budget_left, budget_for(input.size()));

	// a sub-context spends the budget of the context it was opened from,
	// down to the last byte and not one more
	struct ndr_pull *sub = nullptr;
	ASSERT_EQ(ndr_pull_subcontext_start(ndr, &sub, 0, 100), NDR_ERR_SUCCESS);
	uint64_t left = ndr->budget_left;
	EXPECT_EQ(korvi::ndr::pull_charge(sub, left - NDR_PULL_BLOCK_COST + 1, __location__), NDR_ERR_ALLOC);
	EXPECT_EQ(korvi::ndr::pull_charge(sub, left - NDR_PULL_BLOCK_COST, __location__), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->budget_left, 0u);
	enum ndr_err_code err = NDR_ERR_SUCCESS;
	EXPECT_EQ(korvi::ndr::pull_alloc_zero(ndr, 1, 0, "a", "a", __location__, &err), nullptr);
	EXPECT_EQ(err, NDR_ERR_ALLOC);

	// appended input brings its share (once no window is open on it)
	hpool_free(sub);
	Bytes more(10, 0);
	DATA_BLOB blob = data_blob_const(more.data(), more.size());
	ASSERT_EQ(ndr_pull_append(ndr, &blob), NDR_ERR_SUCCESS);
	EXPECT_EQ(ndr->budget_left, (uint64_t)NDR_PULL_BUDGET_FACTOR * more.size());
}

TEST(NdrEngineBudget, ARequestThatFailsItsChecksMakesNoReplyRoom)
{
	Mem m;
	Bytes req(48, 0); // handle, code, an input buffer of 1 byte, sizes
	put32(req, 24, 0x00020000);
	put32(req, 28, 1);
	req[32] = 0x42;
	put32(req, 36, 2); // not the buffer's size
	put32(req, 40, 512 * 1024);
	struct ndr_pull *ndr = pull_over(m.ctx, req);
	ASSERT_NE(ndr, nullptr);
	EXPECT_EQ(request_of(&ndr_table_clusapi, "clusapi_NodeControl")(ndr), NDR_ERR_ARRAY_SIZE);
	EXPECT_LT(hpool_total_size(m.ctx), 64u * 1024);
}

// The out storage a request sizes is room for its reply: any request whose
// reply a pipe can take pulls, however small the request, and the room is
// bounded by that reply, not by the request's own bytes.
TEST(NdrEngineBudget, RequestsAskingForReplyRoomUpToTheReplyCapPull)
{
	static_assert(NDR_PULL_REPLY_ROOM == RPC_MAX_REPLY_SIZE, "room is what one reply carries");
	auto echo = [](uint32_t len) {
		Bytes b;
		put32(b, 0, len);
		return b;
	};
	auto lookup = [](uint32_t max_ents) { // no object, no interface, a handle
		Bytes b(36, 0);
		put32(b, 36, max_ents);
		return b;
	};
	auto printer_data = [](uint32_t offered) { // a handle, the name "ab"
		Bytes b(20, 0);
		put32(b, 20, 3);
		put32(b, 24, 0);
		put32(b, 28, 3);
		for (char c : {'a', 'b', '\0'}) {
			b.push_back((uint8_t)c);
			b.push_back(0);
		}
		put32(b, 40, offered);
		return b;
	};
	const uint32_t entry_wire = 28; // the least an endpoint entry takes in a reply
	struct Case {
		const char *what;
		const struct ndr_interface_table *t;
		const char *call;
		Bytes req;
		enum ndr_err_code want;
		uint64_t room; // the storage the request may make
	} cases[] = {
	        {"printer data, 2,000,000 offered", &ndr_table_spoolss, "spoolss_GetPrinterData", printer_data(2000000),
	         NDR_ERR_SUCCESS, 2000000},
	        {"printer data, the reply cap offered", &ndr_table_spoolss, "spoolss_GetPrinterData",
	         printer_data(RPC_MAX_REPLY_SIZE), NDR_ERR_SUCCESS, RPC_MAX_REPLY_SIZE},
	        {"printer data, past the reply cap", &ndr_table_spoolss, "spoolss_GetPrinterData",
	         printer_data(RPC_MAX_REPLY_SIZE + 1), NDR_ERR_ALLOC, 0},
	        {"lookup of 30,000 entries", &ndr_table_epmapper, "epm_Lookup", lookup(30000), NDR_ERR_SUCCESS,
	         30000 * sizeof(struct epm_entry_t)},
	        {"lookup of as many entries as a reply carries", &ndr_table_epmapper, "epm_Lookup",
	         lookup(RPC_MAX_REPLY_SIZE / entry_wire), NDR_ERR_SUCCESS,
	         RPC_MAX_REPLY_SIZE / entry_wire * sizeof(struct epm_entry_t)},
	        {"lookup of one entry more", &ndr_table_epmapper, "epm_Lookup",
	         lookup(RPC_MAX_REPLY_SIZE / entry_wire + 1), NDR_ERR_ALLOC, 0},
	        {"lookup of 16 Mi entries", &ndr_table_epmapper, "epm_Lookup", lookup(16u << 20), NDR_ERR_ALLOC, 0},
	        {"echo of the reply cap", &ndr_table_rpcecho, "echo_SourceData", echo(RPC_MAX_REPLY_SIZE),
	         NDR_ERR_SUCCESS, RPC_MAX_REPLY_SIZE},
	        {"echo of 16 Mi", &ndr_table_rpcecho, "echo_SourceData", echo(16u << 20), NDR_ERR_ALLOC, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Mem m;
		struct ndr_pull *ndr = pull_over(m.ctx, c.req);
		ASSERT_NE(ndr, nullptr);
		EXPECT_EQ(request_of(c.t, c.call)(ndr), c.want);
		EXPECT_LE(hpool_total_size(m.ctx), budget_for(c.req.size()) + c.room + 4096);
	}
}

// Every call of every registered interface, pulled as a server pulls a
// request and as a client pulls a reply: 64 bytes, all zero but for one
// word that asks for 16 Mi of something, cost at most their budget (in a
// request the word reaches the reply room of the cluster control and value
// calls, the endpoint map and lookup, the echo source, the spooler's data
// calls, the registry's multiple values, the device properties, the WMI
// enumerator).
TEST(NdrEngineBudget, NoRequestOrReplyOfAnyCallOutgrowsItsBudget)
{
	ASSERT_TRUE(NT_STATUS_IS_OK(ndr_table_init()));
	size_t calls = 0;
	for (const struct ndr_interface_list *l = ndr_table_list(); l != nullptr; l = l->next) {
		const struct ndr_interface_table *t = l->table;
		for (uint32_t i = 0; i < t->num_calls; i++) {
			const struct ndr_interface_call *c = &t->calls[i];
			if (c->ndr_pull == nullptr || c->struct_size == 0) {
				continue;
			}
			calls++;
			for (size_t word = 0; word < 32; word++) {
				// the request as a server pulls it, the reply as a client
				// without the request's storage
				int half = word < 16 ? NDR_IN : NDR_OUT;
				Bytes req(64, 0);
				put32(req, word % 16 * 4, 0x00FFFFF0);
				Mem m;
				struct ndr_pull *ndr = pull_over(m.ctx, req, half == NDR_OUT ? NDR_FLAG_REF_ALLOC : 0);
				void *r = hpool_zero_size(m.ctx, c->struct_size);
				ASSERT_TRUE(ndr != nullptr && r != nullptr);
				(void)c->ndr_pull(ndr, half, r);
				EXPECT_LE(hpool_total_size(m.ctx), budget_for(req.size()) + c->struct_size + 4096)
				        << t->name << " " << c->name << " word " << word;
			}
		}
	}
	EXPECT_GT(calls, 1000u);
}
