// The share security database: first open, upgrades from older layouts,
// descriptors stored by canonical name, the default, access checks (a
// damaged record denies), and user-share access lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korvi/dbwrap.h>
#include <korvi/kvf_util.h>
#include <korvi/param_kx3.h>
#include <korvi/share_security.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "db/stores/stores_internal.h"

namespace {

constexpr uint32_t file_read_data = 0x0001;
constexpr uint32_t file_write_data = 0x0002;

// Puts the database under a fresh directory and closes the library's handle before and after a
// test, so that no test works on another's file.
class ShareSecurityTest : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"sharesec"};
	HPOOL_CTX *mem = hpool_new(nullptr);

	void SetUp() override
	{
		std::string conf = dir.write("smb.conf", "[global]\n state directory = " + dir.file("state") + "\n");
		ASSERT_TRUE(lp_load_global(conf.c_str()));
		korvi::stores::share_info_db_close();
	}
	void TearDown() override
	{
		korvi::stores::share_info_db_close();
		hpool_free(mem);
	}
	std::string db_path() const { return dir.file("state/share_info.kvf"); }

	// A handle of the test's own (the file is shared within the process).
	db_context *open_db()
	{
		// The result is ignored since the directory may exist already; the call is needed when a
		// test opens the file before share_info_db_init has run.
		mkdir(dir.file("state").c_str(), 0755);
		return db_open_kvf(mem, db_path().c_str(), 0, 0, O_RDWR | O_CREAT, 0600, DBWRAP_LOCK_ORDER_NONE, 0);
	}
	// Copies the whole file into a map so that a test can compare everything at once. The callback
	// has no capture, so the map travels through the void pointer.
	std::map<std::string, std::string> records()
	{
		db_context *db = open_db();
		std::map<std::string, std::string> m;
		dbwrap_traverse_read(
		        db,
		        [](db_record *rec, void *p) {
			        KVF_DATA k = dbwrap_record_get_key(rec), v = dbwrap_record_get_value(rec);
			        (*(std::map<std::string, std::string> *)p)[std::string((char *)k.dptr, k.dsize)] =
			                std::string((char *)v.dptr, v.dsize);
			        return 0;
		        },
		        &m, nullptr);
		hpool_free(db);
		return m;
	}
	// Builds the bytes of a descriptor with one ACE and no owner, group or SACL. It uses EXPECT
	// because a gtest ASSERT cannot be used in a function that returns a value.
	std::string marshalled(const char *sid, uint32_t mask,
	                       enum security_ace_type type = SEC_ACE_TYPE_ACCESS_ALLOWED)
	{
		struct dom_sid s;
		EXPECT_TRUE(dom_sid_parse(sid, &s));
		struct security_ace ace;
		init_sec_ace(&ace, &s, type, mask, 0);
		struct security_acl *acl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 1, &ace);
		struct security_descriptor *sd =
		        make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, nullptr, nullptr,
		                      nullptr, acl, nullptr);
		uint8_t *blob = nullptr;
		size_t len = 0;
		EXPECT_TRUE(NT_STATUS_IS_OK(marshall_sec_desc(mem, sd, &blob, &len)));
		return std::string((char *)blob, len);
	}
	// The by-string calls store the NUL as part of the key, so an expected key needs it too.
	static std::string key(const std::string &k) { return k + '\0'; }
	static std::string i32(int32_t v) { return std::string((const char *)&v, 4); }
};

TEST_F(ShareSecurityTest, NewFileAndTheDefault)
{
	ASSERT_TRUE(share_info_db_init());
	// A second init on an open database succeeds and adds nothing, as the single version record
	// shows.
	ASSERT_TRUE(share_info_db_init());
	EXPECT_EQ(records(), (std::map<std::string, std::string>{{key("INFO/version"), i32(3)}}));

	size_t size = 0;
	struct security_descriptor *sd = get_share_security(mem, "nosuch", &size);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->revision, SECURITY_DESCRIPTOR_REVISION_1);
	EXPECT_EQ(sd->type, SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT);
	EXPECT_EQ(sd->owner_sid, nullptr);
	EXPECT_EQ(sd->sacl, nullptr);
	ASSERT_NE(sd->dacl, nullptr);
	EXPECT_EQ(sd->dacl->revision, SECURITY_ACL_REVISION_NT4);
	ASSERT_EQ(sd->dacl->num_aces, 1u);
	EXPECT_TRUE(dom_sid_equal(&sd->dacl->aces[0].trustee, &global_sid_World));
	EXPECT_EQ(sd->dacl->aces[0].access_mask, 0x001F01FFu);
	// The reported size is that of the marshalled form, not of the structures in memory.
	EXPECT_EQ(size, ndr_size_security_descriptor(sd, 0));
}

