"""log_names.py over a made-up tree: a log text that names no function
fails the run unless the kept list holds it, and a kept line that no text
needs fails it too."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "log_names.py")

SOURCE = textwrap.dedent('''\
    #define DEBUG(level, body) ((void)0)
    void real_fn(void)
    {
    \tDEBUG(0, ("real_fn: fine\\n"));
    \tDEBUG(0, ("gone_fn: failed on %s\\n", "x"));
    }
    ''')


class LogNames(unittest.TestCase):
    def run_tool(self, source, kept):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "src", "a"))
            os.makedirs(os.path.join(d, "include"))
            with open(os.path.join(d, "src", "a", "x.cpp"), "w") as f:
                f.write(source)
            args = [sys.executable, "-B", TOOL, "--root", d]
            if kept is not None:
                with open(os.path.join(d, "kept.txt"), "w") as f:
                    f.write(kept)
                args += ["--allowed", os.path.join(d, "kept.txt")]
            p = subprocess.run(args, capture_output=True, text=True)
            return p.returncode, p.stdout + p.stderr

    def test_cases(self):
        cases = [
            ("a planted text naming no function fails", None, 1, 'gone_fn (-> real_fn): "gone_fn: failed'),
            ("a kept text passes", "# comment\n\ngone_fn: failed on %s\\n\n", 0, "0 texts name"),
            ("a kept sentence the text starts with passes", "gone_fn: failed on\n", 0, "0 texts name"),
            ("a kept bare name does not keep it", "gone_fn\n", 1, 'gone_fn (-> real_fn)'),
            ("a kept line nothing needs fails", "gone_fn: failed on %s\\n\nold_fn: went away\\n\n", 1,
             "kept.txt:2: listed, but no log text"),
            ("a line kept twice fails", "gone_fn: failed on\ngone_fn: failed on\n", 1, "listed twice"),
        ]
        for what, kept, rc, shown in cases:
            with self.subTest(what):
                got, out = self.run_tool(SOURCE, kept)
                self.assertEqual(got, rc, out)
                self.assertIn(shown, out)

    def test_renamed_text_passes_without_a_list(self):
        rc, out = self.run_tool(SOURCE.replace("gone_fn:", "real_fn:"), None)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
