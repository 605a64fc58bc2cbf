"""alloc_counts.py over a made-up tree: a count cast to a narrower type in
an allocator call fails (and --fix drops the cast), a whole count and a
cast elsewhere in the call pass."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alloc_counts  # noqa: E402


class AllocCounts(unittest.TestCase):
    def run_on(self, source, *extra):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "src", "a", "x.cpp")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(source)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = alloc_counts.main(["--root", d, *extra])
            with open(path) as f:
                return rc, out.getvalue(), f.read()

    def test_planted_casts_fail(self):
        cases = [
            ("p = hpool_array(ctx, char, (unsigned)n);\n", "p = hpool_array(ctx, char, n);\n"),
            ("p = _hpool_array(ctx, 1,\n\t(unsigned)(len + 1), \"char\");\n",
             "p = _hpool_array(ctx, 1,\n\tlen + 1, \"char\");\n"),
            ("p = hpool_realloc(c, p, T, static_cast<unsigned>(len) + 1);\n",
             "p = hpool_realloc(c, p, T, (len) + 1);\n"),
            ("p = hpool_zero_array(c, T, n ? unsigned(n) : 1);\n", "p = hpool_zero_array(c, T, n ? (n) : 1);\n"),
            ("p = _hpool_realloc_array(c, p, 4, (uint32_t)want, \"x\");\n",
             "p = _hpool_realloc_array(c, p, 4, want, \"x\");\n"),
        ]
        for source, fixed in cases:
            with self.subTest(source=source):
                rc, out, _ = self.run_on("int a;\n" + source)
                self.assertEqual(rc, 1, out)
                # the cast's line: the call's last line here
                line = 1 + source.count("\n")
                self.assertIn("src/a/x.cpp:%d: count cast narrower before the allocator" % line, out)
                rc, out, text = self.run_on(source, "--fix")
                self.assertEqual(text, fixed)

    def test_whole_counts_pass(self):
        rc, out, _ = self.run_on('p = hpool_array(ctx, char, n + 1);\n'
                                 'q = (char *)_hpool_array(ctx, sizeof(int), n, "(unsigned)");\n'
                                 'r = hpool_realloc(c, (uint8_t *)p, uint8_t, 2 * sizeof(int) * n);\n'
                                 '// hpool_array(ctx, char, (unsigned)n)\n')
        self.assertEqual(rc, 0, out)
        self.assertIn("3 allocator calls, none cutting its count", out)


if __name__ == "__main__":
    unittest.main()
