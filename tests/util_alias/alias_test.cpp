// Functions that grow or replace a destination from a source, given a
// source taken from that same destination. Each row makes the alias and
// states what the call gives when the source is read as it was before the
// call, which is what a copy of it would give. A fault that read freed
// memory shows under AddressSanitizer; a wrong text shows in every build.
// The rows run once more with each allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <korvi/asn1.h>
#include <korvi/data_blob.h>
#include <korvi/hpool.h>
#include <korvi/util_string.h>
#include <korvi/util_strlist.h>

#include "common/alloc_fail.h"

#ifdef KORVI_ALIAS_platform
#include <korvi/cbuf.h>
#include <korvi/platform_general.h>
#include <korvi/platform_smb1.h>
#include <korvi/platform_string.h>
#endif
#ifdef KORVI_ALIAS_param
#include <korvi/param.h>
#include <korvi/param_kx3.h>
#endif
#ifdef KORVI_ALIAS_security
#include <korvi/security.h>
#endif
#ifdef KORVI_ALIAS_ndr
#include <korvi/ndr.h>
#endif
#ifdef KORVI_ALIAS_registry
#include <korvi/registry.h>
#endif
#ifdef KORVI_ALIAS_auth
#include <korvi/gensec.h>
#include <korvi/tsocket.h>
#endif
#ifdef KORVI_ALIAS_smbc
#include <korvi/smbc.h>
#endif
#ifdef KORVI_ALIAS_libsmb
#include <korvi/libsmb.h>
#endif
#ifdef KORVI_ALIAS_db
#include <korvi/kvf.h>
#endif
#ifdef KORVI_ALIAS_dns
#include <korvi/dns_client.h>
#endif
#ifdef KORVI_ALIAS_vrx
#include <korvi/vrx.h>
#include <korvi/vrx_map.h>
#include <korvi/vrx_product.h>
#endif
#ifdef KORVI_ALIAS_dsdb
#include <korvi/dsdb.h>
#endif

