"""The include check over made-up trees, and over the real rules with an
include planted across areas: a refused include is reported with its file,
line and both areas, an allowed one is not."""
import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes as ci  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

HEADERS = """
any: export.h base/bytes.h
mid: odd.h
     odd2.h   # continues mid
"""


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(textwrap.dedent(text))


def run_main(args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = ci.main(args)
    return rc, out.getvalue()


class HeadersFile(unittest.TestCase):
    def test_areas_and_continuations(self):
        owner = ci.parse_headers(HEADERS, {"base", "mid", "top"})
        self.assertEqual(owner, {"export.h": "any", "base/bytes.h": "any", "odd.h": "mid", "odd2.h": "mid"})

    def test_refused_files(self):
        cases = {
            "an unknown area": "nowhere: a.h\n",
            "a header twice": "base: a.h\nmid: a.h\n",
            "a line without a colon": "base a.h\n",
        }
        for what, text in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    ci.parse_headers(text, {"base", "mid", "top"})

    def test_public_header_areas(self):
        known = {"auth", "auth4", "ndr", "mid"}
        owner = {"odd.h": "mid"}
        cases = {
            "auth.h": "auth",
            "auth_generic.h": "auth",
            "auth4_sam.h": "auth4",  # the longest area the name starts with
            "authority.h": None,      # a prefix of letters is not an area
            "gen/ndr_security.h": "ndr",
            "odd.h": "mid",
        }
        for name, want in cases.items():
            with self.subTest(name):
                self.assertEqual(ci.public_area(name, owner, known), want)


class Tree(unittest.TestCase):
    """main() over a small tree of three areas."""

    FILES = {
        "src/base/b.h": '#include <korvi/export.h>\n#include "base/bytes.h"\n',
        "src/base/bytes.h": "#include <stdint.h>\n",
        "src/mid/m.cpp": '#include <korvi/base.h>\n#include "base/b.h"\n#include "m_local.h"\n#include <korvi/odd2.h>\n',
        "src/top/t.cpp": "#include <korvi/mid.h>\n#include <korvi/gen/ndr_x.h>\n",
        "include/korvi/base.h": "#include <korvi/export.h>\n",
        "include/korvi/mid.h": "#include <korvi/base.h>\n",
        "include/korvi/odd2.h": "#include <korvi/mid.h>\n",
        "include/korvi/export.h": "",
    }

    def check(self, extra, areas):
        with tempfile.TemporaryDirectory() as d:
            write(d, dict(self.FILES, **extra))
            write(d, {"areas.txt": areas, "headers.txt": HEADERS})
            return run_main([os.path.join(d, "areas.txt"), os.path.join(d, "headers.txt"), d])

    def test_allowed_includes_pass(self):
        rc, out = self.check({}, "base:\nmid: base\nndr:\ntop: mid base ndr\n")
        self.assertEqual(rc, 0, out)
        self.assertIn("includes between areas, all allowed", out)

    def test_climbing_include_fails(self):
        rc, out = self.check({"src/base/up.cpp": "#include <stdio.h>\n\n#include <korvi/mid.h>\n"},
                             "base:\nmid: base\nndr:\ntop: mid base ndr\n")
        self.assertEqual(rc, 1)
        self.assertIn("base -> mid: 1 includes", out)
        self.assertIn("src/base/up.cpp:3: #include korvi/mid.h (base -> mid)", out)

    def test_internal_header_of_another_area_fails(self):
        rc, out = self.check({"src/top/t2.cpp": '#include "mid/private.h"\n'},
                             "base:\nmid: base\nndr:\ntop: base ndr\n")
        self.assertEqual(rc, 1)
        self.assertIn('src/top/t2.cpp:1: #include mid/private.h (top -> mid)', out)

    def test_generated_header_is_ndr(self):
        rc, out = self.check({}, "base:\nmid: base\nndr:\ntop: mid base\n")
        self.assertEqual(rc, 1)
        self.assertIn("src/top/t.cpp:2: #include korvi/gen/ndr_x.h (top -> ndr)", out)

    def test_any_header_may_include_only_any(self):
        rc, out = self.check({"src/base/bytes.h": "#include <korvi/base.h>\n"},
                             "base:\nmid: base\nndr:\ntop: mid base ndr\n")
        self.assertEqual(rc, 1)
        self.assertIn("src/base/bytes.h:1: #include korvi/base.h (any -> base)", out)

    def test_public_header_of_no_area_fails(self):
        rc, out = self.check({"include/korvi/stray.h": ""}, "base:\nmid: base\nndr:\ntop: mid base ndr\n")
        self.assertEqual(rc, 1)
        self.assertIn("include/korvi/stray.h", out)


class HiddenForms(unittest.TestCase):
    """An include that reaches another area's header without naming it as
    "<area>/..." or <korvi/...> is still followed to it."""

    AREAS = "base:\nmid: base\nndr:\ntop: mid base ndr\n"

    def check(self, files):
        with tempfile.TemporaryDirectory() as d:
            write(d, dict(Tree.FILES, **files))
            write(d, {"areas.txt": self.AREAS, "headers.txt": HEADERS})
            return run_main([os.path.join(d, "areas.txt"), os.path.join(d, "headers.txt"), d])

    def test_planted_forms_fail(self):
        cases = {
            "a path up out of the area": (
                {"src/base/up.cpp": '#include "../mid/private.h"\n', "src/mid/private.h": ""},
                "src/base/up.cpp:1: #include ../mid/private.h (base -> mid)"),
            "a macro defined in the file": (
                {"src/base/up.cpp": '#define WHICH <korvi/mid.h>\n#include WHICH\n'},
                "src/base/up.cpp:2: #include WHICH (korvi/mid.h) (base -> mid)"),
            "a macro defined in another file, through a second macro": (
                {"src/base/names.h": '#define INNER "mid/private.h"\n#define OUTER INNER\n',
                 "src/base/up.cpp": '#include "names.h"\n#include OUTER\n', "src/mid/private.h": ""},
                "src/base/up.cpp:2: #include OUTER (mid/private.h) (base -> mid)"),
            "a macro the check cannot follow": (
                {"src/base/up.cpp": '#include FROM_THE_COMMAND_LINE\n'},
                "src/base/up.cpp:1: #include FROM_THE_COMMAND_LINE (base -> a macro)"),
            "an include inside a .def table": (
                {"src/base/table.def": '#include <korvi/mid.h>\nROW(1)\n',
                 "src/base/t.cpp": '#include "base/table.def"\n'},
                "src/base/table.def:1: #include korvi/mid.h (base -> mid)"),
            "an include inside a fragment of any suffix the tree includes": (
                {"src/base/rows.tbl": '#include <korvi/mid.h>\n',
                 "src/base/t.cpp": '#include "rows.tbl"\n'},
                "src/base/rows.tbl:1: #include korvi/mid.h (base -> mid)"),
        }
        for what, (files, line) in cases.items():
            with self.subTest(what):
                rc, out = self.check(files)
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out)

    def test_allowed_forms_pass(self):
        rc, out = self.check({
            "src/top/a.cpp": '#include "../mid/private.h"\n#define M <korvi/base.h>\n#include M\n',
            "src/mid/private.h": '#include "../base/table.def"\n',
            "src/base/table.def": '#include <stdint.h>\n',
        })
        self.assertEqual(rc, 0, out)


