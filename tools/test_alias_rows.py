"""alias_rows.py over made-up headers: an exported function that takes an
object and a source becomes a row (one per source), whatever its name; an
unexported one, or one with no source, does not; an exclusion by name (or
a name pattern) or by parameter type leaves a function out with its
reason. Every generated row measures whether its call reached the fault;
a substituting function without content, content for no row, and a
setter with its getter are each seen from the tables alone."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alias_rows  # noqa: E402

HEADER = """
KORVI_EXPORT bool blob_grow(void *mem_ctx, DATA_BLOB *blob, const void *p, size_t length) KORVI_NOEXCEPT;
KORVI_EXPORT char *str_join(char *s, const char *a,
                            const char *b) KORVI_NOEXCEPT;
KORVI_EXPORT bool not_listed(DATA_BLOB *blob, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT int no_source(DATA_BLOB *blob, int n) KORVI_NOEXCEPT;
/* KORVI_EXPORT bool commented_out(DATA_BLOB *blob, const char *s); */
KORVI_EXPORT bool over_a_link(struct conn *c, DATA_BLOB *out, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool by_name(DATA_BLOB *out, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT bool by_pattern_one(DATA_BLOB *out, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT char *string_sub_all(char *s, const char *pattern, const char *insert) KORVI_NOEXCEPT;
KORVI_EXPORT bool set_name(const char *name, bool perm) KORVI_NOEXCEPT;
KORVI_EXPORT const char *get_name(void) KORVI_NOEXCEPT;
KORVI_EXPORT void set_both(const char *a, const char *b) KORVI_NOEXCEPT;
KORVI_EXPORT bool with_ctx(struct loadparm_context *lp, DATA_BLOB *out, const char *s) KORVI_NOEXCEPT;
KORVI_EXPORT int read_rec(DATA_BLOB *blob, const struct rec *r) KORVI_NOEXCEPT;
KORVI_EXPORT int steal_rec(DATA_BLOB *blob, const char *name, struct rec *val) KORVI_NOEXCEPT;
KORVI_EXPORT int steal_str(DATA_BLOB *blob, char *str) KORVI_NOEXCEPT;
KORVI_EXPORT int fill_str(char *str, size_t len) KORVI_NOEXCEPT;
"""

TYPES = """
default mem : void * ~ctx
default alias_fx::lp_context(mem) : struct loadparm_context *
object grown_string adopt : char *
object blob arg : DATA_BLOB *
source text : const char *
source bytes : const void *
source record blob : const struct rec *
source record blob : struct rec * ~^val$
source chunk : char * ~^str$
getter set_both : set_both(%s, field.b) : field.a
"""

EXCLUSIONS = """
type struct conn * : needs a link
name by_name : a reason of its own
name by_pattern_* : a pattern's reason
"""

CONTENT = """
string_sub_all : "ab-ab" "0123456789"
"""

EXPORTS = ("blob_grow str_join no_source over_a_link by_name by_pattern_one commented_out string_sub_all "
           "set_name get_name set_both with_ctx read_rec steal_rec steal_str fill_str\n")


class AliasRows(unittest.TestCase):
    def run_on(self, *mode, content=CONTENT, types=TYPES, expect=0):
        with tempfile.TemporaryDirectory() as d:
            files = {"include/x.h": HEADER, "types.txt": types, "excl.txt": EXCLUSIONS, "content.txt": content,
                     "exports.txt": EXPORTS}
            for name, text in files.items():
                path = os.path.join(d, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            out_cpp = os.path.join(d, "rows.cpp")
            args = [*mode, *([out_cpp] if not mode else []), os.path.join(d, "types.txt"),
                    os.path.join(d, "excl.txt"), os.path.join(d, "content.txt"), "--headers",
                    os.path.join(d, "include"), "--exports", os.path.join(d, "exports.txt")]
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                rc = alias_rows.main(args)
            self.assertEqual(rc, expect, err.getvalue())
            if expect != 0:
                return err.getvalue()
            if mode:
                return out.getvalue()
            with open(out_cpp) as f:
                return f.read()

    def test_rows_and_exclusions_follow_the_prototypes(self):
        listing = self.run_on("--list")
        rows = sorted(line[4:] for line in listing.splitlines() if line.startswith("row "))
        self.assertEqual(rows, ["blob_grow", "read_rec", "set_both_from_field_a (getter)",
                                "set_name_from_get_name (getter)", "steal_rec_name", "steal_rec_val", "steal_str",
                                "str_join_a", "str_join_b", "string_sub_all_insert (content)",
                                "string_sub_all_pattern (content)", "with_ctx"])
        self.assertIn("excluded over_a_link: needs a link", listing)
        self.assertIn("excluded by_name: a reason of its own", listing)
        self.assertIn("excluded by_pattern_one: a pattern's reason", listing)
        # a chunk parameter with no object to take it into is no row
        for absent in ("not_listed", "no_source", "commented_out", "fill_str"):
            self.assertNotIn(absent, listing)

    def test_generated_calls_pass_the_source_and_its_length(self):
        text = self.run_on()
        self.assertIn("blob_grow(mem, o.arg(), s.bytes(), (size_t)s.n)", text)
        self.assertIn("o.adopt(str_join(o.arg(), s.text(), \"q\"))", text)
        self.assertIn("o.adopt(str_join(o.arg(), \"q\", s.text()))", text)
        # a default whose expression holds "::" is taken whole
        self.assertIn("with_ctx(alias_fx::lp_context(mem), o.arg(), s.text())", text)

    def test_taken_sources_are_the_objects_own(self):
        text = self.run_on()
        # a const record is read, one that is not is taken over
        self.assertIn("alias_fx::record_source<struct rec> rec(o, where, alias);", text)
        self.assertIn("read_rec(o.arg(), rec.get())", text)
        self.assertIn("steal_rec(o.arg(), \"q\", rec.take())", text)
        # as the other source, a taken record is one of the run's own
        self.assertIn("steal_rec(o.arg(), s.text(), alias_fx::fresh_record<struct rec>(mem))", text)
        # a chunk is taken in the forms that are chunks of their own
        self.assertIn("if (!s.taken || !alias_fx::chunk_form(where)) {", text)
        self.assertIn("steal_str(o.arg(), s.chunk(mem))", text)

    def test_every_row_measures_whether_it_reached_the_fault(self):
        text = self.run_on()
        calls = text.count("alias_fx::watch_begin(o.root(), alias);")
        self.assertEqual(calls, 10)  # the object rows, not the getter rows
        self.assertEqual(text.count("*reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), s.overwritten());"), 8)
        self.assertEqual(text.count("*reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), rec.overwritten());"), 2)
        self.assertEqual(text.count("*reached = s.reached("), 2)

    def test_content_reaches_the_row_and_its_other_source(self):
        text = self.run_on()
        self.assertIn("o.make(mem, \"ab-ab\");", text)
        self.assertIn("o.adopt(string_sub_all(o.arg(), s.text(), \"0123456789\"))", text)
        self.assertIn("o.make(mem, nullptr);", text)

    def test_a_substitution_without_content_is_refused(self):
        err = self.run_on("--list", content="", expect=1)
        self.assertIn("string_sub_all substitutes: its row string_sub_all_pattern needs content", err)
        self.assertIn("string_sub_all substitutes: its row string_sub_all_insert needs content", err)

    def test_content_for_no_row_is_refused(self):
        err = self.run_on("--list", content=CONTENT + "gone_away : \"x\"\n", expect=1)
        self.assertIn("content for gone_away, which is no row", err)
        err = self.run_on("--list", content=CONTENT + "by_name : \"x\"\n")
        self.assertNotIn("which is no row", err)  # an excluded function may keep its content
        # a tree built of some areas does not export every declared function
        err = self.run_on("--list", content=CONTENT + "not_listed : \"x\"\nnot_listed_s : \"x\"\n")
        self.assertNotIn("which is no row", err)

    def test_a_setter_is_fed_its_getter(self):
        text = self.run_on()
        self.assertIn("alias_fx::getter_source s(get_name(), where, alias);", text)
        self.assertIn("set_name(s.text(), {});", text)
        self.assertIn("alias_fx::getter_source s(field.a, where, alias);", text)
        self.assertIn("set_both(s.text(), field.b);", text)

    def test_bad_table_lines_are_refused(self):
        with self.assertRaises(SystemExit):
            self.run_on("--list", types=TYPES + "getter set_both : set_both(x) : field.a\n")
        with self.assertRaises(SystemExit):
            self.run_on("--list", content="string_sub_all : unquoted\n")


if __name__ == "__main__":
    unittest.main()
