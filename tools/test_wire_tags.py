"""wire_tags.py over a made-up tree: a create-context tag written as a
quoted string outside the names header fails, its name passes."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_tags  # noqa: E402

NAMES = 'constexpr const char SMB2_CREATE_TAG_MXAC[] = "MxAc";\nconstexpr const char SMB2_CREATE_TAG_QFID[] = "QFid";\n'


class WireTags(unittest.TestCase):
    def run_on(self, source):
        with tempfile.TemporaryDirectory() as d:
            for path, text in {"src/smb/wire_names.h": NAMES, "src/smb/create.cpp": source,
                               "tests/smb/t.cpp": ""}.items():
                os.makedirs(os.path.dirname(os.path.join(d, path)), exist_ok=True)
                with open(os.path.join(d, path), "w") as f:
                    f.write(text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = wire_tags.main(["--root", d])
            return rc, out.getvalue()

    def test_planted_bare_tag_fails(self):
        rc, out = self.run_on('x = 1;\nadd(mem, &b, "QFid", blob);\n')
        self.assertEqual(rc, 1, out)
        self.assertIn('src/smb/create.cpp:2: "QFid" written bare: use SMB2_CREATE_TAG_QFID', out)

    def test_named_tag_passes(self):
        rc, out = self.run_on('add(mem, &b, SMB2_CREATE_TAG_QFID, blob);\nlog("QFidx");\n')
        self.assertEqual(rc, 0, out)
        self.assertIn("2 create-context tags, none written bare", out)


if __name__ == "__main__":
    unittest.main()