namespace {

// One row of the table, filled in by position: name, alias, run, want, then the two flags, which a
// row may leave out to get true and false. A new member therefore belongs at the end with a
// default, or the rows' values would land in the wrong members.
struct alias_row {
	// Both suites hand this to gtest as the parameter's name, so it must be unique within the
	// table and hold only letters, digits and underscores.
	const char *name;                            // the test's name
	const char *alias;                           // how the source is taken from the destination
	// A run reports an expected failure as exactly "failed", the one text besides want that the
	// allocation-failure suite accepts. What it allocates outside the given context it must
	// release itself, on its failing paths as well.
	std::function<std::string(HPOOL_CTX *)> run; // the call under a context; its result as text
	const char *want;
	// The run reports a failed allocation (a result other than want) and
	// keeps everything it made under its context; false for the rows over
	// process-wide state that a failing run would change for the next.
	bool alloc_fail = true;
	// A failed allocation may also be met by a fallback that needs none
	// (the case-insensitive comparison of names).
	bool fallback = false;
};

// A step that failed (out of memory in the allocation-failure runs).
#define NEED(cond)                                                                                                     \
	do {                                                                                                           \
		if (!(cond))                                                                                           \
			return std::string("failed");                                                                  \
	} while (0)

// gtest finds this operator when it prints a parameter; without it, a failing row would be shown
// as a dump of the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const alias_row &r)
{
	return os << r.name << " (" << r.alias << ")";
}

// The length is passed because blob bytes carry no NUL of their own; building the string from the
// pointer alone could read past their end.
std::string text(const void *p, size_t n)
{
	return std::string((const char *)p, n);
}

// Joins a NULL-terminated list with commas, so that one comparison covers the items, their order
// and their number: {"a", "b", NULL} gives "a,b". A null list and an empty one both give an empty
// string.
std::string joined(const char *const *list)
{
	std::string s;
	for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
		s += (i != 0 ? "," : "") + std::string(list[i]);
	return s;
}

// n bytes counting up from 0, so that a copy from the wrong place shows.
std::vector<uint8_t> counting(size_t n)
{
	// The values run 1, 8, 15 and so on, cut to 8 bits: index 36 gives 253 and index 37 gives 260
	// - 256 = 4. As 7 is odd, no value comes twice within 256 bytes, so neighbouring positions
	// stay distinguishable.
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(i * 7 + 1);
	return v;
}

// "n bytes, twice": the buffer holds the n counting bytes twice over.
[[maybe_unused]] std::string doubled(const uint8_t *p, size_t len, size_t n)
{
	// The length is compared first, so memcmp is reached only when len covers both halves. A
	// result of the wrong size is reported by its length and its bytes are not read.
	std::vector<uint8_t> c = counting(n);
	if (len == 2 * n && memcmp(p, c.data(), n) == 0 && memcmp(p + n, c.data(), n) == 0)
		return std::to_string(n) + " bytes, twice";
	return "wrong: " + std::to_string(len) + " bytes";
}

// 26 letters, the count the buffer rows check when they store it. Appending it once more to a new
// buffer passes the 31 characters that fit there, so those rows make the buffer grow while it is
// being read.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
// One byte short of a new buffer's storage with its NUL: the next
// character grows it.
constexpr char kFull[] = "abcdefghijklmnopqrstuvwxyz01234";

#ifdef KORVI_ALIAS_param
// A command-line setting given the value the setting holds now, then a
// load, which applies every command-line setting again from the copy kept
// of it.
alias_row cmdline_row(const char *name, const char *param, const char *(*get)(void), const char *value)
{
	// Builds a row for a process-wide setting, hence the unused context and the false for
	// alloc_fail. The lambda keeps the pointers it is given, not copies of the text, so name,
	// param and value must live as long as the table does; the callers pass literals.
	return {name, "the value held now",
	        [param, get, value](HPOOL_CTX *) {
		        // The && fixes the order: get() runs after the first set has succeeded, so the
		        // second set is handed the pointer to the value it is about to replace.
		        NEED(lp_set_cmdline(param, value) && lp_set_cmdline(param, get()));
		        // /dev/null holds no settings, so the value read after the load does not come from
		        // a file. Had the second set kept a copy of overwritten text, it would show here
		        // and not before.
		        NEED(lp_load_client("/dev/null"));
		        return std::string(get());
	        },
	        value, false};
}

// A parameter set, then set again from a piece of what it holds (held
// gives that piece, and shows the setting), through the setter a
// configuration file goes through.
alias_row reset_row(const char *name, const char *alias, const char *param, const char *value,
                    const char *(*held)(struct loadparm_context *), const char *want)
{
	// Here want can differ from value: for a list, held gives the first item, so "lo eth9" is set
	// first, then "lo" alone, and the row expects "lo".
	return {name, alias,
	        [param, value, held](HPOOL_CTX *mem) {
		        // Each run has a parameter context of its own under mem, so these rows share no
		        // settings with each other or with the command-line rows.
		        struct loadparm_context *lp = loadparm_init(mem);
		        NEED(lp != nullptr && lpcfg_do_global_parameter(lp, param, value));
		        // held(lp) is evaluated before the setter starts, so the setter receives a pointer
		        // into the very setting it replaces. The next line calls held again, because the
		        // earlier pointer may no longer be valid.
		        NEED(lpcfg_do_global_parameter(lp, param, held(lp)));
		        return std::string(held(lp));
	        },
	        // a setter whose copy fails keeps going with the value unset
	        // and reports success: the failing runs would say nothing here
	        want, false};
}

// Finds a setting by name and reads its text. The parameter lookup gives the address of the slot
// in lp, so one dereference gives the string pointer. It fits only settings stored as a string; a
// list needs held_item.
const char *held_string(struct loadparm_context *lp, const char *param)
{
	return *(char **)lpcfg_parm_ptr(lp, nullptr, lpcfg_parm_struct(lp, param));
}

// The same lookup for a setting stored as a list, where the slot holds an array of strings ended
// by NULL. A missing or empty list gives "(none)", since a std::string must not be built from a
// null pointer.
const char *held_item(struct loadparm_context *lp, const char *param)
{
	const char **list = *(const char ***)lpcfg_parm_ptr(lp, nullptr, lpcfg_parm_struct(lp, param));
	return list != nullptr && list[0] != nullptr ? list[0] : "(none)";
}
#endif

#ifdef KORVI_ALIAS_smbc
// A context's string setter given what its getter hands out; the rows run
// over a context of their own, not under the table's.
alias_row smbc_setter_row(const char *name, const char *alias, void (*set)(SMBCCTX *, const char *),
                          char *(*get)(SMBCCTX *), const char *value)
{
	// The setter and getter come as plain function pointers, so one body serves several settings.
	// The value is expected back unchanged, which is why it is also the row's want.
	return {name, alias,
	        [set, get, value](HPOOL_CTX *) {
		        // This context does not hang under the table's, so freeing mem would not release
		        // it. The body has no NEED after this point, as an early return would skip the
		        // free below.
		        SMBCCTX *c = smbc_new_context();
		        set(c, value);
		        set(c, get(c));
		        // The text is copied out before the context is freed, because the getter's pointer
		        // may lead into the context.
		        std::string out = get(c) != nullptr ? get(c) : "(null)";
		        smbc_free_context(c, 1);
		        return out;
	        },
	        value, false};
}
#endif

// The table is built on the first call and then shared by both suites. Being local to the
// function, it is ready for whichever caller comes first, whatever the order in which the file's
// other statics are set up.
const std::vector<alias_row> &rows()
{
	static const std::vector<alias_row> table = {
	        // ---- blobs and byte buffers
	        {"data_blob_append", "the blob's own bytes",
	         [](HPOOL_CTX *mem) {
		         DATA_BLOB b = data_blob_hpool(mem, "abc", 3);
		         // b.length is passed by value, so the call is told 3 bytes even while it raises
		         // the length in b to 6. The data pointer has no such protection: it still names
		         // the old block if the append moves it.
		         NEED(b.data != nullptr && data_blob_append(mem, &b, b.data, b.length));
		         return text(b.data, b.length);
	         },
	         "abcabc"},
	        {"data_blob_append_tail", "the last two bytes of the blob",
	         [](HPOOL_CTX *mem) {
		         DATA_BLOB b = data_blob_hpool(mem, "abc", 3);
		         // The source starts one byte inside the block, so a call that follows a move must
		         // carry the offset over as well: "abc" plus its bytes 1 and 2 gives "abcbc".
		         NEED(b.data != nullptr && data_blob_append(mem, &b, b.data + 1, 2));
		         return text(b.data, b.length);
	         },
	         "abcbc"},
	        {"asn1_write", "the buffer's written bytes",
	         [](HPOOL_CTX *mem) {
		         struct asn1_data *a = asn1_init(mem);
		         // a->data is read after the first write has succeeded, thanks to the order of &&.
		         // The write position goes from 3 to 6, and the return below uses it as the length
		         // of the result.
		         NEED(a != nullptr && asn1_write(a, "tag", 3) && asn1_write(a, a->data, 3));
		         return text(a->data, (size_t)a->ofs);
	         },
	         "tagtag"},
	        {"strv_append", "the vector itself",
	         [](HPOOL_CTX *mem) {
		         char *v = nullptr;
		         // The vector is one block of NUL-terminated strings. The last call gets it twice,
		         // as the address of v, which it may change, and as the value of v, which stays at
		         // the old block.
		         NEED(strv_add(mem, &v, "one") == 0 && strv_add(mem, &v, "two") == 0 &&
		              strv_append(mem, &v, v) == 0);
		         std::string s;
		         // strv_next starts at the first entry when given nullptr and returns nullptr
		         // after the last. The semicolon after each entry makes an empty or merged entry
		         // visible in the result.
		         for (char *e = strv_next(v, nullptr); e != nullptr; e = strv_next(v, e))
			         s += std::string(e) + ";";
		         return s;
	         },
	         "one;two;one;two;"},
	        // ---- allocator strings
	        {"hpool_strdup_append", "the string itself",
	         [](HPOOL_CTX *mem) {
		         char *s = hpool_strdup(mem, kAlphabet);
		         // The returned pointer replaces s, since growing may move the string. If the call
		         // returns null, the assignment loses the old pointer, but that string still
		         // belongs to mem and is released with it.
		         NEED(s != nullptr && (s = hpool_strdup_append(s, s)) != nullptr);
		         return std::string(s);
	         },
	         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"},
	        {"hpool_strndup_append_buffer", "the string's first three characters",
	         [](HPOOL_CTX *mem) {
		         char *s = hpool_strdup(mem, kAlphabet);
		         // The limit of 3 takes "abc" from the front of the string being grown, so the
		         // result has 26 + 3 = 29 characters.
		         NEED(s != nullptr && (s = hpool_strndup_append_buffer(s, s, 3)) != nullptr);
		         return std::string(s);
	         },
	         "abcdefghijklmnopqrstuvwxyzabc"},
	        {"hpool_asprintf_append", "the string as two arguments",
	         [](HPOOL_CTX *mem) {
		         char *s = hpool_strdup(mem, kAlphabet);
		         // Both arguments are the destination itself, so both must be formatted from the
		         // 26 letters it held at the start: 26 + 1 + 26 + 1 + 26 = 80 characters. Text
		         // already appended must not turn up in the second one.
		         NEED(s != nullptr && (s = hpool_asprintf_append(s, "-%s-%s", s, s)) != nullptr);
		         return std::string(s);
	         },
	         "abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz"},
	        {"hpool_asprintf_append_long", "the string, formatted past the short path",
	         [](HPOOL_CTX *mem) {
		         std::string base(300, 'q');
		         char *s = hpool_strdup(mem, base.c_str());
		         NEED(s != nullptr && (s = hpool_asprintf_append_buffer(s, "%s", s)) != nullptr);
		         // The comparison is made here and only its verdict returned, so a mismatch prints
		         // "wrong" in place of 600 letters.
		         return std::string(std::string(s) == base + base ? "600 q" : "wrong");
	         },
	         "600 q"},
	        // ---- in-place substitution
#ifdef KORVI_ALIAS_platform
	        {"fstring_sub", "the insert is the string",
	         [](HPOOL_CTX *) {
		         fstring f = "aXb";
		         // The X of "aXb" is replaced by the whole old string: a, then aXb, then b. The X
		         // that arrives with the insert must not be replaced again, or the substitution
		         // would feed on itself.
		         fstring_sub(f, "X", f);
		         NEED(strcmp(f, "aXb") != 0); // left as it was: out of memory
		         return std::string(f);
	         },
	         "aaXbb"},
#endif
	        {"all_string_sub", "the pattern is the string's tail",
	         [](HPOOL_CTX *) {
		         char s[64] = "abcbc";
		         // The pattern "bc" lies in the text being rewritten. Replacing the first match
		         // turns "abcbc" into "a[-]bc", and s + 3 then points at "]bc". A call that read
		         // its pattern again at that point would miss the second match.
		         all_string_sub(s, s + 3, "[-]", sizeof(s));
		         NEED(strcmp(s, "abcbc") != 0); // left as it was: out of memory
		         return std::string(s);
	         },
	         "a[-][-]"},
	        // ---- string lists
	        {"str_list_append", "the list itself",
	         [](HPOOL_CTX *mem) {
		         const char **l = (const char **)str_list_make(mem, "a b", " ");
		         // The source ends at its NULL entry, and appending overwrites that entry. A loop
		         // that looked for the end while writing would chase its own output, so the count
		         // of 2 has to be settled first.
		         NEED(l != nullptr && (l = str_list_append(l, l)) != nullptr);
		         return joined(l);
	         },
	         "a,b,a,b"},
	        {"str_list_append_const", "the list itself",
	         [](HPOOL_CTX *mem) {
		         const char **l = (const char **)str_list_make(mem, "a b", " ");
		         // The same trap as in the row above, through the variant that takes constant
		         // strings. joined compares text only, so this row does not tell whether the
		         // strings were copied or shared.
		         NEED(l != nullptr && (l = str_list_append_const(l, l)) != nullptr);
		         return joined(l);
	         },
	         "a,b,a,b"},
	        {"str_list_add", "one of the list's strings",
	         [](HPOOL_CTX *mem) {
		         const char **l = (const char **)str_list_make(mem, "a b", " ");
		         // The source here is a string the list refers to and not the array of pointers.
		         // l[1] is read before the call, so a move of the array does not change which
		         // string is added.
		         NEED(l != nullptr && (l = str_list_add(l, l[1])) != nullptr);
		         return joined(l);
	         },
	         "a,b,b"},
#ifdef KORVI_ALIAS_platform
	        // ---- character buffers and their parser
	        {"cbuf_puts", "the buffer's own text",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         // A length of (size_t)-1 means up to the NUL, as the count of 26 shows. The check
		         // also makes sure the buffer holds the full alphabet before it is used as a
		         // source.
		         NEED(b != nullptr && cbuf_puts(b, kAlphabet, (size_t)-1) == 26);
		         int n = cbuf_puts(b, cbuf_gets(b, 0), (size_t)-1);
		         NEED(n >= 0);
		         // The buffer is asked for its text again, since a pointer taken before the append
		         // may lead to the storage it had before growing.
		         return std::to_string(n) + " " + cbuf_gets(b, 0);
	         },
	         "26 abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"},
	        {"cbuf_puts_from_the_middle", "text from the middle of the buffer, which grows",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, kAlphabet, (size_t)-1) == 26);
		         // Position 20 is the "u", so six characters "uvwxyz" bring the text from 26 to
		         // 32, one more than a new buffer can hold. The source is then a pointer into the
		         // middle of storage that gets replaced.
		         NEED(cbuf_puts(b, cbuf_gets(b, 20), 6) == 6);
		         // Now the text from 20 to the end is 12 characters long, for a total of 44. Its
		         // length has to be known before writing, since the first appended character takes
		         // the place of the NUL that ends it.
		         NEED(cbuf_puts(b, cbuf_gets(b, 20), (size_t)-1) == 12);
		         return std::string(cbuf_gets(b, 0));
	         },
	         "abcdefghijklmnopqrstuvwxyzuvwxyzuvwxyzuvwxyz"},
	        {"cbuf_printf", "the buffer's own text as the argument",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, kAlphabet, (size_t)-1) == 26);
		         int n = cbuf_printf(b, "%s", cbuf_gets(b, 0));
		         NEED(n >= 0);
		         return std::to_string(n) + " " + cbuf_gets(b, 0);
	         },
	         "26 abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"},
	        {"cbuf_printf_in_place", "the buffer's own text after a prefix, with room to spare",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "ab", 2) == 2);
		         // "ab" and "<ab>" make 6 characters, so nothing needs to grow and the danger is
		         // overlap. The '<' lands on the NUL that ends the argument; formatting straight
		         // into the buffer would then no longer find the end of "ab".
		         int n = cbuf_printf(b, "<%s>", cbuf_gets(b, 0));
		         NEED(n >= 0);
		         return std::to_string(n) + " " + cbuf_gets(b, 0);
	         },
	         "4 ab<ab>"},
	        {"cbuf_printf_long", "the buffer's own text, formatted past the short path",
	         [](HPOOL_CTX *mem) {
		         std::string base(300, 'q');
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, base.c_str(), (size_t)-1) == 300);
		         // Both arguments are the 300 characters held now, so 600 are appended and the
		         // total is 900. The returned count covers the appended part alone.
		         int n = cbuf_printf(b, "%s%s", cbuf_gets(b, 0), cbuf_gets(b, 0));
		         NEED(n >= 0);
		         return std::to_string(n) + (cbuf_gets(b, 0) == base + base + base ? " 900 q" : " wrong");
	         },
	         "600 900 q"},
	        {"cbuf_print_quoted_string", "the buffer's own text",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "say \"hi\" to the whole wide world", (size_t)-1) == 32);
		         // The appended form has 32 characters, a backslash before each of the two inner
		         // quotes and the two outer quotes: 36. The escapes make it longer than its
		         // source, so the source's length does not give the room needed.
		         int n = cbuf_print_quoted_string(b, cbuf_gets(b, 0));
		         NEED(n >= 0);
		         return std::to_string(n) + " " + cbuf_gets(b, 0);
	         },
	         "36 say \"hi\" to the whole wide world\"say \\\"hi\\\" to the whole wide world\""},
	        {"cbuf_print_quoted", "the buffer's own bytes",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "tab\there and a longer tail", (size_t)-1) == 26);
		         // The tab becomes the three characters \09, so the 26 bytes turn into 28, and the
		         // quotes around them make 30.
		         int n = cbuf_print_quoted(b, cbuf_gets(b, 0), 26);
		         NEED(n >= 0);
		         return std::to_string(n) + " " + cbuf_gets(b, 0);
	         },
	         "30 tab\there and a longer tail\"tab\\09here and a longer tail\""},
	        {"srprs_line", "the buffer's own text as the line",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, kAlphabet, (size_t)-1) == 26);
		         // The parser reads through p and appends to b, and here p points into b. When the
		         // buffer moves, p has to be carried to the same offset in the new storage, or
		         // both the reading and the position handed back would be wrong.
		         const char *p = cbuf_gets(b, 0);
		         const char *before = p;
		         srprs_line(&p, b);
		         NEED(p != before); // nothing appended: out of memory
		         // p now stands after the line, at the appended copy
		         return std::string(cbuf_gets(b, 0)) + " " + p;
	         },
	         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz"},
	        {"srprs_quoted_string", "an unterminated quote of the buffer's own text, continued",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "\"abc", (size_t)-1) == 4);
		         const char *p = cbuf_gets(b, 0);
		         bool cont = false;
		         // The quote is opened and never closed, so cont comes back true. The contents
		         // "abc" are appended behind the original text, and p, standing after the fourth
		         // character, now sees that copy.
		         NEED(srprs_quoted_string(&p, b, &cont));
		         return std::string(cont ? "cont " : "stop ") + cbuf_gets(b, 0) + "|" + p;
	         },
	         "cont \"abcabc|abc"},
	        {"srprs_quoted", "a quote of the buffer's own text",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "\"the quick brown fox jumps over\\41\" rest", (size_t)-1) == 40);
		         const char *p = cbuf_gets(b, 0);
		         // The 30 characters between the quotes and \41, decoded as the hexadecimal code
		         // of 'A', give 31 appended characters. p stops after the closing quote, so what
		         // remains is " rest" followed by the appended text.
		         NEED(srprs_quoted(&p, b));
		         return std::string(cbuf_gets(b, 0)) + "|" + p;
	         },
	         "\"the quick brown fox jumps over\\41\" restthe quick brown fox jumps overA| restthe quick brown fox "
	         "jumps overA"},
	        {"srprs_charsetinv", "the buffer's own text, one character at the growth point",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, kFull, (size_t)-1) == 31);
		         const char *p = cbuf_gets(b, 0);
		         // The 'a' at the front is appended as the 32nd character, which makes the full
		         // buffer grow. p must then stand at offset 1 of the new storage, so the remainder
		         // starts at "b" and ends with the new "a".
		         NEED(srprs_charsetinv(&p, "", b));
		         return std::string(cbuf_gets(b, 0)) + "|" + p;
	         },
	         "abcdefghijklmnopqrstuvwxyz01234a|bcdefghijklmnopqrstuvwxyz01234a"},
	        {"srprs_charset", "the buffer's own text, one character at the growth point",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, kFull, (size_t)-1) == 31);
		         const char *p = cbuf_gets(b, 0);
		         // One character matches and is copied, with the same growth and the same move of
		         // p as in the row above.
		         NEED(srprs_charset(&p, "a", b));
		         return std::string(cbuf_gets(b, 0)) + "|" + p;
	         },
	         "abcdefghijklmnopqrstuvwxyz01234a|bcdefghijklmnopqrstuvwxyz01234a"},
	        {"srprs_nl", "the buffer's own line end at the growth point",
	         [](HPOOL_CTX *mem) {
		         cbuf *b = cbuf_new(mem);
		         NEED(b != nullptr && cbuf_puts(b, "\r\nabcdefghijklmnopqrstuvwxyz012", (size_t)-1) == 31);
		         const char *p = cbuf_gets(b, 0);
		         // The text is "\r\n" plus 29 characters, 31 in all, so appending the
		         // two-character line end forces growth. The returned text starts at p, which
		         // shows both that the line end was passed and that its copy sits at the end.
		         NEED(srprs_nl(&p, b));
		         return std::string(p);
	         },
	         "abcdefghijklmnopqrstuvwxyz012\r\n"},
	        // ---- platform strings and arrays
	        {"realloc_string_sub", "the pattern is the string",
	         [](HPOOL_CTX *) {
		         // The string is made without a parent, so mem does not release it and the run has
		         // to free it itself.
		         char *s = hpool_strdup(nullptr, "ab");
		         NEED(s != nullptr);
		         char *r = realloc_string_sub(s, s, "a longer insert");
		         std::string out = r != nullptr ? r : "failed";
		         // One block is left to free either way: the result when the call succeeded, since
		         // it takes the place of s, or s itself when it returned null.
		         hpool_free(r != nullptr ? r : s);
		         return out;
	         },
	         "a longer insert"},
	        {"str_list_substitute", "the pattern is the list's first string",
	         [](HPOOL_CTX *mem) {
		         char **l = str_list_make(mem, "ab cab", " ");
		         // The pattern "ab" belongs to the first string, which is itself replaced. It is
		         // still needed for the second one, where "cab" becomes "c" plus the insert, so
		         // the old text must outlast the first replacement.
		         NEED(l != nullptr && str_list_substitute(l, l[0], "a longer insert"));
		         return joined(l);
	         },
	         "a longer insert,ca longer insert"},
	        {"sprintf_append", "the string as the argument",
	         [](HPOOL_CTX *mem) {
		         char *s = nullptr;
		         ssize_t len = 0;
		         size_t size = 0;
		         sprintf_append(mem, &s, &len, &size, "%s", "0123456789abcdefghijklmnopqrstuvwxyz");
		         // Each round appends the string to itself: 36 characters become 72, 144 and 288.
		         // A negative len marks a failure and stops the loop, so s is not used as an
		         // argument after that.
		         for (int i = 0; i < 3 && len >= 0; i++)
			         sprintf_append(mem, &s, &len, &size, "%s", s);
		         NEED(len >= 0);
		         return std::to_string(len) + " " + std::string(s, 8);
	         },
	         "288 01234567"},
	        {"add_to_large_array", "an element of the full array",
	         [](HPOOL_CTX *mem) {
		         int *arr = nullptr;
		         uint32_t num = 0;
		         ssize_t size = 0;
		         // Results are not checked inside the loop; a failed add shows afterwards as a
		         // count other than 128. Each element equals its index, so the value read later
		         // tells which element was copied.
		         for (int i = 0; i < 128; i++)
			         add_to_large_array(mem, sizeof(int), &i, &arr, &num, &size);
		         NEED(num == 128);
		         // The element's address lies in the array the call may have to move to make room
		         // for the 129th. Its value 5 has to reach the new last slot, index 128.
		         add_to_large_array(mem, sizeof(int), &arr[5], &arr, &num, &size);
		         NEED(num == 129);
		         return std::to_string(arr[128]);
	         },
	         "5"},
	        {"message_push_blob", "the message's own data bytes",
	         [](HPOOL_CTX *) {
		         // 4 bytes of length prefix, 32 of SMB header, 3 for the word count and the byte
		         // count, and 4 of data make 43. The byte count is thus at offsets 37 and 38 and
		         // the data starts at 39.
		         std::vector<uint8_t> frame(4 + 32 + 3 + 4, 0);
		         memcpy(&frame[4], "\xffSMB", 4);
		         memcpy(&frame[39], "ping", 4);
		         set_message_bcc((char *)frame.data(), 4);
		         auto *m = (uint8_t *)hpool_memdup(nullptr, frame.data(), frame.size());
		         NEED(m != nullptr);
		         // A blob that only points into the message; it owns nothing and is not freed. Its
		         // pointer is stale once the push has moved the message.
		         DATA_BLOB own = {m + 39, 4};
		         ssize_t n = message_push_blob(&m, own);
		         // The data runs from offset 39 to the end of the block, 47 - 39 = 8 bytes. The
		         // byte count is read low byte first, so the row checks that the header was
		         // updated along with the data.
		         std::string out = n != 4 ? "failed"
		                                  : text(m + 39, hpool_get_size(m) - 39) + " bcc " +
		                                            std::to_string(m[37] | m[38] << 8);
		         // m is passed by address, so after the call it names the current block, and this
		         // one free serves the good and the failed path.
		         hpool_free(m);
		         return out;
	         },
	         "pingping bcc 8"},
