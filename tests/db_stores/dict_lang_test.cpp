// The object dictionary (ownership of what it holds) and the message
// translations (catalogue format, language choice and its check, reload).
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include <gtest/gtest.h>
#include <korvi/hpool_dict.h>
#include <korvi/lang_kvf.h>
#include <korvi/param_kx3.h>

#include "common/alloc_fail.h"
#include "common/temp_dir.h"
#include "db/stores/stores_internal.h"
#include "util/hooks.h"

namespace {

int freed = 0;
int count_free(void *)
{
	freed++;
	return 0;
}

void *object(HPOOL_CTX *ctx)
{
	void *o = hpool_named_const(ctx, 8, "object");
	hpool_set_destructor(o, count_free);
	return o;
}

DATA_BLOB key(const char *s)
{
	return data_blob_const(s, strlen(s));
}

TEST(HpoolDict, OwnsWhatItHolds)
{
	freed = 0;
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct hpool_dict *dict = hpool_dict_init(mem);
	ASSERT_NE(dict, nullptr);

	void *a = object(mem);
	// A successful set takes the object over and nulls the caller's pointer, which is why b's
	// address is saved before b is stored below.
	ASSERT_TRUE(hpool_dict_set(dict, key("k"), &a));
	EXPECT_EQ(a, nullptr);
	void *b = object(mem);
	void *b_addr = b;
	ASSERT_TRUE(hpool_dict_set(dict, key("k"), &b)); // frees the first
	EXPECT_EQ(freed, 1);
	EXPECT_EQ(hpool_dict_fetch(dict, key("k"), nullptr), b_addr);
	EXPECT_EQ(hpool_dict_fetch(dict, key("k"), nullptr), b_addr); // borrowed: still there

	void *c = object(mem);
	ASSERT_TRUE(hpool_dict_set(dict, key("other"), &c));
	// A callback that returns 0 lets the walk go on, and the result is the number of entries, here
	// "k" and "other". A nonzero return makes the result -1, as the next check shows.
	EXPECT_EQ(hpool_dict_traverse(
	                  dict, [](DATA_BLOB, void *v, void *) { return v != nullptr ? 0 : 1; }, nullptr),
	          2);
	EXPECT_EQ(hpool_dict_traverse(
	                  dict, [](DATA_BLOB, void *, void *) { return 1; }, nullptr),
	          -1);

	// A fetch with a context hands the object over.
	HPOOL_CTX *taker = hpool_new(nullptr);
	// The object moves to taker and its entry goes away, so the second fetch finds nothing, while
	// freed stays at 1.
	void *got = hpool_dict_fetch(dict, key("k"), taker);
	EXPECT_EQ(got, b_addr);
	EXPECT_EQ(hpool_parent(got), taker);
	EXPECT_EQ(hpool_dict_fetch(dict, key("k"), taker), nullptr);

	void *none = nullptr;
	ASSERT_TRUE(hpool_dict_set(dict, key("other"), &none)); // removes and frees
	EXPECT_EQ(freed, 2);
	EXPECT_EQ(hpool_dict_fetch(dict, key("other"), nullptr), nullptr);
	EXPECT_EQ(hpool_dict_traverse(
	                  dict, [](DATA_BLOB, void *, void *) { return 0; }, nullptr),
	          0);

	void *d = object(mem);
	ASSERT_TRUE(hpool_dict_set(dict, key("d"), &d));
	// The object from "k" was handed to taker, so it outlives the dictionary and is counted only
	// when taker is freed.
	hpool_free(mem); // the dictionary takes "d" with it
	EXPECT_EQ(freed, 3);
	hpool_free(taker);
	EXPECT_EQ(freed, 4);
}

TEST(HpoolDict, FailedSetsLeaveTheObjectWithItsOwner)
{
	korvi::test::run_alloc_failures([](HPOOL_CTX *mem) {
		struct hpool_dict *dict = hpool_dict_init(mem);
		if (dict == nullptr) {
			return false;
		}
		void *obj = hpool_named_const(mem, 8, "object");
		if (obj == nullptr) {
			hpool_free(dict);
			return false;
		}
		void *orig = obj;
		if (!hpool_dict_set(dict, key("key"), &obj)) {
			EXPECT_EQ(obj, orig);
			EXPECT_EQ(hpool_parent(obj), mem);
			// After a failed set the object still belongs to mem, so it is freed here along with
			// the dictionary to leave nothing behind.
			hpool_free(obj);
			hpool_free(dict);
			return false;
		}
		EXPECT_EQ(obj, nullptr);
		return true;
	});
}

class LangTest : public ::testing::Test {
protected:
	korvi::test::temp_dir dir{"lang"};
	std::string catalogue;
	void SetUp() override
	{
		std::string conf = dir.write("smb.conf", "[global]\n lock directory = " + dir.file("lock") + "\n");
		ASSERT_TRUE(lp_load_global(conf.c_str()));
		mkdir(dir.file("data").c_str(), 0755);
		// The data directory is fixed at build time: the test points the
		// library's getter at its own directory instead.
		data_dir = dir.file("data");
		old_getter = korvi::hooks::get_dyn_CODEPAGEDIR.get();
		// A plain function pointer cannot carry a capture, so the path sits in a static member,
		// set before the getter is installed.
		korvi::hooks::get_dyn_CODEPAGEDIR.install([]() -> const char * { return data_dir.c_str(); });
		// The doubled backslashes put a literal \n and \" in the file, which the loader has to
		// turn into a newline and a quote. The orphan msgstr follows a finished pair and must not
		// replace that pair's translation.
		catalogue = dir.write("data/xx.msg", "# a catalogue\n"
		                                     "msgid \"Hello\"\n"
		                                     "msgstr \"Bonjour\"\n"
		                                     "msgid \"Same\"\n"
		                                     "msgstr \"\"\n"
		                                     "msgid \"Two\\nlines\"\n"
		                                     "msgstr \"Deux\\nlignes\"\n"
		                                     "msgstr \"orphan\"\n"
		                                     "msgid \"Say \\\"hi\\\" now\"\n"
		                                     "msgstr \"Dis salut\"\n");
		// Clears the variables so that neither the caller's environment nor an earlier test picks
		// the language.
		for (const char *v : {"LANGUAGE", "LC_ALL", "LC_LANG", "LANG"}) {
			unsetenv(v);
		}
		korvi::stores::lang_kvf_reset();
	}
	void TearDown() override
	{
		korvi::stores::lang_kvf_reset();
		korvi::hooks::get_dyn_CODEPAGEDIR.install(old_getter);
	}
	static inline std::string data_dir;
	const char *(*old_getter)(void) = nullptr;

