"""alias_rows.py over made-up headers: an exported function that takes an
object and a source becomes a row (one per source), whatever its name; an
unexported one, or one with no source, does not; an exclusion by name or by
parameter type leaves a function out with its reason."""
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
"""

TYPES = """
default mem : void * ~ctx
object grown_string adopt : char *
object blob arg : DATA_BLOB *
source text : const char *
source bytes : const void *
"""

EXCLUSIONS = """
type struct conn * : needs a link
name by_name : a reason of its own
"""

EXPORTS = "blob_grow str_join no_source over_a_link by_name commented_out\n"


class AliasRows(unittest.TestCase):
    def run_on(self, *mode):
        with tempfile.TemporaryDirectory() as d:
            files = {"include/x.h": HEADER, "types.txt": TYPES, "excl.txt": EXCLUSIONS, "exports.txt": EXPORTS}
            for name, text in files.items():
                path = os.path.join(d, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            out_cpp = os.path.join(d, "rows.cpp")
            args = [*mode, *([out_cpp] if not mode else []), os.path.join(d, "types.txt"),
                    os.path.join(d, "excl.txt"), "--headers", os.path.join(d, "include"), "--exports",
                    os.path.join(d, "exports.txt")]
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = alias_rows.main(args)
            self.assertEqual(rc, 0)
            if mode:
                return out.getvalue()
            with open(out_cpp) as f:
                return f.read()

    def test_rows_and_exclusions_follow_the_prototypes(self):
        listing = self.run_on("--list")
        rows = sorted(line[4:] for line in listing.splitlines() if line.startswith("row "))
        self.assertEqual(rows, ["blob_grow", "str_join_a", "str_join_b"])
        self.assertIn("excluded over_a_link: needs a link", listing)
        self.assertIn("excluded by_name: a reason of its own", listing)
        for absent in ("not_listed", "no_source", "commented_out"):
            self.assertNotIn(absent, listing)

    def test_generated_calls_pass_the_source_and_its_length(self):
        text = self.run_on()
        self.assertIn("blob_grow(mem, o.arg(), s.bytes(), (size_t)s.n)", text)
        self.assertIn("o.adopt(str_join(o.arg(), s.text(), \"q\"))", text)
        self.assertIn("o.adopt(str_join(o.arg(), \"q\", s.text()))", text)


if __name__ == "__main__":
    unittest.main()