#endif
#ifdef KORVI_ALIAS_param
	        cmdline_row("lp_set_cmdline_workgroup", "workgroup", lp_workgroup, "ALPHA"),
	        cmdline_row("lp_set_cmdline_netbios_name", "netbios name", lp_netbios_name, "HOSTA"),
	        reset_row("lpcfg_do_global_parameter_log_level", "the level held now", "log level", "3",
	                  [](struct loadparm_context *lp) { return held_string(lp, "log level"); }, "3"),
	        reset_row("lpcfg_do_global_parameter_cmdlist", "the first item of the list", "interfaces", "lo eth9",
	                  [](struct loadparm_context *lp) { return held_item(lp, "interfaces"); }, "lo"),
	        reset_row("lpcfg_do_global_parameter_netbios_aliases", "the first item of the list", "netbios aliases",
	                  "ONE TWO", [](struct loadparm_context *lp) { return held_item(lp, "netbios aliases"); },
	                  "ONE"),
	        {"lpcfg_string_set", "the value held now",
	         [](HPOOL_CTX *mem) {
		         char *s = nullptr;
		         NEED(lpcfg_string_set(mem, &s, "value"));
		         // The slot to replace and the new value are the same string, so the old one may
		         // be released only after the new copy exists.
		         NEED(lpcfg_string_set(mem, &s, s));
		         return std::string(s);
	         },
	         "value"},
	        {"set_local_machine_name", "the name held now",
	         [](HPOOL_CTX *) {
		         // The name belongs to the process and not to the context. The && makes sure the
		         // getter is asked after the first name has been set.
		         bool ok = set_local_machine_name("alpha", false) &&
		                   set_local_machine_name(get_local_machine_name(), false);
		         std::string out = ok ? get_local_machine_name() : "failed";
		         // Clears the name on the failed path too, so that each run, including the
		         // repeated failing ones, starts from the same state. The text was copied to out
		         // beforehand.
		         free_local_machine_name();
		         return out;
	         },
	         "alpha"},
	        {"set_current_user_info", "the fields held now",
	         [](HPOOL_CTX *) {
		         set_current_user_info("joe", "ujoe", "DOM");
		         // All three arguments are fields of the global that the call fills. Storing one
		         // must not disturb another that is still to be read, so three different texts are
		         // used and a mix-up would show.
		         set_current_user_info(current_user_info.smb_name, current_user_info.unix_name,
		                               current_user_info.domain);
		         std::string out = std::string(current_user_info.smb_name) + "," + current_user_info.unix_name +
		                           "," + current_user_info.domain;
		         // Empties the fields again, so that tests running later in the process do not see
		         // this user.
		         set_current_user_info("", "", "");
		         return out;
	         },
	         "joe,ujoe,DOM", false},
	        {"str_list_sub_basic", "the list's first string",
	         [](HPOOL_CTX *mem) {
		         char **l = str_list_make(mem, "joe %U-a %U-b", " ");
		         // The user name is the list's first string, "joe", and each %U becomes that name.
		         // The call may replace the first string as it goes through the list, but it needs
		         // the name again for the two that follow.
		         NEED(l != nullptr && str_list_sub_basic(l, l[0], "DOM"));
		         return joined(l);
	         },
	         "joe,joe-a,joe-b"},
