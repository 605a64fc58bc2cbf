// The parameter table against the row list of the fixture, and every
// parameter read through its accessor in both loaders after creation.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

#include <korvi/param.h>

#include "common/temp_dir.h"
#include "param/param_accessor_table.h"
#include "param_fixture.h"

using namespace korvi::param;
using param_test::printed;

namespace {

// One line of the fixture. For a main row, main equals label; for a synonym it names the row whose
// field is shared. A def that starts with "@" or "=" is a code that expected_default resolves.
struct fixture_row {
	int row;
	std::string label, type, cls, main, def, values;
};

std::vector<fixture_row> load_fixture()
{
	// The path is built from the source directory, so the test does not depend on where it is
	// started.
	std::ifstream in(KORVI_SOURCE_DIR "/tests/param/parm_table_fixture.txt");
	std::vector<fixture_row> rows;
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::vector<std::string> f;
		size_t pos = 0;
		// Six cuts take the leading fields and the remainder is kept whole as the seventh. It must
		// not be split, because the value list uses the same bar between its entries, as in
		// "No=0|Yes=1".
		for (int i = 0; i < 6; i++) {
			size_t bar = line.find('|', pos);
			f.push_back(line.substr(pos, bar - pos));
			pos = bar + 1;
		}
		f.push_back(line.substr(pos));
		rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]});
	}
	return rows;
}

// The array is indexed by the enum value, so its order must follow parm_type, and a new type needs
// its name added at the matching place.
const char *type_name(parm_type t)
{
	static const char *n[] = {"P_BOOL",   "P_BOOLREV", "P_CHAR", "P_INTEGER", "P_OCTAL",  "P_LIST",
	                          "P_STRING", "P_USTRING", "P_ENUM", "P_BYTES",   "P_CMDLIST"};
	return n[t];
}

// Writes an enum list in the fixture's notation, for example "No=0|Yes=1". The list ends at an
// entry with a null name, and a null list gives an empty string.
std::string enum_text(const struct enum_list *e)
{
	std::string s;
	for (; e != nullptr && e->name != nullptr; e++) {
		if (!s.empty())
			s += "|";
		s += std::string(e->name) + "=" + std::to_string(e->value);
	}
	return s;
}

// The expected printed default of a row, with run-time values filled in.
std::string expected_default(const fixture_row &r, const struct parm_struct *p)
{
	std::string d = r.def;
	// "@0" and "=N" stand for an enum value, and the printed default is its name. Several names
	// may share a value, so the first match in the list decides; "=2" gives the first name whose
	// value is 2. Such rows must have an enum list.
	if (d == "@0" || (!d.empty() && d[0] == '=')) {
		int v = d == "@0" ? 0 : std::stoi(d.substr(1));
		for (const struct enum_list *e = p->enum_list; e->name != nullptr; e++)
			if (e->value == v)
				return e->name;
		return "";
	}
	// Text without a leading "@" is already the expected output. From here on the rest of the
	// string is a key of the map below.
	if (d.empty() || d[0] != '@')
		return d;
	std::string m = d.substr(1);
	char host[256] = "";
	gethostname(host, sizeof(host));
	std::string h(host);
	// The expected name is the host name up to its first dot, in upper case: "pc1.example.com"
	// gives "PC1". Without a dot, find returns npos and the whole name is kept.
	h = h.substr(0, h.find('.'));
	for (auto &c : h)
		c = (char)toupper((unsigned char)c);
	// The values come from the library's own directory variables, so the test holds for whatever
	// paths were built in. A new "@" row in the fixture needs an entry here.
	std::map<std::string, std::string> v = {
	        {"netbios name", h},
	        {"server string", std::string("Korvi ") + KORVI_VERSION_TEXT},
	        {"dns update command", std::string(dyn_SCRIPTSBINDIR) + "/korvi_dnsupdate"},
	        {"spn update command", std::string(dyn_SCRIPTSBINDIR) + "/korvi_spnupdate"},
	        {"korvi kcc command", std::string(dyn_SCRIPTSBINDIR) + "/korvi_kcc"},
	        {"log file", std::string(dyn_LOGFILEBASE) + "/log.korvi"},
	        {"cache directory", dyn_CACHEDIR},
	        {"lock directory", dyn_LOCKDIR},
	        {"ncalrpc dir", dyn_NCALRPCDIR},
	        {"pid directory", dyn_PIDDIR},
	        {"state directory", dyn_STATEDIR},
	        {"usershare path", std::string(get_dyn_STATEDIR()) + "/usershares"},
	        {"ntp signd socket directory", dyn_NTP_SIGND_SOCKET_DIR},
	        {"private dir", dyn_PRIVATE_DIR},
	        {"smb passwd file", get_dyn_SMB_PASSWD_FILE()},
	        {"nssgated privileged socket directory", dyn_NSSGATED_PRIVILEGED_SOCKET_DIR},
	        {"nssgated socket directory", dyn_NSSGATED_SOCKET_DIR},
	};
	// The key must be checked before the lookup, since operator[] would insert an empty string for
	// a missing one.
	EXPECT_TRUE(v.count(m)) << m;
	return v[m];
}

