"""assert_sites.py over a made-up tree: a site missing from the table, a row
whose site is gone and a row of an unknown kind fail; the macros' own
definitions, commented-out uses and lambdas are no sites of their own."""
import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import assert_sites  # noqa: E402

ASSERT_H = '#define KORVI_ASSERT(cond) ((cond) ? (void)0 : fail(#cond))\n'
PARSER = '''// KORVI_BOUND(commented <= out)
static int parse(const uint8_t *p, size_t n) noexcept
{
	if (n > 16)
		return -1;
	// n was refused above when longer
	KORVI_BOUND(n <= 16);
	auto f = [&](int x) { return x + 1; };
	KORVI_ASSERT(f(p[0]) != 0 &&
	             n != 0);
	const char *s = "KORVI_ASSERT(in a string)";
	return (int)n;
}
'''
POOL = 'void grow(pool *p)\n{\n\tKORVI_ASSERT(p->used <= p->cap);\n}\n'


class AssertSites(unittest.TestCase):
    def tree(self, d, parser=PARSER):
        for path, text in {'src/os/assert.h': ASSERT_H, 'src/smb/parse.cpp': parser,
                           'src/hpool/pool.cpp': POOL}.items():
            os.makedirs(os.path.dirname(os.path.join(d, path)), exist_ok=True)
            with open(os.path.join(d, path), 'w') as f:
                f.write(text)

    def run_main(self, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = assert_sites.main(list(args))
        return rc, out.getvalue()

    def test_sites_functions_and_reasons(self):
        with tempfile.TemporaryDirectory() as d:
            self.tree(d)
            sites = assert_sites.scan(d)
            got = [(s.file, s.func, s.expr, s.kind, s.line) for s in sites]
            self.assertEqual(got, [
                ('src/hpool/pool.cpp', 'grow', 'p->used <= p->cap', 'internal', 3),
                ('src/smb/parse.cpp', 'parse', 'n <= 16', 'outside', 7),
                ('src/smb/parse.cpp', 'parse', 'f(p[0]) != 0 && n != 0', 'outside', 9),
            ])
            self.assertEqual(sites[1].reason, 'n was refused above when longer')

    def test_written_table_checks_and_each_difference_fails(self):
        with tempfile.TemporaryDirectory() as d:
            self.tree(d)
            table = os.path.join(d, 'sites.txt')
            self.assertEqual(self.run_main('--root', d, '--write', table)[0], 0)
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 0, out)

            # a new site the table does not list
            self.tree(d, PARSER.replace('\treturn (int)n;', '\tKORVI_BOUND(n != 3);\n\treturn (int)n;'))
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 1)
            self.assertIn('src/smb/parse.cpp:12: parse: KORVI_BOUND(n != 3) is not in the table', out)

            # a listed site that is gone (made a refusal)
            self.tree(d, PARSER.replace('\tKORVI_BOUND(n <= 16);\n', ''))
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 1)
            self.assertIn('table: src/smb/parse.cpp: parse: (n <= 16) is no site of the tree', out)

            # a row whose kind is neither
            self.tree(d)
            with open(table) as f:
                text = f.read()
            with open(table, 'w') as f:
                f.write(text.replace('\toutside\t', '\tpeer\t', 1))
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 1)
            self.assertIn('input is "peer"', out)

    def test_rewrite_keeps_reached_and_reasons(self):
        with tempfile.TemporaryDirectory() as d:
            self.tree(d)
            table = os.path.join(d, 'sites.txt')
            self.run_main('--root', d, '--write', table)
            with open(table) as f:
                text = f.read()
            text = text.replace('p->used <= p->cap\tinternal\tunreached\t',
                                'p->used <= p->cap\tinternal\thpool_fuzz/seed1\tgrown by doubling; ')
            with open(table, 'w') as f:
                f.write(text)
            self.run_main('--root', d, '--write', table)
            with open(table) as f:
                self.assertIn('\thpool_fuzz/seed1\tgrown by doubling; ', f.read())

    def test_caller_class_and_its_reason(self):
        """A site that reads an exported function's parameter, or a public
        structure's member through a parameter of its type, is a caller
        site; a direct call of assert_failed is a site; a caller row may not
        say "outside" nor keep a reason read from its form."""
        public = ('struct blob_ctx {\n\tuint32_t offset, data_size;\n\tstruct { int depth; } inner;\n};\n'
                  'typedef struct pair_s { int count; } pair;\n')
        code = ('int blob_pull(struct blob_ctx *ndr, size_t n)\n{\n\tKORVI_BOUND(n < 8);\n'
                '\treturn 0;\n}\nstatic int step(struct blob_ctx *ndr)\n{\n'
                '\tKORVI_ASSERT(ndr->offset <= ndr->data_size);\n\tKORVI_ASSERT(ndr->inner.depth >= 0);\n'
                '\treturn 0;\n}\nstatic int count(pair *p, int n)\n{\n\tKORVI_ASSERT(p->count > 0);\n'
                '\tKORVI_ASSERT(n > 0);\n\treturn 0;\n}\n'
                '[[noreturn]] void broken(const char *text) noexcept\n{\n'
                '\t// the engine\'s own order\n\tkorvi::assert_failed(text, __FILE__, __LINE__, __func__);\n}\n')
        with tempfile.TemporaryDirectory() as d:
            for path, text in {'include/korvi/blob.h': public, 'src/smb/blob.cpp': code,
                               'tests/smb/exports.txt': '# the area\nblob_pull\n'}.items():
                os.makedirs(os.path.dirname(os.path.join(d, path)), exist_ok=True)
                with open(os.path.join(d, path), 'w') as f:
                    f.write(text)
            got = [(s.func, s.expr, s.kind) for s in assert_sites.scan(d)]
            self.assertEqual(got, [
                ('blob_pull', 'n < 8', 'caller'),
                ('step', 'ndr->offset <= ndr->data_size', 'caller'),
                ('step', 'ndr->inner.depth >= 0', 'caller'),
                ('count', 'p->count > 0', 'caller'),
                ('count', 'n > 0', 'outside'),
                ('broken', 'text', 'outside'),
            ])
            table = os.path.join(d, 'sites.txt')
            self.run_main('--root', d, '--write', table)
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 1)
            self.assertIn("blob_pull: (n < 8): a caller site needs the reason no argument breaks it", out)
            with open(table) as f:
                text = f.read()
            text = re.sub(r'\tcaller\tunreached\tform:[^\n]*', '\tcaller\tunreached\trefused above', text)
            with open(table, 'w') as f:
                f.write(text)
            self.assertEqual(self.run_main('--root', d, '--check', table)[0], 0)
            with open(table, 'w') as f:
                f.write(text.replace('n < 8\tcaller', 'n < 8\toutside'))
            rc, out = self.run_main('--root', d, '--check', table)
            self.assertEqual(rc, 1)
            self.assertIn('blob_pull: (n < 8): a caller\'s argument reaches it, and the row says "outside"', out)


if __name__ == '__main__':
    unittest.main()