TEST_F(ShareSecurityTest, UpgradesFromOlderLayouts)
{
	// The three records share these bytes, so the cases can differ only in their keys and the
	// version.
	std::string sd = marshalled("S-1-5-32-544", 0x001F01FF);
	struct {
		const char *name;
		int32_t version;
		// Records expected after the upgrade; the version record is added in the loop. Only
		// "MixedCase" is renamed, while "A" is expected as it is.
		std::map<std::string, std::string> after;
	} cases[] = {
	        {"v2 canonicalises names",
	         2,
	         {{key("SECDESC/mixedcase"), sd}, {key("SECDESC/A"), sd}, {key("SECDESC/plain"), sd}}},
	        {"v1 keeps its records",
	         1,
	         {{key("SECDESC/mixedcase"), sd}, {key("SECDESC/A"), sd}, {key("SECDESC/plain"), sd}}},
	        {"v1 byte-reversed",
	         0x01000000,
	         {{key("SECDESC/mixedcase"), sd}, {key("SECDESC/A"), sd}, {key("SECDESC/plain"), sd}}},
	        {"unknown version loses all", 7, {}},
	        {"no version loses all", 0, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Close before unlink: a handle kept open would go on using the deleted file, and the init
		// below must open the new one.
		korvi::stores::share_info_db_close();
		unlink(db_path().c_str());
		db_context *db = open_db();
		ASSERT_NE(db, nullptr);
		// Version 0 in the table means that no version record is written.
		if (c.version != 0) {
			ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_int32_bystring(db, "INFO/version", c.version)));
		}
		for (const char *k : {"SECDESC/MixedCase", "SECDESC/A", "SECDESC/plain"}) {
			ASSERT_TRUE(
			        NT_STATUS_IS_OK(dbwrap_store_bystring(db, k, make_kvf_data(sd.data(), sd.size()), 0)));
		}
		hpool_free(db);
		ASSERT_TRUE(share_info_db_init());
		// Whatever the start, the file ends at version 3; for the two cases that lose all, this is
		// the only record left.
		c.after[key("INFO/version")] = i32(3);
		EXPECT_EQ(records(), c.after);
	}
}

TEST_F(ShareSecurityTest, StoreCheckAndDelete)
{
	struct dom_sid admins;
	ASSERT_TRUE(dom_sid_parse("S-1-5-32-544", &admins));
	struct security_descriptor *psd = nullptr;
	ASSERT_TRUE(parse_usershare_acl(mem, "S-1-5-32-544:F,S-1-1-0:R", &psd));
	ASSERT_TRUE(set_share_security("Data", psd));
	// Stored as "Data", kept under "data" and found again as "DATA": the name is made canonical on
	// the way in and on lookup.
	EXPECT_EQ(records().count(key("SECDESC/data")), 1u);
	struct security_descriptor *back = get_share_security(mem, "DATA", nullptr);
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(security_descriptor_equal(back, psd));

	// Both tokens point at this one array and differ by num_sids: 1 sees World alone, 2 adds the
	// administrators.
	struct dom_sid sids[2] = {global_sid_World, admins};
	struct security_token everyone = {};
	everyone.num_sids = 1;
	everyone.sids = sids;
	struct security_token admin = everyone;
	admin.num_sids = 2;
	uint32_t granted = 0;
	EXPECT_TRUE(share_access_check(&everyone, "data", file_read_data, &granted));
	EXPECT_EQ(granted, (uint32_t)file_read_data);
	EXPECT_FALSE(share_access_check(&everyone, "data", file_write_data, &granted));
	EXPECT_TRUE(share_access_check(&admin, "data", file_write_data, &granted));

	// A share without a record is open to everyone.
	EXPECT_TRUE(share_access_check(&everyone, "other", file_write_data, &granted));

	// A record that does not unmarshal denies, it does not fall back.
	db_context *db = open_db();
	// One byte is too short for a descriptor, so the record exists but cannot be decoded.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_bystring(db, "SECDESC/broken", make_kvf_data("\x01", 1), 0)));
	hpool_free(db);
	korvi::test::LogCapture logs;
	EXPECT_EQ(get_share_security(mem, "broken", nullptr), nullptr);
	EXPECT_TRUE(logs.has("does not unmarshall")) << logs.text;
	granted = 0;
	EXPECT_FALSE(share_access_check(&everyone, "broken", file_read_data, &granted));

	EXPECT_TRUE(delete_share_security("DATA"));
	EXPECT_FALSE(delete_share_security("DATA"));
	EXPECT_EQ(records().count(key("SECDESC/data")), 0u);
}

