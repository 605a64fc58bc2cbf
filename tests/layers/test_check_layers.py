"""The layer check over made-up areas and nm outputs: a refused call is
reported with its object, symbol and both areas, an allowed one is not."""
import io
import os
import re
import stat
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers as cl  # noqa: E402

AREAS = """
# bottom to top
base:
mid: base        # calls base
side: base
top: mid base
"""

# nm -P -A over five objects: top calls mid (allowed) and side (not on its
# line); base climbs to mid, once strongly and once through a weak
# reference; mid calls libc only; side calls itself.
NM = textwrap.dedent("""\
    b/CMakeFiles/korvi_obj.dir/src/base/a.cpp.o: base_fn T 0 10
    b/CMakeFiles/korvi_obj.dir/src/base/a.cpp.o: mid_fn U
    b/CMakeFiles/korvi_obj.dir/src/base/a.cpp.o: mid_hook w
    b/CMakeFiles/korvi_obj.dir/src/base/a.cpp.o: local_fn t 20 4
    b/CMakeFiles/korvi_obj.dir/src/mid/m.cpp.o: mid_fn T 0 10
    b/CMakeFiles/korvi_obj.dir/src/mid/m.cpp.o: mid_hook D 0 8
    b/CMakeFiles/korvi_obj.dir/src/mid/m.cpp.o: memcpy U
    b/CMakeFiles/korvi_obj.dir/src/mid/m.cpp.o: _ZN4tmplIiE3getEv W 0 8
    b/CMakeFiles/korvi_obj.dir/src/side/s.cpp.o: side_fn T 0 10
    b/CMakeFiles/korvi_obj.dir/src/side/s2.cpp.o: side_fn U
    b/CMakeFiles/korvi_obj.dir/src/top/t.cpp.o: mid_fn U
    b/CMakeFiles/korvi_obj.dir/src/top/t.cpp.o: side_fn U
    b/CMakeFiles/korvi_obj.dir/src/top/t.cpp.o: _ZN4tmplIiE3getEv U
    b/CMakeFiles/korvi_obj.dir/src/top/t.cpp.o: local_fn U
    b/CMakeFiles/korvi_obj.dir/gen/anchor.cpp.o: side_fn U
    """)


class AreasFile(unittest.TestCase):
    def test_order_and_callees(self):
        order, allowed = cl.parse_areas(AREAS)
        self.assertEqual(order, ["base", "mid", "side", "top"])
        self.assertEqual(allowed["top"], {"mid", "base"})
        self.assertEqual(allowed["base"], set())

    def test_refused_files(self):
        cases = {
            "a callee below its caller": "a: b\nb:\n",
            "itself": "a: a\n",
            "an unknown callee": "a:\nb: c\n",
            "an area twice": "a:\na:\n",
            "a line without a colon": "a b\n",
        }
        for what, text in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    cl.parse_areas(text)

    def test_closure_is_transitive(self):
        _, allowed = cl.parse_areas(AREAS)
        self.assertEqual(cl.closure(allowed, ["top"]), {"top", "mid", "base"})
        self.assertEqual(cl.closure(allowed, ["side", "mid"]), {"side", "mid", "base"})
        self.assertEqual(cl.closure(allowed, ["base"]), {"base"})