#endif
#ifdef KORVI_ALIAS_security
	        {"add_sid_to_array", "a SID of the array",
	         [](HPOOL_CTX *mem) {
		         struct dom_sid sid;
		         dom_sid_parse("S-1-5-21-1-2-3", &sid);
		         struct dom_sid *sids = nullptr;
		         uint32_t num = 0;
		         NEED(NT_STATUS_IS_OK(add_sid_to_array(mem, &sid, &sids, &num)));
		         // The same SID is added again and a count of 2 is expected, so this call keeps
		         // duplicates. The source is an element of the array that has to grow for it.
		         NEED(NT_STATUS_IS_OK(add_sid_to_array(mem, &sids[0], &sids, &num)) && num == 2);
		         // From here to the end of the lambda this local hides the helper function text.
		         char *text = dom_sid_string(mem, &sids[1]);
		         NEED(text != nullptr);
		         return std::string(text);
	         },
	         "S-1-5-21-1-2-3"},
	        {"security_descriptor_dacl_add", "an ACE of the list",
	         [](HPOOL_CTX *mem) {
		         struct security_descriptor *sd = security_descriptor_initialise(mem);
		         NEED(sd != nullptr);
		         // The braces zero the members not set below, so no indeterminate bytes go into
		         // the list.
		         struct security_ace ace = {};
		         ace.type = SEC_ACE_TYPE_ACCESS_ALLOWED;
		         ace.access_mask = 0x1234;
		         dom_sid_parse("S-1-5-32-544", &ace.trustee);
		         NEED(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &ace)));
		         // The first add has put an entry into sd->dacl, so aces[0] exists by now. The
		         // second add grows the array that entry lies in; the mask 0x1234 comes back as
		         // 4660 in decimal.
		         NEED(NT_STATUS_IS_OK(security_descriptor_dacl_add(sd, &sd->dacl->aces[0])));
		         char *text = dom_sid_string(mem, &sd->dacl->aces[1].trustee);
		         NEED(sd->dacl->num_aces == 2 && text != nullptr);
		         return std::string(text) + " " + std::to_string(sd->dacl->aces[1].access_mask);
	         },
	         "S-1-5-32-544 4660"},
