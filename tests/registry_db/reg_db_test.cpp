/*
 * Runs the registry database on a scratch file and checks both what the calls return and which
 * bytes end up in the records. A typical test opens the database, works through the regdb calls,
 * drops its references with close_registry and then reads the raw records. Old or damaged files
 * are made the other way round, by writing raw records first and opening afterwards. Raw access
 * happens while the registry has the file closed, so that order matters. An unchanged sequence
 * number serves as proof that a call wrote nothing.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <korvi/registry.h>
#include <korvi/security.h>

#include "common/alloc_fail.h"
#include "registry_db/reg_fixture.h"

namespace {

using korvi::test::le32;
using korvi::test::subkey_list;
using korvi::test::utf16z;

// The scratch directory, the pool and the closed database come from the base class. The file lasts
// for the whole test, so records written in one loop round are still there in the next unless they
// are replaced.
class RegDb : public korvi::test::RegistryFixture {};

// Record names are upper case while the names inside a list keep their spelling, so tests convert
// with this before looking up a record. The cast matters because toupper is undefined for negative
// char values.
std::string upper(std::string s)
{
	for (char &c : s) {
		c = (char)toupper((unsigned char)c);
	}
	return s;
}

// The names of a subkey-list record, checked to be well formed.
std::vector<std::string> list_names(const std::string &rec)
{
	// A list is a four-byte little-endian count followed by NUL-terminated names. For the names a
	// and b that is 8 bytes: pos goes from 4 to 6 to 8 and ends equal to the size.
	std::vector<std::string> out;
	EXPECT_GE(rec.size(), 4u);
	// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over the others.
	// The top byte is widened first so that the shift by 24 stays out of the sign bit of an int.
	uint32_t n =
	        (uint8_t)rec[0] | ((uint8_t)rec[1] << 8) | ((uint8_t)rec[2] << 16) | ((uint32_t)(uint8_t)rec[3] << 24);
	size_t pos = 4;
	for (uint32_t i = 0; i < n; i++) {
		size_t end = rec.find('\0', pos);
		EXPECT_NE(end, std::string::npos);
		// EXPECT does not leave the function, so the loop has to stop itself. Otherwise npos + 1
		// would wrap to 0 and the scan would start again at the count.
		if (end == std::string::npos) {
			break;
		}
		out.push_back(rec.substr(pos, end - pos));
		pos = end + 1;
	}
	EXPECT_EQ(pos, rec.size());
	return out;
}

TEST_F(RegDb, FreshFileAndBuiltinData)
{
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	EXPECT_EQ(korvi::registry::regdb_refcount(), 1);
	// A second open only raises the reference count, so it takes as many closes to really close
	// the file.
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	EXPECT_EQ(korvi::registry::regdb_refcount(), 2);
	regdb_close();
	regdb_close();
	regdb_close(); // more closes than opens are harmless
	EXPECT_EQ(korvi::registry::regdb_refcount(), 0);
	struct stat st;
	ASSERT_EQ(stat(db_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	auto recs = records();
	// A new file holds a single record, the version number.
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs["INFO/version"], le32(3));

	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_data()));
	int seq = regdb_get_seqnum();
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_data())); // complete: writes nothing
	EXPECT_EQ(regdb_get_seqnum(), seq);
	korvi::test::close_registry();

	std::set<std::string> want_keys;
	for (const char *k : korvi::registry::builtin_keys()) {
		std::string path = upper(k);
		// Adds each ancestor as well, since creating a key creates the path above it.
		// HKLM\SOFTWARE\KORVI gives HKLM, then HKLM\SOFTWARE, and the full path is inserted after
		// the loop.
		for (size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1)) {
			want_keys.insert(path.substr(0, p));
		}
		want_keys.insert(path);
	}
	recs = records();
	std::set<std::string> keys;
	for (const auto &[k, v] : recs) {
		// rfind with position 0 is a prefix test. What is left must be a subkey list, so a stray
		// record of another kind, such as a security descriptor, would fail the comparison with
		// want_keys.
		if (k.rfind("KORVI_REGVAL\\", 0) == 0 || k == "INFO/version") {
			continue;
		}
		keys.insert(k);
		// Every listed name has a list of its own.
		for (const std::string &name : list_names(v)) {
			EXPECT_TRUE(recs.count(k + "\\" + upper(name))) << k << " lists " << name;
		}
	}
	EXPECT_EQ(keys, want_keys);
	// The map's [] gives an empty string for an absent record, so comparing with a zero count also
	// proves that the record exists.
	EXPECT_EQ(recs["HKLM\\SOFTWARE\\KORVI\\SMBCONF"], le32(0));
	EXPECT_EQ(list_names(recs["HKLM"]), std::vector<std::string>({"SOFTWARE", "SYSTEM"}));
	EXPECT_EQ(list_names(recs["HKLM\\SOFTWARE"]), std::vector<std::string>({"Microsoft", "Korvi", "Policies"}));

	// The 4 values, byte for byte.
	int nvals = 0;
	for (const auto &[k, v] : recs) {
		nvals += k.rfind("KORVI_REGVAL\\", 0) == 0;
	}
	EXPECT_EQ(nvals, 3);
	// A values record is a count, then for each value its NUL-terminated name, type, data size and
	// data. "Event Log" has 9 characters, and with the terminator 10 units of two bytes make the
	// size 20. The '\0' is added as a char because a C string literal would be cut at it.
	std::string eventlog = le32(2) + "DisplayName" + '\0' + le32(1) + le32(20) + utf16z("Event Log") +
	                       "ErrorControl" + '\0' + le32(4) + le32(4) + le32(1);
	EXPECT_EQ(recs["KORVI_REGVAL\\HKLM\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\EVENTLOG"], eventlog);
	// An empty string value still stores its two-byte terminator, so its size is 2 and not 0.
	EXPECT_EQ(recs["KORVI_REGVAL\\HKLM\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PORTS"],
	          le32(1) + "Korvi Printer Port" + '\0' + le32(1) + le32(2) + std::string(2, '\0'));
	std::string spool = utf16z("C:\\Windows\\System32\\Spool\\Printers");
	EXPECT_EQ(recs["KORVI_REGVAL\\HKLM\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\PRINT\\PRINTERS"],
	          le32(1) + "DefaultSpoolDirectory" + '\0' + le32(1) + le32((uint32_t)spool.size()) + spool);
}

TEST_F(RegDb, UpgradeFromVersionOne)
{
	std::string values = le32(1) + "v" + '\0' + le32(4) + le32(4) + le32(7);
	// The old layout has slashes in its record names, sorted-subkey records and no INFO/version.
	// Leaf is listed but has no record of its own.
	write_raw({{"HKLM", subkey_list({"SOFTWARE"})},
	           {"HKLM/SOFTWARE", subkey_list({"Leaf", "Other"})},
	           {"HKLM/SOFTWARE/OTHER", subkey_list({})},
	           {"KORVI_REGVAL/HKLM/SOFTWARE", values},
	           {"KORVI_SORTED_SUBKEYS/HKLM", "junk"},
	           {"KORVI_SORTED_SUBKEYS/HKLM/SOFTWARE", "junk"}});
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	korvi::test::close_registry();
	auto recs = records();
	// After the upgrade the separators are backslashes, the sorted-subkey records are gone and
	// Leaf has gained an empty list. The values record keeps its bytes and changes only its name.
	std::map<std::string, std::string> want = {
	        {"INFO/version", le32(3)},
	        {"HKLM", subkey_list({"SOFTWARE"})},
	        {"HKLM\\SOFTWARE", subkey_list({"Leaf", "Other"})},
	        {"HKLM\\SOFTWARE\\LEAF", le32(0)},
	        {"HKLM\\SOFTWARE\\OTHER", le32(0)},
	        {"KORVI_REGVAL\\HKLM\\SOFTWARE", values},
	};
	EXPECT_EQ(recs, want);

	// Opened again at version 3: nothing changes.
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	struct regval_ctr *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
	EXPECT_EQ(regdb_fetch_values("hklm\\software", v), 1);
	korvi::test::close_registry();
	EXPECT_EQ(records(), want);
}

TEST_F(RegDb, UnknownVersionsRefused)
{
	// 4 is one above the version a new file gets. A stored 0 is refused, although a file with no
	// version record at all is upgraded.
	for (int32_t bad : {4, -1, 0}) {
		write_raw({{"INFO/version", le32((uint32_t)bad)}});
		EXPECT_TRUE(W_ERROR_EQUAL(regdb_init(), WERR_CAN_NOT_COMPLETE)) << bad;
		// A failed open must not leave a reference behind, or the file would still count as open
		// in the next round. The single record counted below shows that nothing was added to the
		// refused file.
		EXPECT_EQ(korvi::registry::regdb_refcount(), 0) << bad;
		EXPECT_TRUE(W_ERROR_EQUAL(registry_init_basic(), WERR_CAN_NOT_COMPLETE)) << bad;
		EXPECT_EQ(records().size(), 1u) << bad;
	}
}

TEST_F(RegDb, VersionChangedAfterOpeningRefusesWrites)
{
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\A")));
	// Goes through the registry's own handle, so the version changes while the database is open.
	// The sequence number is read after this store, because the store itself may move it.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_store_int32_bystring(korvi::registry::regdb_handle(), "INFO/version", 2)));
	int seq = regdb_get_seqnum();
	EXPECT_TRUE(W_ERROR_EQUAL(init_registry_key("HKLM\\B"), WERR_ACCESS_DENIED));
	EXPECT_TRUE(W_ERROR_EQUAL(regdb_create_subkey("HKLM\\A", "C"), WERR_ACCESS_DENIED));
	EXPECT_TRUE(W_ERROR_EQUAL(regdb_delete_subkey("HKLM", "A", false), WERR_ACCESS_DENIED));
	struct regval_ctr *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
	regval_ctr_addvalue_sz(v, "x", "y");
	EXPECT_FALSE(regdb_store_values("HKLM\\A", v));
	struct regsubkey_ctr *s = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	// Z is still in the container at the fetch below. A count of 1 there shows that fetching
	// replaces the old contents, and that A is the only key under HKLM.
	regsubkey_ctr_addkey(s, "Z");
	EXPECT_FALSE(regdb_store_keys("HKLM\\A", s));
	EXPECT_TRUE(W_ERROR_EQUAL(regdb_set_secdesc("HKLM\\A", nullptr), WERR_ACCESS_DENIED));
	EXPECT_EQ(regdb_get_seqnum(), seq);
	// Reads still work.
	EXPECT_EQ(regdb_fetch_keys("HKLM", s), 1);
}

TEST_F(RegDb, KeysAndValues)
{
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\Software\\Test")));
	struct regsubkey_ctr *s = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	// Case and outer backslashes do not matter.
	EXPECT_EQ(regdb_fetch_keys("\\hklm\\software\\", s), 1);
	EXPECT_STREQ(regsubkey_ctr_specific_key(s, 0), "Test");
	// 0 means the key exists and has no subkeys; -1 means there is no such key.
	EXPECT_EQ(regdb_fetch_keys("HKLM\\SOFTWARE\\TEST", s), 0);
	EXPECT_EQ(regdb_fetch_keys("HKLM\\nothere", s), -1);
	EXPECT_FALSE(regdb_subkeys_need_update(s));

	// Creating a key that exists writes nothing; a listed key without a
	// list of its own is repaired.
	int seq = regdb_get_seqnum();
	EXPECT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\Software", "test")));
	EXPECT_EQ(regdb_get_seqnum(), seq);
	// Removes just the key's own list. The parent still names Test, yet fetching now says the key
	// is missing, so a listing in the parent is not enough for a key to exist.
	ASSERT_TRUE(NT_STATUS_IS_OK(dbwrap_purge_bystring(korvi::registry::regdb_handle(), "HKLM\\SOFTWARE\\TEST")));
	EXPECT_EQ(regdb_fetch_keys("HKLM\\Software\\Test", s), -1);
	EXPECT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\Software", "Test")));
	EXPECT_EQ(regdb_fetch_keys("HKLM\\Software\\Test", s), 0);
	EXPECT_TRUE(regdb_subkeys_need_update(s) == false);
	// The parent has to exist already; init_registry_key, by contrast, creates the whole path.
	EXPECT_TRUE(W_ERROR_EQUAL(regdb_create_subkey("HKLM\\Nope", "x"), WERR_NOT_FOUND));

	struct regval_ctr *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
	regval_ctr_addvalue_sz(v, "name", "value");
	ASSERT_TRUE(regdb_store_values("HKLM\\Software\\Test", v));
	// Read again because the first store moved the number.
	seq = regdb_get_seqnum();
	ASSERT_TRUE(regdb_store_values("HKLM\\Software\\Test", v));
	EXPECT_EQ(regdb_get_seqnum(), seq); // identical record: no write
	EXPECT_FALSE(regdb_values_need_update(v));
	// Values can be stored only under an existing key, so no values record is left without one.
	EXPECT_FALSE(regdb_store_values("HKLM\\Software\\Absent", v));
	struct regval_ctr *back = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &back)));
	EXPECT_EQ(regdb_fetch_values("hklm\\software\\test", back), 1);
	EXPECT_EQ(regdb_fetch_values("hklm\\software\\absent", back), -1);

	// A descriptor lives with its key; deleting a key takes its values,
	// descriptor and list, not the records of its own subkeys.
	struct security_descriptor *sd = nullptr;
	// A key without a descriptor of its own gives WERR_BADFILE, which tells it apart from the
	// WERR_INVALID_PARAM of an unusable path.
	EXPECT_TRUE(W_ERROR_EQUAL(regdb_get_secdesc(mem, "HKLM\\Software\\Test", &sd), WERR_BADFILE));
	struct security_ace ace;
	init_sec_ace(&ace, &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, 0x20019, 0);
	struct security_acl *acl = make_sec_acl(mem, SECURITY_ACL_REVISION_NT4, 1, &ace);
	size_t sdlen = 0;
	sd = make_sec_desc(mem, SECURITY_DESCRIPTOR_REVISION_1, SEC_DESC_SELF_RELATIVE, nullptr, nullptr, nullptr, acl,
	                   &sdlen);
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_set_secdesc("HKLM\\Software\\Test", sd)));
	struct security_descriptor *got = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_get_secdesc(mem, "hklm\\software\\test", &got)));
	EXPECT_TRUE(security_descriptor_equal(sd, got));
	// Gives the deletion below a subkey to leave behind. Its record is still in the file
	// afterwards, so deleting a key does not clear the tree under it.
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\Software\\Test\\Child")));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_delete_subkey("HKLM\\Software", "TEST", false)));
	EXPECT_TRUE(W_ERROR_IS_OK(regdb_delete_subkey("HKLM\\Software", "TEST", false))); // gone: OK
	EXPECT_EQ(regdb_fetch_keys("HKLM\\Software", s), 0);
	korvi::test::close_registry();
	auto recs = records();
	// Uses count because [] would insert the missing entry into the map.
	EXPECT_EQ(recs.count("HKLM\\SOFTWARE\\TEST"), 0u);
	EXPECT_EQ(recs.count("KORVI_REGVAL\\HKLM\\SOFTWARE\\TEST"), 0u);
	EXPECT_EQ(recs.count("KORVI_SECDESC\\HKLM\\SOFTWARE\\TEST"), 0u);
	EXPECT_EQ(recs.count("HKLM\\SOFTWARE\\TEST\\CHILD"), 1u);

	// An empty container deletes the values record.
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\V")));
	ASSERT_TRUE(regdb_store_values("HKLM\\V", v));
	struct regval_ctr *none = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &none)));
	ASSERT_TRUE(regdb_store_values("HKLM\\V", none));
	korvi::test::close_registry();
	EXPECT_EQ(records().count("KORVI_REGVAL\\HKLM\\V"), 0u);
}

TEST_F(RegDb, StoreKeysReplacesTheList)
{
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\P\\Old")));
	struct regsubkey_ctr *s = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	regsubkey_ctr_addkey(s, "New1");
	regsubkey_ctr_addkey(s, "New2");
	ASSERT_TRUE(regdb_store_keys("HKLM\\P", s));
	// Storing stamps the container with the database's new sequence number, so it counts as up to
	// date straight away.
	EXPECT_EQ(regsubkey_ctr_get_seqnum(s), regdb_get_seqnum());
	int seq = regdb_get_seqnum();
	ASSERT_TRUE(regdb_store_keys("HKLM\\P", s)); // equal list: no transaction
	EXPECT_EQ(regdb_get_seqnum(), seq);
	korvi::test::close_registry();
	auto recs = records();
	EXPECT_EQ(recs["HKLM\\P"], subkey_list({"New1", "New2"}));
	// Replacing the list also removes the record of a name that dropped out, and gives each new
	// name an empty list.
	EXPECT_EQ(recs.count("HKLM\\P\\OLD"), 0u);
	EXPECT_EQ(recs["HKLM\\P\\NEW1"], le32(0));
	EXPECT_EQ(recs["HKLM\\P\\NEW2"], le32(0));
}

TEST_F(RegDb, PathsAndNamesThatEscapeTheirKey)
{
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(init_registry_key("HKLM\\K")));
	struct regsubkey_ctr *s = nullptr;
	struct regval_ctr *v = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
	// A key's path, once normalised, is the name of its list record. Without a check on the path,
	// a caller could reach the version, values or descriptor records as if they were keys. The
	// last three have no root, or one that is not known.
	for (const char *path : {"INFO/version", "KORVI_REGVAL\\HKLM", "KORVI_SECDESC\\HKLM\\K", "", "\\", "XYZ"}) {
		EXPECT_EQ(regdb_fetch_keys(path, s), -1) << path;
		EXPECT_EQ(regdb_fetch_values(path, v), -1) << path;
		EXPECT_FALSE(regdb_store_values(path, v)) << path;
		EXPECT_FALSE(regdb_store_keys(path, s)) << path;
		EXPECT_TRUE(W_ERROR_EQUAL(regdb_create_subkey(path, "x"), WERR_INVALID_PARAM)) << path;
		EXPECT_TRUE(W_ERROR_EQUAL(init_registry_key(path), WERR_INVALID_PARAM)) << path;
		struct security_descriptor *sd = nullptr;
		EXPECT_TRUE(W_ERROR_EQUAL(regdb_get_secdesc(mem, path, &sd), WERR_INVALID_PARAM)) << path;
	}
	std::string n254(254, 'a');
	std::string n255(255, 'b');
	// The longest subkey name is 254 bytes, one less than a stored value name may have. A
	// backslash is refused because it would address a deeper key.
	const struct {
		std::string name;
		bool ok;
	} names[] = {{"", false}, {"a\\b", false}, {"\\", false}, {n255, false}, {n254, true}, {"plain", true}};
	for (const auto &r : names) {
		EXPECT_EQ(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\K", r.name.c_str())), r.ok) << r.name.size();
		// A new container for each name, since a shared one would still carry the names of earlier
		// rounds. Both ways of adding a name must agree on whether it is valid.
		struct regsubkey_ctr *one = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &one)));
		regsubkey_ctr_addkey(one, r.name.c_str());
		EXPECT_EQ(regdb_store_keys("HKLM\\K", one), r.ok) << r.name.size();
	}
	// Normalising strips only the outer backslashes, so the doubled one stays and leaves an empty
	// component, which is refused.
	EXPECT_TRUE(W_ERROR_EQUAL(init_registry_key("HKLM\\\\K"), WERR_INVALID_PARAM));

	// In an old file such names are skipped on read.
	korvi::test::close_registry();
	write_raw({{"HKLM\\OLD", subkey_list({"good", "a\\b", "", std::string(300, 'x'), "fine"})},
	           {"HKLM\\OLD\\GOOD", le32(0)}});
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	// Two of the five names survive: one is dropped for its backslash, one for being empty and one
	// for its 300 characters. "fine" is returned although it has no list record.
	EXPECT_EQ(regdb_fetch_keys("HKLM\\OLD", s), 2);
	EXPECT_STREQ(regsubkey_ctr_specific_key(s, 0), "good");
	EXPECT_STREQ(regsubkey_ctr_specific_key(s, 1), "fine");
}

// A new subkey is appended to a list that holds only valid names, each
// once; any other list is written back as its container reads it. Either
// way the list must be the one stored, whatever a cancelled transaction or
// another writer did to it since the last creation.
TEST_F(RegDb, CreatingASubkeyGrowsTheStoredList)
{
	// In the second row x\y is dropped as invalid, and in the third A is dropped as a repeat of a.
	// In the fifth B already exists as b, so the stored spelling stays.
	const struct {
		std::string before;
		const char *add;
		std::string after;
	} rows[] = {
	        {subkey_list({"a", "b"}), "New", subkey_list({"a", "b", "New"})},
	        {subkey_list({"a", "x\\y", "b"}), "New", subkey_list({"a", "b", "New"})},
	        {subkey_list({"a", "A", "b"}), "New", subkey_list({"a", "b", "New"})},
	        {subkey_list({"a", "new"}), "New", subkey_list({"a", "new"})}, // named, its own list missing
	        {subkey_list({"a", "b"}), "B", subkey_list({"a", "b"})},
	        {le32(0), "New", subkey_list({"New"})},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.add);
		korvi::test::close_registry();
		write_raw({{"HKLM\\P", r.before}, {"HKLM\\P\\A", le32(0)}, {"HKLM\\P\\B", le32(0)}});
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", r.add)));
		korvi::test::close_registry();
		auto recs = records();
		EXPECT_EQ(recs["HKLM\\P"], r.after);
		EXPECT_EQ(recs["HKLM\\P\\" + upper(r.add)], le32(0));
	}

	korvi::test::close_registry();
	write_raw({{"HKLM\\P", subkey_list({"a"})}, {"HKLM\\P\\A", le32(0)}});
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", "one")));
	// a creation cancelled: the list stays as it was before it
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_start()));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", "gone")));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_transaction_cancel()));
	// The list is now a, one, two. If the list seen inside the cancelled transaction were used
	// again here, "gone" would come back with it.
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", "two")));
	// the list written another way in between
	struct regsubkey_ctr *s = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	for (const char *n : {"a", "two", "three"})
		regsubkey_ctr_addkey(s, n);
	ASSERT_TRUE(regdb_store_keys("HKLM\\P", s));
	// The store above left a, two, three and so removed "one", which is now appended at the end.
	// THREE matches three and adds nothing.
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", "one")));
	ASSERT_TRUE(W_ERROR_IS_OK(regdb_create_subkey("HKLM\\P", "THREE")));
	korvi::test::close_registry();
	auto recs = records();
	EXPECT_EQ(recs["HKLM\\P"], subkey_list({"a", "two", "three", "one"}));
	EXPECT_EQ(recs.count("HKLM\\P\\GONE"), 0u);
}

TEST_F(RegDb, CorruptRecordsStayInside)
{
	// A list must be exact: the count, the terminators and the total length have to agree, or the
	// key is reported as missing. No part of a damaged list is returned.
	const struct {
		std::string list;
		bool exists;
	} lists[] = {
	        {le32(0), true},
	        {"", false},
	        {"\x01\x00", false},
	        {le32(1) + "abc", false},            // no terminator
	        {le32(1) + "a" + '\0' + "x", false}, // bytes left over
	        {le32(3) + "a" + '\0', false},       // fewer names than the count
	        {le32(1) + "a" + '\0', true},
	};
	struct regsubkey_ctr *s = nullptr;
	ASSERT_TRUE(W_ERROR_IS_OK(regsubkey_ctr_init(mem, &s)));
	for (const auto &r : lists) {
		write_raw({{"HKLM\\C", r.list}});
		// A damaged list does not stop the database from opening; the damage shows when the key is
		// read.
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
		EXPECT_EQ(regdb_fetch_keys("HKLM\\C", s) >= 0, r.exists) << r.list.size();
		korvi::test::close_registry();
	}
	// A values record that promises more than it holds keeps what it has.
	std::string one = "a" + std::string(1, '\0') + le32(4) + le32(4) + le32(9);
	// In the second row b claims 100 bytes where 5 follow, so just a is kept. The 300-character
	// name is dropped here, while regval_ctr_addvalue would cut it to 255. The last row has a huge
	// count and no data, so the loop must be bounded by the bytes left and not by the count.
	const struct {
		std::string rec;
		int count;
	} values[] = {
	        {le32(5) + one, 1},
	        {le32(2) + one + "b" + '\0' + le32(3) + le32(100) + "short", 1},
	        {le32(2) + one + "unterminated", 1},
	        {le32(1) + std::string(300, 'n') + '\0' + le32(1) + le32(0), 0},
	        {"\x01", 0},
	        {le32(0xffffffff), 0},
	};
	for (const auto &r : values) {
		// The key needs its own list record, or the fetch would return -1 for a missing key
		// instead of a count.
		write_raw({{"HKLM\\C", le32(0)}, {"KORVI_REGVAL\\HKLM\\C", r.rec}});
		ASSERT_TRUE(W_ERROR_IS_OK(regdb_init()));
		struct regval_ctr *v = nullptr;
		ASSERT_TRUE(W_ERROR_IS_OK(regval_ctr_init(mem, &v)));
		EXPECT_EQ(regdb_fetch_values("HKLM\\C", v), r.count) << r.rec.size();
		korvi::test::close_registry();
	}
}

TEST_F(RegDb, UnpackingUnderAllocationFailures)
{
	std::string rec = le32(3);
	for (const char *n : {"first", "second", "third"}) {
		// Three values of type 3, each with 5 as the size of "bytes", so the record is well formed
		// and a lost value can come only from a failed allocation.
		rec += std::string(n) + '\0' + le32(3) + le32(5) + "bytes";
	}
	korvi::test::run_alloc_failures([&](HPOOL_CTX *m) {
		struct regval_ctr *v = nullptr;
		if (!W_ERROR_IS_OK(regval_ctr_init(m, &v))) {
			return false;
		}
		// The number of values decides the result: a container that holds just some of them after
		// a failed allocation counts as a failure.
		korvi::registry::unpack_values(v, (const uint8_t *)rec.data(), rec.size(), "K");
		bool ok = regval_ctr_numvals(v) == 3;
		struct regsubkey_ctr *s = nullptr;
		std::string list = subkey_list({"x", "y", "z"});
		// The subkey container is allocated on v, so the one hpool_free(v) below is meant to
		// release both.
		ok = ok && W_ERROR_IS_OK(regsubkey_ctr_init(v, &s)) &&
		     W_ERROR_IS_OK(
		             korvi::registry::parse_subkey_list(s, (const uint8_t *)list.data(), list.size(), "K")) &&
		     regsubkey_ctr_numkeys(s) == 3;
		if (!ok) {
			hpool_free(v);
		}
		return ok;
	});
}

} // namespace
