"""public_names.py over made-up documents and export sets: what a document
gives as public is collected, an internal one is not, and the check fails
on a published name that is neither exported nor listed with its reason."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import public_names  # noqa: E402

DOC = """**Interfaces**

- `foo_open` (memory context, path) -> handle.
- `foo_close`: arguments (handle); result a status.
- `foo_helper` (state): a file-local step.
- `foo_count` (uint32): a field, not an operation.
| `ndr_push_T` | a naming rule's placeholder |
The print `ndr_print_foo_rec` is exported; `ndr_push_foo_rec` is public too.
"""


class PublicNames(unittest.TestCase):
    def collect(self, functions):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a.md"), "w") as f:
                f.write(DOC)
            return public_names.collect(d, functions)

    def test_collects_what_the_documents_publish(self):
        got = self.collect({"ndr_print_foo_rec", "ndr_push_foo_rec", "foo_helper"})
        self.assertEqual(got, ["foo_close", "foo_open", "ndr_print_foo_rec", "ndr_push_foo_rec"])
        # a record's routine counts only where the library has it
        self.assertNotIn("ndr_push_foo_rec", self.collect(set()))

    def test_check_refuses_unexported_unlisted_and_stale(self):
        names = ["foo_open", "foo_close", "bar_dump"]
        kept = {"foo_close": "a macro over _foo_close", "bar_dump": "expected-exported: another branch"}
        self.assertEqual(public_names.check(names, {"foo_open"}, kept), [])
        out = public_names.check(names, {"foo_close"}, {"foo_close": "stale"})
        self.assertIn("foo_open is published but neither exported nor listed as internal with its reason", out)
        self.assertIn("foo_close is exported but listed as internal", out)
        self.assertIn("bar_dump is published but neither exported nor listed as internal with its reason", out)
        # the name another branch builds passes either way
        self.assertEqual(public_names.check(["bar_dump"], {"bar_dump"}, kept), [])

    def test_a_listed_name_needs_its_reason(self):
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "k.txt")
            with open(p, "w") as f:
                f.write("# comment\nfoo_close a macro\nfoo_bare\n")
            kept, bad = public_names.read_internal(p)
        self.assertEqual(kept["foo_close"], "a macro")
        self.assertEqual(len(bad), 1)
        self.assertIn("foo_bare has no reason", bad[0])


if __name__ == "__main__":
    unittest.main()