#endif
#ifdef KORVI_ALIAS_ndr
	        {"ndr_push_bytes", "the bytes pushed so far",
	         [](HPOOL_CTX *mem) {
		         struct ndr_push *ndr = ndr_push_init_ctx(mem);
		         std::vector<uint8_t> c = counting(1000);
		         NEED(ndr != nullptr && ndr_push_bytes(ndr, c.data(), 1000) == NDR_ERR_SUCCESS);
		         // data and offset are read before the call, so it is asked for the first 1000
		         // bytes although offset itself moves on to 2000 as they are written.
		         NEED(ndr_push_bytes(ndr, ndr->data, ndr->offset) == NDR_ERR_SUCCESS);
		         return doubled(ndr->data, ndr->offset, 1000);
	         },
	         "1000 bytes, twice"},
	        {"ndr_push_charset", "text pushed so far",
	         [](HPOOL_CTX *mem) {
		         struct ndr_push *ndr = ndr_push_init_ctx(mem);
		         std::string t(1000, 'x');
		         t += '\0';
		         NEED(ndr != nullptr && ndr_push_bytes(ndr, (const uint8_t *)t.data(), 1001) == NDR_ERR_SUCCESS);
		         // 2,000 bytes of UTF-16 grow the buffer while the text is read
		         NEED(ndr_push_charset(ndr, NDR_SCALARS, (const char *)ndr->data, 1000, 2, CHARSET_UTF16LE) ==
		              NDR_ERR_SUCCESS);
		         // The converted text starts at offset 1001, after the 1000 letters and their NUL.
		         // Each 'x' takes two bytes, low byte first, so the last pair is at 2999 and 3000
		         // and the final offset is 3001.
		         for (uint32_t i = 0; i < 1000; i++)
			         NEED(ndr->data[1001 + 2 * i] == 'x' && ndr->data[1002 + 2 * i] == 0);
		         return std::to_string(ndr->offset);
	         },
	         "3001"},
	        {"ndr_pull_append", "the input held so far",
	         [](HPOOL_CTX *mem) {
		         DATA_BLOB first = data_blob_const("abc", 3), second = data_blob_const("def", 3);
		         struct ndr_pull *ndr = ndr_pull_init_blob(&first, mem);
		         NEED(ndr != nullptr && ndr_pull_append(ndr, &second) == NDR_ERR_SUCCESS);
		         // The first append has joined the two literals into six bytes in a row, so this
		         // blob points at memory the pull context works with. It keeps the length 6 in its
		         // own field, which does not change when data_size does.
		         DATA_BLOB own = {(uint8_t *)ndr->data, ndr->data_size};
		         NEED(ndr_pull_append(ndr, &own) == NDR_ERR_SUCCESS);
		         return text(ndr->data, ndr->data_size);
	         },
	         "abcdefabcdef"},