// Storage for the result of an accessor of whatever type. walk passes its address on with the row,
// so the member that call fills has to fit the row's type.
union any_value {
	bool b;
	int i;
	char c;
	const char *s;
	const char **l;
};

// Calls an accessor of the given shape and keeps its result as the row's type.
any_value call(void *fn, accessor_shape shape, parm_type t, struct loadparm_context *lp_ctx, bool kx3, HPOOL_CTX *mem)
{
	any_value v;
	// Zeroed so that an unexpected shape leaves null or zero behind and not a stray pointer.
	memset(&v, 0, sizeof(v));
	// The shared loader names the default share by its service pointer; the kx3 loader takes the
	// number -1, directly or inside share_params.
	struct loadparm_service *def = kx3 ? nullptr : lpcfg_default_service(lp_ctx);
	struct share_params sp = {-1};
// The table keeps accessors as untyped pointers, so each must be cast back to its exact signature
// before the call; calling through another type is undefined. R is the return type and FIELD the
// member that takes the result.
#define CALL(R, FIELD)                                                                                          \
	switch (shape) {                                                                                        \
	case A_GLOBAL:                                                                                          \
		v.FIELD = kx3 ? ((R(*)())fn)() : ((R(*)(struct loadparm_context *))fn)(lp_ctx);                 \
		break;                                                                                          \
	case A_SHARE:                                                                                           \
		v.FIELD = kx3 ? ((R(*)(int))fn)(-1)                                                             \
		              : ((R(*)(struct loadparm_service *, struct loadparm_service *))fn)(nullptr, def); \
		break;                                                                                          \
	case A_SHARE_PARAMS:                                                                                    \
		v.FIELD = ((R(*)(const struct share_params *))fn)(&sp);                                         \
		break;                                                                                          \
	default:                                                                                                \
		ADD_FAILURE() << "shape";                                                                       \
	}
	switch (t) {
	case P_BOOL:
	case P_BOOLREV:
		CALL(bool, b);
		break;
	case P_CHAR:
		CALL(char, c);
		break;
	case P_INTEGER:
	case P_OCTAL:
	case P_ENUM:
	case P_BYTES:
		CALL(int, i);
		break;
	case P_LIST:
	case P_CMDLIST:
		CALL(const char **, l);
		break;
	case P_STRING:
	case P_USTRING:
		// The copying accessors take a pool as well and return a string allocated on it, so they
		// do not fit the macro. Their results last until walk frees the pool.
		if (shape == A_GLOBAL_COPY)
			v.s = kx3 ? ((char *(*)(HPOOL_CTX *))fn)(mem)
			          : ((char *(*)(struct loadparm_context *, HPOOL_CTX *))fn)(lp_ctx, mem);
		else if (shape == A_SHARE_COPY)
			v.s = kx3 ? ((char *(*)(HPOOL_CTX *, int))fn)(mem, -1)
			          : ((char *(*)(struct loadparm_service *, struct loadparm_service *, HPOOL_CTX *))fn)(
			                    nullptr, def, mem);
		else
			CALL(const char *, s);
		break;
	}
#undef CALL
	return v;
}

// Reads the parameters through one loader's accessors and compares the printed values with the
// fixture. The differences map, keyed by label, overrides the fixture where that loader has a
// default of its own.
void walk(bool kx3, struct loadparm_context *lp_ctx, const std::map<std::string, std::string> &differences)
{
	auto rows = load_fixture();
	HPOOL_CTX *mem = hpool_new(nullptr);
	int checked = 0;
	// The table ends at a negative row number.
	for (const accessor_entry *a = accessor_table; a->row >= 0; a++) {
		void *fn = kx3 ? a->lp : a->lpcfg;
		accessor_shape shape = kx3 ? a->lp_shape : a->lpcfg_shape;
		// A null pointer means that this loader has no accessor for the row.
		if (fn == nullptr)
			continue;
		const struct parm_struct *p = &parm_table[a->row];
		any_value v = call(fn, shape, p->type, lp_ctx, kx3, mem);
		// The fixture vector is indexed by row number, so its lines must stand in table order
		// without gaps.
		std::string want = differences.count(p->label) ? differences.at(p->label)
		                                               : expected_default(rows[(size_t)a->row], p);
		EXPECT_EQ(printed(p, &v), want) << (kx3 ? "kx3 " : "shared ") << p->label;
		checked++;
	}
	// Guards against a pass that checked next to nothing because most entries were null.
	EXPECT_GT(checked, 400);
	hpool_free(mem);
}

} // namespace

