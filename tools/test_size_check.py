"""size_check.py over small functions: each kind of site found, and each way
of accepting one (checked, its own value, a dominating comparison, a note)
told apart from the ways that do not count."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import size_check  # noqa: E402
    size_check.ci.Index.create()
except Exception:  # no libclang on this machine
    size_check = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRELUDE = ('#include <cstddef>\n#include <cstdint>\n#include <cstring>\n'
           '#include "os/assert.h"\n#include "os/narrow.h"\n')

# (body of a function, the (kind, verdict) of each site it holds)
CASES = [
    # (i): a 64-bit value cast narrower
    ('uint32_t f(uint64_t v) { return (uint32_t)v; }', [('i', 'listed')]),
    ('int f(size_t n) { return static_cast<int>(n); }', [('i', 'listed')]),
    ('uint32_t f(uint32_t v) { return (uint16_t)v; }', []),  # an explicit cut of 32 bits
    ('uint8_t f(uint64_t v) { return (uint8_t)(v >> 56); }', [('i', 'value')]),
    ('uint32_t f(uint64_t v) { return (uint32_t)(v & 0xffffffff); }', [('i', 'value')]),
    ('int f(size_t n) { if (n > 100) return -1; return (int)n; }', [('i', 'bounded')]),
    ('int f(size_t n) { int r = 0; if (n < 100) r = (int)n; return r; }', [('i', 'bounded')]),
    ('int f(size_t n) { while (n >= 0x7fffffff) n /= 2; return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n) { KORVI_ASSERT(n <= 64); return (int)n; }', [('i', 'bounded')]),
    ('#define MAX 64\nint f(size_t n) { KORVI_ASSERT(n < MAX); return (int)n; }', [('i', 'bounded')]),
    ('int f(size_t n, size_t m) { if (m > 100) return -1; return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n) { if (n > 100) { n++; } return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n) { return n < 10 ? (int)n : 10; }', [('i', 'bounded')]),
    ('uint16_t f(size_t n) { n = n > 9 ? 9 : n; return (uint16_t)n; }', [('i', 'bounded')]),
    ('uint16_t f(const char *s) { return (uint16_t)strnlen(s, 16); }', [('i', 'value')]),
    ('uint32_t f(size_t a, size_t b) { if (a > 255 || b > 0xffff) return 0;\n'
     '  size_t n = 9 + a + b; return (uint32_t)n; }', [('i', 'bounded')]),
    ('uint32_t f(size_t a, size_t b) { if (a > 255 && b > 0xffff) return 0;\n'
     '  size_t n = 9 + a + b; return (uint32_t)n; }', [('i', 'listed')]),
    ('uint16_t f(size_t n) { size_t m = n & 0xfff; return (uint16_t)m; }', [('i', 'bounded')]),
    ('uint16_t f(size_t n) { size_t m = n & 0xfff; m = n; return (uint16_t)m; }', [('i', 'listed')]),
    ('int f(size_t n) { size_t d = 0; while (d < n) d += 2; return (int)d; }', [('i', 'listed')]),
    ('void f(uint16_t *p, size_t n) { size_t d = 0; for (int i = 0; i < 9; i++) { p[i] = d; d += n; } }',
     [('iii', 'listed')]),
    ('int f(size_t n) { return (int)(n > 64 ? 64 : n); }', [('i', 'value')]),
    ('int f(size_t n) { return (int)(64 < n ? n : 64); }', [('i', 'listed')]),
    ('uint16_t f(size_t n, uint16_t m) { size_t t = n < m ? n : m; return uint16_t(t); }', [('i', 'bounded')]),
    ('uint16_t f(size_t n, uint32_t m) { size_t t = n < m ? n : m; return uint16_t(t); }', [('i', 'listed')]),
    ('int f(size_t n) { return (int)n; // bound: the caller passes a byte count\n}',
     [('i', 'annotated')]),
    ('int f(size_t n) {\n\t// bound: below the frame size\n\treturn (int)n; }', [('i', 'annotated')]),
    ('int f(size_t n) { return (int)n; // bound:\n}', [('i', 'listed')]),
    ('bool f(uint64_t v, uint16_t *o) { return korvi::narrow_to(v, o); }', [('i', 'checked')]),
    ('uint8_t f(uint32_t v) { return korvi::low_bits<uint8_t>(v); }', [('iii', 'checked')]),
    # (ii): 32-bit arithmetic widened into a size
    ('void f(char *d, const char *s, uint32_t a, uint32_t b) { memcpy(d, s, a + b); }',
     [('ii', 'listed')]),
    ('void f(char *d, const char *s, uint32_t a, uint32_t b) { memcpy(d, s, size_t(a) + b); }', []),
    ('size_t f(uint32_t n) { size_t s = 8 + (n + 1) * 4; return s; }', [('ii', 'listed')]),
    ('size_t f(uint16_t a, uint16_t b) { size_t s = a + b; return s; }', [('ii', 'value')]),
    ('size_t f(uint32_t n) { if (n > 1000) return 0; size_t s = n * 4; return s; }',
     [('ii', 'bounded')]),
    ('uint64_t f(uint32_t n) { uint64_t s = n + 1; return s; }', []),  # not a size
    # (iii): into 8 or 16 bits, implicitly
    ('void f(uint8_t *p, int i) { *p = i; }', [('iii', 'listed')]),
    ('void f(uint8_t *p, int i) { *p = i & 0x7f; }', [('iii', 'value')]),
    ('void f(uint8_t *p, uint16_t v) { *p = v >> 8; }', [('iii', 'value')]),
    ('void f(char *p, unsigned v) { *p = v & 0xff; }', [('iii', 'value')]),  # a byte
    ('void f(uint16_t *p, uint8_t a, uint8_t b) { *p = a | b << 8; }', [('iii', 'value')]),
    ('void f(uint16_t *p, unsigned v) { *p += v; }', [('iii', 'listed')]),
    ('#define OP 0x4000\nuint16_t f(bool b) { return OP | (b ? 16 : 0); }', [('iii', 'value')]),
    ('#define OP 0x4000\nuint16_t f(int b) { return OP | b; }', [('iii', 'listed')]),
    ('void f(uint8_t *p, bool b) { *p |= b; }', [('iii', 'value')]),
    ('void f(short *p) { *p |= 0x11; }', [('iii', 'value')]),
    ('void f(short *p, int v) { *p |= v; }', [('iii', 'listed')]),
    ('void f(uint8_t *p, unsigned v) { *p &= v; }', []),
    ('enum E { A = 1, B = 200 }; void f(uint8_t *p, E e) { *p = e; }', [('iii', 'value')]),
    ('void f(uint16_t *p, size_t n) { for (size_t i = 0; i < 100 && i < n; i++) p[i] = i; }',
     [('iii', 'bounded')]),
]


@unittest.skipIf(size_check is None, 'libclang is not installed')
class SizeCheck(unittest.TestCase):
    def sites(self, body):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'x.cpp')
            with open(path, 'w') as f:
                f.write(PRELUDE + body + '\n')
            args = ['-x', 'c++', '-std=c++20', '-I' + os.path.join(ROOT, 'src'),
                    '-I' + os.path.join(ROOT, 'include'), '-DKORVI_ASSERTIONS']
            tu = size_check.ci.Index.create().parse(path, args=args)
            errors = [x.spelling for x in tu.diagnostics if x.severity >= 3]
            self.assertEqual(errors, [])
            w = size_check.Walker([os.path.realpath(path)], size_check.lines_of)
            w.run(tu)
            return [(s.kind, s.verdict) for s in w.sites]

    def test_cases(self):
        for body, want in CASES:
            with self.subTest(body=body):
                self.assertEqual(self.sites(body), want)


if __name__ == '__main__':
    unittest.main()
