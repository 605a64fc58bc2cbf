// The default server cache over records without a connection: keys,
// order, removal and purging. Share switching needs a live connection and
// is covered against the peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <korvi/smbc.h>

#include "smbc/internal.h"

namespace {

using korvi::smbc::list_add_front;

class Cache : public ::testing::Test {
protected:
	void SetUp() override
	{
		c = smbc_new_context();
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(smbc_init_context(c), c);
	}
	void TearDown() override { EXPECT_EQ(smbc_free_context(c, 1), 0); }

	// A record on the context's server list, cached under the given key.
	SMBCSRV *cached(const char *server, const char *share, const char *wg = "WG", const char *user = "u")
	{
		auto *s = static_cast<SMBCSRV *>(calloc(1, sizeof(SMBCSRV)));
		list_add_front(c->internal->servers, s);
		EXPECT_EQ(SMBC_add_cached_server(c, s, server, share, wg, user), 0);
		return s;
	}
	SMBCFILE *handle_on(SMBCSRV *s)
	{
		auto *f = static_cast<SMBCFILE *>(calloc(1, sizeof(SMBCFILE)));
		f->server = s;
		list_add_front(c->internal->files, f);
		return f;
	}
	void close_handle(SMBCFILE *f)
	{
		korvi::smbc::list_remove(c->internal->files, f);
		free(f);
	}

	SMBCCTX *c = nullptr;
};

TEST_F(Cache, KeysAreExactAndTheNewestEntryWins)
{
	SMBCSRV *a = cached("srv", "A");
	SMBCSRV *b = cached("srv", "B");
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "WG", "u"), a);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "B", "WG", "u"), b);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "C", "WG", "u"), nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "SRV", "A", "WG", "u"), nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "a", "WG", "u"), nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "wg", "u"), nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "WG", "U"), nullptr);

	SMBCSRV *a2 = cached("srv", "A");
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "WG", "u"), a2);
	EXPECT_EQ(smbc_getServerCacheData(c)->server, a2);

	// Removing takes the entry only; the record stays the caller's.
	EXPECT_EQ(SMBC_remove_cached_server(c, a2), 0);
	EXPECT_EQ(SMBC_remove_cached_server(c, a2), 1);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "WG", "u"), a);
	EXPECT_EQ(c->internal->servers, a2);
}

TEST_F(Cache, NoSwitchWithoutTheOptionOrForSpecialShares)
{
	SMBCSRV *a = cached("srv", "A");
	cached("srv", "*IPC$");
	cached("srv", "");
	smbc_setOptionOneSharePerServer(c, true);
	// Records without a connection are never switched; neither is any
	// record for "*IPC$" or the empty share.
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "B", "WG", "u"), nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "*IPC$", "WG", "u")->connection, nullptr);
	EXPECT_EQ(strcmp(c->internal->server_cache->next->next->share_name, "A"), 0);
	EXPECT_EQ(c->internal->server_cache->next->next->server, a);
}

TEST_F(Cache, PurgeKeepsWhatHandlesUse)
{
	SMBCSRV *used = cached("srv", "A");
	cached("srv", "B");
	SMBCFILE *f = handle_on(used);
	EXPECT_EQ(SMBC_purge_cached_servers(c), 1);
	EXPECT_EQ(c->internal->servers, used);
	EXPECT_EQ(used->next, nullptr);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "A", "WG", "u"), used);
	EXPECT_EQ(SMBC_get_cached_server(c, "srv", "B", "WG", "u"), nullptr);

	EXPECT_EQ(SMBC_remove_unused_server(c, used), 1);
	close_handle(f);
	EXPECT_EQ(SMBC_purge_cached_servers(c), 0);
	EXPECT_EQ(c->internal->servers, nullptr);
	EXPECT_EQ(smbc_getServerCacheData(c), nullptr);
}

TEST_F(Cache, RefusesMissingKeys)
{
	auto *s = static_cast<SMBCSRV *>(calloc(1, sizeof(SMBCSRV)));
	EXPECT_EQ(SMBC_add_cached_server(c, s, "srv", nullptr, "WG", "u"), 1);
	EXPECT_EQ(SMBC_add_cached_server(nullptr, s, "srv", "A", "WG", "u"), 1);
	EXPECT_EQ(SMBC_get_cached_server(c, nullptr, "A", "WG", "u"), nullptr);
	EXPECT_EQ(smbc_getServerCacheData(c), nullptr);
	free(s);
}

} // namespace