TEST(ParamTable, RowsMatchTheFixture)
{
	// The count includes the closing row: 468 parameters at indexes 0 to 467 and the null label at
	// 468.
	EXPECT_EQ(num_parameters(), 469);
	auto rows = load_fixture();
	ASSERT_EQ(rows.size(), 468u);
	EXPECT_EQ(parm_table[468].label, nullptr);
	for (const auto &r : rows) {
		const struct parm_struct *p = &parm_table[r.row];
		ASSERT_NE(p->label, nullptr);
		EXPECT_EQ(r.label, p->label);
		EXPECT_EQ(r.type, type_name(p->type)) << r.label;
		EXPECT_EQ(r.cls, p->p_class == P_GLOBAL ? "global" : "share") << r.label;
		EXPECT_EQ(r.values, enum_text(p->enum_list)) << r.label;
		// A synonym shares its main row's field and class; a main row owns its field alone.
		int main = lpcfg_map_parameter(r.main.c_str());
		// This must stop the test, because an unknown name gives -1 and main is used as an index
		// right after.
		ASSERT_GE(main, 0) << r.main;
		EXPECT_EQ(p->offset, parm_table[main].offset) << r.label;
		EXPECT_EQ(p->p_class, parm_table[main].p_class) << r.label;
		// A row carries the synonym flag exactly when the fixture names another row as its main
		// one.
		EXPECT_EQ((p->flags & FLAG_SYNONYM) != 0, r.main != r.label) << r.label;
		// Compares the row with those of other main rows in the same class. A global and a share
		// row may have equal offsets, so the classes are kept apart.
		for (const auto &o : rows)
			if (o.main != r.main && o.cls == r.cls) {
				EXPECT_NE(parm_table[o.row].offset, p->offset) << r.label << " / " << o.label;
			}
	}
}

TEST(ParamTable, NamesIgnoreCaseAndBlanks)
{
	int row = lpcfg_map_parameter("bind interfaces only");
	EXPECT_EQ(row, 0);
	// Upper case, missing blanks, doubled blanks and a tab must all lead to the same row.
	for (const char *n : {"BindInterfacesOnly", "BIND INTERFACES ONLY", "bind  interfaces\tonly"})
		EXPECT_EQ(lpcfg_map_parameter(n), row) << n;
	EXPECT_EQ(lpcfg_map_parameter("NetbiosName"), lpcfg_map_parameter("netbios name"));
	// A name with a colon has no row in the table and is answered like an unknown one.
	EXPECT_EQ(lpcfg_map_parameter("kdc:option"), -1);
	EXPECT_EQ(lpcfg_map_parameter("no such parameter"), -1);
	// Every label finds its own row, or the first row that reads the same.
	for (int i = 0; parm_table[i].label != nullptr; i++)
		EXPECT_LE(lpcfg_map_parameter(parm_table[i].label), i);
}

TEST(ParamTable, DefaultsThroughTheSharedAccessors)
{
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = loadparm_init(mem);
	ASSERT_NE(lp_ctx, nullptr);
	// No file has been loaded, so the accessors show what loadparm_init set by itself.
	walk(false, lp_ctx, {});
	hpool_free(mem);
}

TEST(ParamTable, EveryRowHoldsItsDefault)
{
	// Rows without an accessor and synonyms too (an inverse synonym prints the opposite).
	HPOOL_CTX *mem = hpool_new(nullptr);
	struct loadparm_context *lp_ctx = loadparm_init(mem);
	ASSERT_NE(lp_ctx, nullptr);
	for (const auto &r : load_fixture()) {
		const struct parm_struct *p = &parm_table[r.row];
		// Reads the field directly by its row, so no accessor is needed; the null service selects
		// the defaults.
		EXPECT_EQ(printed(p, lpcfg_parm_ptr(lp_ctx, nullptr, p)), expected_default(r, p)) << r.label;
		EXPECT_TRUE(lp_ctx->flags[r.row] & FLAG_AT_DEFAULT) << r.label;
	}
	hpool_free(mem);
}

TEST(ParamTable, DefaultsThroughTheKx3Accessors)
{
	korvi::test::temp_dir dir("param");
	std::string conf = dir.write("empty.conf", "");
	// Loading comes before the map is built, because two of its values are read from the loaded
	// state.
	ASSERT_TRUE(lp_load_global(conf.c_str()));
	std::map<std::string, std::string> diff = {
	        // the process's code set, the open-file limit and the krb5 default are the kx3 loader's own
	        {"unix charset", lp_unix_charset()},
	        {"max open files", std::to_string(lp_max_open_files())},
	        {"include system krb5 conf", "Yes"},
	        {"log file", ""},
	        // its default share gets the printer commands of the default printing system (bsd)
	        {"lpq command", "lpq -P'%p'"},
	        {"lprm command", "lprm -P'%p' %j"},
	        {"print command", "lpr -r -P'%p' %s"},
	};
	// The map takes this limit from the accessor itself, so walk could not notice a wrong one; the
	// lower bound is the real check.
	EXPECT_GE(lp_max_open_files(), 16384);
	walk(true, nullptr, diff);
}