	// The message is copied before it is given back, and a null becomes visible text because a
	// std::string cannot be built from a null pointer.
	static std::string tr(const char *text)
	{
		const char *m = lang_msg(text);
		std::string r = m ? m : "<null>";
		lang_msg_free(m);
		return r;
	}
};

TEST_F(LangTest, CatalogueEntries)
{
	// LC_ALL outranks LANG, so xx is chosen. No init call comes first: the first lookup loads the
	// catalogue.
	setenv("LC_ALL", "xx", 1);
	setenv("LANG", "yy", 1);
	EXPECT_EQ(tr("Hello"), "Bonjour");
	EXPECT_STREQ(lang_kvf_current(), "xx");
	// An empty msgstr counts as no translation, so "Same" comes back as itself, like a text with
	// no entry.
	struct {
		const char *text, *want;
	} cases[] = {
	        {"Same", "Same"},
	        {"Two\nlines", "Deux\nlignes"},
	        {"Say \"hi\" now", "Dis salut"},
	        {"not in the catalogue", "not in the catalogue"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tr(c.text), c.want) << c.text;
	}
	struct stat st;
	EXPECT_EQ(stat(dir.file("lock/lang_xx.kvf").c_str(), &st), 0);
}

TEST_F(LangTest, ReloadWhenTheCatalogueIsNewer)
{
	ASSERT_TRUE(lang_kvf_init("xx"));
	EXPECT_EQ(tr("Hello"), "Bonjour");
	dir.write("data/xx.msg", "msgid \"Hello\"\nmsgstr \"Salut\"\n");
	// Same second as the load: not newer, the old file answers.
	korvi::stores::lang_kvf_reset();
	// The catalogue already says "Salut", yet with a time 100 seconds back the database built
	// earlier still answers "Bonjour".
	struct utimbuf old_times = {time(nullptr) - 100, time(nullptr) - 100};
	ASSERT_EQ(utime(catalogue.c_str(), &old_times), 0);
	ASSERT_TRUE(lang_kvf_init("xx"));
	EXPECT_EQ(tr("Hello"), "Bonjour");
	korvi::stores::lang_kvf_reset();
	// A time 100 seconds ahead makes the catalogue newer than the database, so its new text is
	// loaded.
	struct utimbuf new_times = {time(nullptr) + 100, time(nullptr) + 100};
	ASSERT_EQ(utime(catalogue.c_str(), &new_times), 0);
	ASSERT_TRUE(lang_kvf_init("xx"));
	EXPECT_EQ(tr("Hello"), "Salut");
	EXPECT_EQ(tr("Same"), "Same");
}

TEST_F(LangTest, OnlyPlainLanguageNamesReachTheFiles)
{
	// A catalogue outside the data directory that a crafted name would reach.
	dir.write("evil.msg", "msgid \"Hello\"\nmsgstr \"pwned\"\n");
	// From the data directory, "../evil" plus ".msg" is the file written above, so "pwned" would
	// show that the name was used as a path.
	for (const char *name : {"../evil", "..", ".", "a/b", "x y", ""}) {
		korvi::stores::lang_kvf_reset();
		setenv("LANGUAGE", name, 1);
		const char *m = lang_msg("Hello");
		EXPECT_STREQ(m, "Hello") << name;
		lang_msg_free(m);
		EXPECT_EQ(lang_kvf_current(), nullptr) << name;
	}
	korvi::stores::lang_kvf_reset();
	// The other language variables are unset, so init with a null name has only this one to go by.
	setenv("LANGUAGE", "de_DE.UTF-8@euro", 1);
	EXPECT_FALSE(lang_kvf_init(nullptr)); // a valid name without a catalogue
	const char *m = lang_msg("Hello");
	EXPECT_STREQ(m, "Hello");
	lang_msg_free(m);
	unsetenv("LANGUAGE");
}

} // namespace