TEST_F(ShareSecurityTest, UsershareAclTexts)
{
	// The parser's masks keep the generic bit next to the bits it maps to. se_map_generic replaces
	// the generic bit in place, so the expected values below OR it back in.
	uint32_t read_mapped = SEC_GENERIC_READ;
	se_map_generic(&read_mapped, &file_generic_mapping);
	uint32_t all_mapped = SEC_GENERIC_ALL;
	se_map_generic(&all_mapped, &file_generic_mapping);
	// Lower-case letters work like upper-case ones, and an empty text gives a single read ACE. The
	// trailing comma in "S-1-1-0:R," opens another entry that has no colon.
	struct {
		const char *text;
		bool ok;
		const char *line;
		std::vector<std::pair<enum security_ace_type, uint32_t>> aces;
	} cases[] = {
	        {"S-1-1-0:R", true, nullptr, {{SEC_ACE_TYPE_ACCESS_ALLOWED, SEC_GENERIC_READ | read_mapped}}},
	        {"S-1-1-0:f,S-1-5-32-544:d",
	         true,
	         nullptr,
	         {{SEC_ACE_TYPE_ACCESS_ALLOWED, SEC_GENERIC_ALL | all_mapped},
	          {SEC_ACE_TYPE_ACCESS_DENIED, SEC_GENERIC_ALL | all_mapped}}},
	        {"", true, nullptr, {{SEC_ACE_TYPE_ACCESS_ALLOWED, SEC_GENERIC_READ | read_mapped}}},
	        {"S-1-1-0:X", false, "unknown acl type at X", {}},
	        {"S-1-1-0:RF", false, "bad acl string at F", {}},
	        {"S-1-1-0:R,", false, "malformed usershare acl looking for ':'", {}},
	        {"nosid:R", false, "failed to convert nosid to sid", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		korvi::test::LogCapture logs;
		// A non-null junk value shows that a failed parse sets the pointer to null itself, instead
		// of leaving it alone.
		struct security_descriptor *sd = (struct security_descriptor *)1;
		EXPECT_EQ(parse_usershare_acl(mem, c.text, &sd), c.ok);
		if (!c.ok) {
			EXPECT_EQ(sd, nullptr);
			EXPECT_TRUE(logs.has(c.line)) << logs.text;
			continue;
		}
		ASSERT_NE(sd, nullptr);
		ASSERT_NE(sd->dacl, nullptr);
		// ASSERT stops the test on a wrong count, so the loop does not index past the end of the
		// ACL.
		ASSERT_EQ(sd->dacl->num_aces, c.aces.size());
		for (size_t i = 0; i < c.aces.size(); i++) {
			EXPECT_EQ(sd->dacl->aces[i].type, c.aces[i].first);
			EXPECT_EQ(sd->dacl->aces[i].access_mask, c.aces[i].second);
			EXPECT_EQ(sd->dacl->aces[i].flags, 0);
		}
	}
}

} // namespace