class Calls(unittest.TestCase):
    def setUp(self):
        self.order, self.allowed = cl.parse_areas(AREAS)
        self.found = cl.calls(cl.parse_nm(NM), set(self.order))

    def pairs(self, found):
        return {(cl.source_path(o), s, a, b) for o, s, a, b in found}

    def test_calls_between_areas(self):
        self.assertEqual(self.pairs(self.found), {
            ("src/base/a.cpp.o", "mid_fn", "base", "mid"),
            ("src/base/a.cpp.o", "mid_hook", "base", "mid"),
            ("src/top/t.cpp.o", "mid_fn", "top", "mid"),
            ("src/top/t.cpp.o", "side_fn", "top", "side"),
            # an instantiation only mid emits is mid's code
            ("src/top/t.cpp.o", "_ZN4tmplIiE3getEv", "top", "mid"),
        })

    def test_only_refused_calls_are_violations(self):
        self.assertEqual(self.pairs(cl.violations(self.found, self.allowed)), {
            ("src/base/a.cpp.o", "mid_fn", "base", "mid"),
            ("src/base/a.cpp.o", "mid_hook", "base", "mid"),
            ("src/top/t.cpp.o", "side_fn", "top", "side"),
        })

    def test_weak_definitions_in_two_areas_name_no_callee(self):
        nm = NM + "b/CMakeFiles/korvi_obj.dir/src/side/s.cpp.o: _ZN4tmplIiE3getEv W 0 8\n"
        found = cl.calls(cl.parse_nm(nm), set(self.order))
        self.assertNotIn("_ZN4tmplIiE3getEv", {s for _, s, _, _ in found})

    def test_object_of_no_listed_area(self):
        nm = "b/CMakeFiles/korvi_obj.dir/src/other/x.cpp.o: f T 0 1\n"
        with self.assertRaises(ValueError):
            cl.calls(cl.parse_nm(nm), set(self.order))

    def test_report_names_object_symbol_and_areas(self):
        out = io.StringIO()
        cl.report(cl.violations(self.found, self.allowed), self.order, False, out)
        text = out.getvalue()
        self.assertIn("base -> mid: 2 symbols in 1 objects", text)
        self.assertIn("  src/base/a.cpp.o: mid_fn (base -> mid)", text)
        self.assertIn("  src/top/t.cpp.o: side_fn (top -> side)", text)
        self.assertNotIn("(top -> mid)", text)

    def test_pairs_show_unused_callees(self):
        out = io.StringIO()
        cl.report_pairs(self.found, self.order, self.allowed, out)
        self.assertIn("top: mid side    (listed, not called: base)", out.getvalue())


class CommandLine(unittest.TestCase):
    """main() over a stand-in nm that prints a canned listing."""

    def run_main(self, areas, nm_lines):
        with tempfile.TemporaryDirectory() as d:
            objs = []
            for name in sorted({l.split(":")[0] for l in nm_lines}):
                path = os.path.join(d, "CMakeFiles/korvi_obj.dir", name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "w").close()
                objs.append(path)
            listing = "".join(os.path.join(d, "CMakeFiles/korvi_obj.dir", l) + "\n" for l in nm_lines)
            fake_nm = os.path.join(d, "nm")
            with open(fake_nm, "w") as f:
                f.write("#!%s\nimport sys\nsys.stdout.write(%r)\n" % (sys.executable, listing))
            os.chmod(fake_nm, os.stat(fake_nm).st_mode | stat.S_IEXEC)
            with open(os.path.join(d, "areas.txt"), "w") as f:
                f.write(areas)
            with open(os.path.join(d, "objects"), "w") as f:
                f.write("\n".join(objs) + "\n")
            out = io.StringIO()
            old, sys.stdout = sys.stdout, out
            try:
                rc = cl.main(["--nm", fake_nm, os.path.join(d, "areas.txt"), os.path.join(d, "objects")])
            finally:
                sys.stdout = old
            return rc, out.getvalue()

    LINES = ["src/low/l.cpp.o: low_fn T 0 1", "src/high/h.cpp.o: low_fn U"]

    def test_allowed_call_passes(self):
        rc, out = self.run_main("low:\nhigh: low\n", self.LINES)
        self.assertEqual(rc, 0, out)
        self.assertIn("1 calls between areas, all allowed", out)

    def test_unlisted_call_fails(self):
        rc, out = self.run_main("low:\nhigh:\n", self.LINES)
        self.assertEqual(rc, 1)
        self.assertIn("src/high/h.cpp.o: low_fn (high -> low)", out)

    def test_missing_object_fails(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "areas.txt"), "w") as f:
                f.write("low:\n")
            with open(os.path.join(d, "objects"), "w") as f:
                f.write(os.path.join(d, "src/low/gone.cpp.o") + "\n")
            out = io.StringIO()
            old, sys.stdout = sys.stdout, out
            try:
                rc = cl.main([os.path.join(d, "areas.txt"), os.path.join(d, "objects")])
            finally:
                sys.stdout = old
            self.assertEqual(rc, 1)
            self.assertIn("build the library first", out.getvalue())


class ReadmeQuote(unittest.TestCase):
    """The README's layout quotes cmake/areas.txt; the quote follows it."""

    def test_readme_quotes_the_areas_file(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        with open(os.path.join(root, "cmake", "areas.txt")) as f:
            want = [l.split("#", 1)[0].strip() for l in f]
        want = [l for l in want if l]
        with open(os.path.join(root, "README.md")) as f:
            readme = f.read()
        layout = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
        quoted = [m.group(1).strip() for m in re.finditer(r"^    ([a-z0-9_]+:.*)$", layout, re.M)]
        self.assertEqual(quoted, want)


if __name__ == "__main__":
    unittest.main()