#endif
#ifdef KORVI_ALIAS_libsmb
	        {"smb_bytes_push_bytes", "the block's own bytes",
	         [](HPOOL_CTX *) {
		         std::vector<uint8_t> c = counting(1000);
		         uint8_t *b = (uint8_t *)hpool_memdup(nullptr, c.data(), c.size());
		         NEED(b != nullptr);
		         // b is both the block to grow and the bytes to add. The result holds 1000 bytes,
		         // the prefix byte at index 1000 and the second copy from 1001, 2001 in all.
		         uint8_t *g = smb_bytes_push_bytes(b, 0x04, b, 1000);
		         std::string out = "failed";
		         if (g != nullptr) {
			         // the prefix byte between the two copies
			         bool ok = hpool_get_size(g) == 2001 && g[1000] == 0x04 &&
			                   memcmp(g, c.data(), 1000) == 0 && memcmp(g + 1001, c.data(), 1000) == 0;
			         out = ok ? "1000 bytes, twice" : "wrong";
		         }
		         // A null result leaves b still to be freed; otherwise g has taken its place and b
		         // must not be touched again.
		         hpool_free(g != nullptr ? g : b);
		         return out;
	         },
	         "1000 bytes, twice"},
	        {"trans2_bytes_push_bytes", "the block's own bytes",
	         [](HPOOL_CTX *) {
		         std::vector<uint8_t> c = counting(1000);
		         uint8_t *b = (uint8_t *)hpool_memdup(nullptr, c.data(), c.size());
		         NEED(b != nullptr);
		         uint8_t *g = trans2_bytes_push_bytes(b, b, 1000);
		         // Without a prefix byte the two copies adjoin, so the whole block has to be 2000
		         // bytes. Its size and contents are read before the free below.
		         std::string out = g == nullptr ? "failed" : doubled(g, hpool_get_size(g), 1000);
		         hpool_free(g != nullptr ? g : b);
		         return out;
	         },
	         "1000 bytes, twice"},