class PlantedInRealTree(unittest.TestCase):
    """The tree's own rules refuse an include planted across areas."""

    def test_planted_include_fails(self):
        with tempfile.TemporaryDirectory() as d:
            os.symlink(os.path.join(ROOT, "include"), os.path.join(d, "include"))
            write(d, {"src/hpool/planted.cpp": "#include <korvi/hpool.h>\n#include <korvi/smbc.h>\n"})
            rc, out = run_main([os.path.join(ROOT, "cmake", "areas.txt"),
                                os.path.join(ROOT, "cmake", "headers.txt"), d])
        self.assertEqual(rc, 1, out)
        self.assertIn("src/hpool/planted.cpp:2: #include korvi/smbc.h (hpool -> smbc)", out)

    def test_planted_hidden_forms_fail(self):
        cases = {
            "../": ({"src/hpool/planted.cpp": '#include "../smbc/internal.h"\n'},
                    "src/hpool/planted.cpp:1: #include ../smbc/internal.h (hpool -> smbc)"),
            "macro": ({"src/hpool/planted.cpp": '#define H <korvi/smbc.h>\n#include H\n'},
                      "src/hpool/planted.cpp:2: #include H (korvi/smbc.h) (hpool -> smbc)"),
            ".def": ({"src/hpool/planted.cpp": '#include "hpool/planted.def"\n',
                      "src/hpool/planted.def": '#include <korvi/smbc.h>\n'},
                     "src/hpool/planted.def:1: #include korvi/smbc.h (hpool -> smbc)"),
        }
        for what, (files, line) in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                os.symlink(os.path.join(ROOT, "include"), os.path.join(d, "include"))
                write(d, files)
                rc, out = run_main([os.path.join(ROOT, "cmake", "areas.txt"),
                                    os.path.join(ROOT, "cmake", "headers.txt"), d])
                self.assertEqual(rc, 1, out)
                self.assertIn(line, out)

    def test_without_the_plant_the_same_files_pass(self):
        with tempfile.TemporaryDirectory() as d:
            os.symlink(os.path.join(ROOT, "include"), os.path.join(d, "include"))
            write(d, {"src/hpool/planted.cpp": "#include <korvi/hpool.h>\n"})
            rc, out = run_main([os.path.join(ROOT, "cmake", "areas.txt"),
                                os.path.join(ROOT, "cmake", "headers.txt"), d])
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