#endif
#ifdef KORVI_ALIAS_registry
	        {"regval_ctr_addvalue", "the name and data of the value it replaces",
	         [](HPOOL_CTX *mem) {
		         struct regval_ctr *ctr = nullptr;
		         NEED(W_ERROR_IS_OK(regval_ctr_init(mem, &ctr)));
		         NEED(regval_ctr_addvalue(ctr, "Name", 3, (const uint8_t *)"data", 4) == 1);
		         struct regval_blob *v = regval_ctr_getvalue(ctr, "Name");
		         // Adding under a name already present replaces that value, so the count stays 1.
		         // The name and data passed in are those of the value being replaced, and must be
		         // read before it is released.
		         NEED(regval_ctr_addvalue(ctr, regval_name(v), regval_type(v), regval_data_p(v),
		                                  (int)regval_size(v)) == 1);
		         // The value is looked up afresh, because v still points at the one that has been
		         // replaced.
		         v = regval_ctr_getvalue(ctr, "Name");
		         NEED(v != nullptr);
		         return std::string(regval_name(v)) + " " + text(regval_data_p(v), regval_size(v));
	         },
	         "Name data", true, true},
#endif
#ifdef KORVI_ALIAS_auth
	        {"gensec_set_local_address", "the address held now",
	         [](HPOOL_CTX *mem) {
		         gensec_init();
		         struct loadparm_context *lp = loadparm_init(mem);
		         struct gensec_security *g = nullptr;
		         NEED(NT_STATUS_IS_OK(gensec_client_start(mem, &g, lpcfg_gensec_settings(mem, lp))));
		         struct tsocket_address *addr = nullptr;
		         NEED(tsocket_address_inet_from_strings(mem, "ip", "127.0.0.1", 445, &addr) == 0);
		         NEED(NT_STATUS_IS_OK(gensec_set_local_address(g, addr)));
		         // The getter hands out the address held by g, which the setter is about to
		         // replace. It must be copied before the old one is let go.
		         NEED(NT_STATUS_IS_OK(gensec_set_local_address(g, gensec_get_local_address(g))));
		         const struct tsocket_address *now = gensec_get_local_address(g);
		         return std::string(now != nullptr ? tsocket_address_string(now, mem) : "(none)");
	         },
	         "ipv4:127.0.0.1:445", false},
#endif
#ifdef KORVI_ALIAS_smbc
	        smbc_setter_row("smbc_setUser", "the user held now", smbc_setUser, smbc_getUser, "alice"),
	        smbc_setter_row("smbc_setNetbiosName", "the name held now", smbc_setNetbiosName, smbc_getNetbiosName,
	                        "HOSTA"),
	        smbc_setter_row("smbc_setWorkgroup", "the workgroup held now", smbc_setWorkgroup, smbc_getWorkgroup,
	                        "GROUP"),
#endif
#ifdef KORVI_ALIAS_db
	        {"kvf_pack_append", "a blob item that is the packed bytes",
	         [](HPOOL_CTX *mem) {
		         uint8_t *buf = nullptr;
		         size_t len = 0;
		         std::vector<uint8_t> c = counting(40);
		         // "B" packs a 4-byte length before the bytes.
		         NEED(kvf_pack_append(mem, &buf, &len, "B", 40, c.data()));
		         // buf + 4 skips the length in front of the first item, so the source is that
		         // item's 40 bytes. The two items of 44 bytes each give the 88 checked next.
		         NEED(kvf_pack_append(mem, &buf, &len, "B", 40, buf + 4));
		         NEED(len == 88);
		         // Takes the bytes of both items without their lengths: 4 to 43 from the first and
		         // 48 to 87 from the second. They then stand side by side, as doubled expects.
		         std::vector<uint8_t> both(buf + 4, buf + 44);
		         both.insert(both.end(), buf + 48, buf + 88);
		         return doubled(both.data(), both.size(), 40);
	         },
	         "40 bytes, twice"},
#endif
#ifdef KORVI_ALIAS_dns
	        {"dns_marshall_buffer", "the bytes marshalled so far",
	         [](HPOOL_CTX *mem) {
		         struct dns_buffer *buf = dns_create_buffer(mem);
		         std::vector<uint8_t> c = counting(40);
		         NEED(buf != nullptr);
		         dns_marshall_buffer(buf, c.data(), 40);
		         // The marshalling call's outcome is kept in the buffer, so the error is checked
		         // after each call. Here it must be clear before data and offset are used as a
		         // source.
		         NEED(ERROR_DNS_IS_OK(buf->error));
		         dns_marshall_buffer(buf, buf->data, buf->offset);
		         NEED(ERROR_DNS_IS_OK(buf->error));
		         return doubled(buf->data, buf->offset, 40);
	         },
	         "40 bytes, twice"},
#endif
#ifdef KORVI_ALIAS_vrx
	        {"vrx_msg_add_value", "a value of the message",
	         [](HPOOL_CTX *mem) {
		         struct vrx_message *msg = vrx_msg_new(mem);
		         NEED(msg != nullptr && vrx_msg_add_string(msg, "a", "one") == VRX_SUCCESS);
		         // The value belongs to the element "a", and adding "b" may move the array of
		         // elements. The returned text is taken from "b", looked up by name.
		         NEED(vrx_msg_add_value(msg, "b", &msg->elements[0].values[0], nullptr) == VRX_SUCCESS);
		         const struct vrx_val *v = vrx_msg_find_vrx_val(msg, "b");
		         NEED(v != nullptr);
		         return text(v->data, v->length);
	         },
	         "one"},
	        {"vrx_dn_set_extended_component", "another component's value",
	         [](HPOOL_CTX *mem) {
		         struct vrx_context *vrx = vrx_init(mem, nullptr);
		         NEED(vrx != nullptr && vrx_register_korvi_handlers(vrx) == VRX_SUCCESS);
		         struct vrx_dn *dn = vrx_dn_new(mem, vrx, "cn=a");
		         struct vrx_val g = {(uint8_t *)"gg", 2};
		         NEED(dn != nullptr && vrx_dn_set_extended_component(dn, "WKGUID", &g) == VRX_SUCCESS);
		         // The source is the value the DN holds for WKGUID, while the call adds a second
		         // component to the same DN. If the components are moved to make room, the value
		         // must still be read from where it was.
		         NEED(vrx_dn_set_extended_component(dn, "RMD_FLAGS", vrx_dn_get_extended_component(dn, "WKGUID")) ==
		              VRX_SUCCESS);
		         const struct vrx_val *sid = vrx_dn_get_extended_component(dn, "RMD_FLAGS");
		         NEED(sid != nullptr);
		         return text(sid->data, sid->length);
	         },
	         "gg"},
	        {"vrx_dn_add_base", "the DN itself",
	         [](HPOOL_CTX *mem) {
		         struct vrx_context *vrx = vrx_init(mem, nullptr);
		         NEED(vrx != nullptr);
		         struct vrx_dn *dn = vrx_dn_new(mem, vrx, "cn=a,dc=b");
		         // The DN is both the one extended and the base. Its two components have to be
		         // counted before any are added, so the result has 2 + 2 and not a number that
		         // grows with the copying.
		         NEED(dn != nullptr && vrx_dn_validate(dn) && vrx_dn_add_base(dn, dn));
		         const char *t = vrx_dn_get_linearized(dn);
		         NEED(t != nullptr);
		         return std::string(t);
	         },
	         "cn=a,dc=b,cn=a,dc=b"},
	        {"map_attrs_merge", "the list itself",
	         [](HPOOL_CTX *mem) {
		         // Three slots hold two names and the closing NULL. The names are literals, so the
		         // array is the one allocation here and the one thing that can move.
		         const char **attrs = hpool_array(mem, const char *, 3);
		         NEED(attrs != nullptr);
		         attrs[0] = "a";
		         attrs[1] = "b";
		         attrs[2] = nullptr;
		         // The address of attrs receives the merged list while its old value serves as the
		         // source. Repeated names are kept, hence "a,b,a,b".
		         NEED(map_attrs_merge(nullptr, mem, &attrs, attrs) == 0);
		         return joined(attrs);
	         },
	         "a,b,a,b"},
#endif
#ifdef KORVI_ALIAS_dsdb
	        {"merge_attr_list", "the list itself",
	         [](HPOOL_CTX *mem) {
		         const char **attrs = hpool_array(mem, const char *, 3);
		         NEED(attrs != nullptr);
		         attrs[0] = "a";
		         attrs[1] = "b";
		         attrs[2] = nullptr;
		         // The result is assigned back to attrs, as the list may have moved. A null result
		         // ends the run as failed, and the old array goes with mem.
		         NEED((attrs = merge_attr_list(mem, attrs, attrs)) != nullptr);
		         return joined(attrs);
	         },
	         "a,b,a,b"},
#endif
	};
	return table;
}

// Picks the rows that may run with failing allocations. The copies are cheap and stay valid, since
// their text members point at literals.
std::vector<alias_row> alloc_fail_rows()
{
	std::vector<alias_row> out;
	for (const alias_row &r : rows())
		if (r.alloc_fail)
			out.push_back(r);
	return out;
}

class Alias : public ::testing::TestWithParam<alias_row> {};

// Each row gets a context of its own, so what one leaves behind cannot affect the next through it.
// EXPECT_EQ rather than ASSERT_EQ lets the test go on to free the context after a mismatch.
TEST_P(Alias, ReadsTheSourceAsItWasBeforeTheCall)
{
	const alias_row &r = GetParam();
	HPOOL_CTX *mem = hpool_new(nullptr);
	ASSERT_NE(mem, nullptr);
	EXPECT_EQ(r.run(mem), r.want) << r.name << " given " << r.alias;
	hpool_free(mem);
}

// The last argument names each test after its row, so a single row can be picked with a gtest
// filter, such as one ending in /strv_append.
INSTANTIATE_TEST_SUITE_P(Table, Alias, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<alias_row> &info) { return std::string(info.param.name); });

// The same calls with each allocation failing in turn: each failing run
// ends in the call's error and leaves nothing behind.
class AliasAllocFail : public ::testing::TestWithParam<alias_row> {};

TEST_P(AliasAllocFail, FailsCleanly)
{
	const alias_row &r = GetParam();
	// One run first, so that what the process sets up once on first use
	// (conversion tables, the default stack frame) is not among the
	// allocations that fail.
	HPOOL_CTX *warm = hpool_new(nullptr);
	ASSERT_NE(warm, nullptr);
	// The warm-up also shows that the row works when nothing fails; otherwise a "failed" further
	// down could come from the call itself and not from a missing allocation.
	EXPECT_EQ(r.run(warm), r.want);
	hpool_free(warm);
	korvi::test::alloc_fail_options opts;
	// For a row marked fallback, a run in which an allocation failed may still return true. For
	// the others, success after a failure counts against the row.
	opts.success_after_failure_ok = r.fallback;
	// The callback answers true for a finished run and false for one that reported a failure. It
	// is called repeatedly, so a row used here must not change anything that outlasts its run.
	korvi::test::run_alloc_failures(
	        [&r](HPOOL_CTX *mem) {
		        // The run gets a child context, so everything it made can be dropped at once. This
		        // allocation can be the one that fails, and false is then the whole answer, since
		        // the row has not started.
		        HPOOL_CTX *own = hpool_new(mem);
		        if (own == nullptr)
			        return false;
		        std::string got = r.run(own);
		        if (got == r.want)
			        return true;
		        // A text that is neither want nor "failed", such as "wrong" or half of the
		        // expected result, means the call went on with damaged data instead of reporting
		        // the error.
		        EXPECT_EQ(got, "failed") << r.name << ": a failing run must report its failure";
		        // A failing run may have stopped halfway, with strings and buffers still under
		        // own. Freeing it here leaves mem empty of them; after a success own stays and
		        // goes with mem.
		        hpool_free(own);
		        return false;
	        },
	        nullptr, opts);
}

// The prefix Table can be used again because the suite's own name differs. Rows with alloc_fail
// set thus appear in both suites under the same row name.
INSTANTIATE_TEST_SUITE_P(Table, AliasAllocFail, ::testing::ValuesIn(alloc_fail_rows()),
                         [](const ::testing::TestParamInfo<alias_row> &info) { return std::string(info.param.name); });

} // namespace
