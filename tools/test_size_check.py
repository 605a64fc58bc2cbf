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
    size_check.ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
except Exception:  # no libclang on this machine
    size_check = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRELUDE = ('#include <cstddef>\n#include <cstdint>\n#include <cstring>\n'
           '#include "os/assert.h"\n#include "os/narrow.h"\n#include "korvi/hpool.h"\n')

# (body of a function, the (kind, verdict) of each site it holds)
CASES = [
    # (i): a cast to a narrower integer, from any width
    ('uint32_t f(uint64_t v) { return (uint32_t)v; }', [('i', 'listed')]),
    ('int f(size_t n) { return static_cast<int>(n); }', [('i', 'listed')]),
    ('uint16_t f(uint32_t v) { return (uint16_t)v; }', [('i', 'listed')]),
    ('uint16_t f(size_t n) { unsigned t = n; return (uint16_t)t; }', [('iv', 'listed'), ('i', 'listed')]),
    ('uint8_t f(uint64_t v) { return (uint8_t)(v >> 56); }', [('i', 'value')]),
    ('uint8_t f(uint32_t v) { return (uint8_t)(v & 0xff); }', [('i', 'value')]),
    ('uint32_t f(uint64_t v) { return (uint32_t)(v & 0xffffffff); }', [('i', 'value')]),
    ('int f(size_t n) { if (n > 100) return -1; return (int)n; }', [('i', 'bounded')]),
    ('int f(size_t n) { int r = 0; if (n < 100) r = (int)n; return r; }', [('i', 'bounded')]),
    ('int f(size_t n) { while (n >= 0x7fffffff) n /= 2; return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n) { KORVI_ASSERT(n <= 64); return (int)n; }', [('i', 'bounded')]),
    ('int f(size_t n) { KORVI_BOUND(n <= 64); return (int)n; }', [('i', 'bounded')]),
    ('#define MAX 64\nint f(size_t n) { KORVI_BOUND(n < MAX); return (int)n; }', [('i', 'bounded')]),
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
    ('#define MAX 64\nint f(size_t n) { KORVI_ASSERT(n < MAX); return (int)n; }', [('i', 'bounded')]),
    # what does not bound: a comparison that names the value without
    # implying the range, a loop limit that is itself unbounded, a write
    # after the bound
    ('int f(size_t n) { if (n == 0) return -1; return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n) { if (n != 0) return (int)n; return 0; }', [('i', 'listed')]),
    ('int f(size_t n) { if (n > 0) return (int)n; return 0; }', [('i', 'listed')]),
    ('int f(size_t n) { KORVI_ASSERT(n != 0); return (int)n; }', [('i', 'listed')]),
    ('void f(int *p, size_t n) { for (size_t i = 0; i < n; i++) p[i] = (int)i; }', [('i', 'listed')]),
    ('void f(int *p, uint16_t n) { for (size_t i = 0; i < n; i++) p[i] = (int)i; }', [('i', 'bounded')]),
    ('uint32_t f(uint64_t n) { if (n > UINT32_MAX) return (uint32_t)n; return 0; }', [('i', 'listed')]),
    ('uint32_t f(uint64_t n) { if (n > UINT32_MAX) return 0; return (uint32_t)n; }', [('i', 'bounded')]),
    ('int f(size_t n, size_t o) { if (n > o + 64) return -1; return (int)n; }', [('xii', 'listed'), ('i', 'listed')]),
    ('int f(size_t n, uint16_t o) { if (n > o + 64) return -1; return (int)n; }',
     [('xii', 'value'), ('i', 'bounded')]),
    ('int f(size_t n, size_t more) { if (n > 64) return -1; n += more; return (int)n; }', [('i', 'listed')]),
    ('int f(size_t n, size_t more) { if (n < 64) { n += more; return (int)n; } return 0; }', [('i', 'listed')]),
    ('int f(size_t n) { if (n < 64) { int r = (int)n; n = 1000; return r; } return 0; }', [('i', 'bounded')]),
    ('void f(char *d, int n) { if (n < 0) n = 0; memset(d, 0, n); }', [('v', 'bounded')]),
    ('void f(char *d, int n) { if (n < 0) n = -5; memset(d, 0, n); }', [('v', 'listed')]),
    ('void f(char *d, int n) { if (n < 0) n = 0; n--; memset(d, 0, n); }', [('vi', 'listed'), ('v', 'listed')]),
    ('uint16_t f(size_t n) { if (!korvi::fits<uint16_t>(n)) return 0; return (uint16_t)n; }',
     [('iii', 'checked'), ('iii', 'value'), ('i', 'bounded')]),
    ('uint16_t f(size_t n) { if (korvi::fits<uint16_t>(n)) return 0; return (uint16_t)n; }',
     [('iii', 'checked'), ('iii', 'value'), ('i', 'listed')]),
    # a comment is not a bound
    ('int f(size_t n) { return (int)n; // bound: the caller passes a byte count\n}', [('i', 'listed')]),
    ('int f(size_t n) {\n\t// bound: below the frame size\n\treturn (int)n; }', [('i', 'listed')]),
    ('bool f(uint64_t v, uint16_t *o) { return korvi::narrow_to(v, o); }', [('iii', 'checked')]),
    ('bool f(uint64_t v, uint32_t *o) { return korvi::narrow_to(v, o); }', [('iv', 'checked')]),
    ('uint8_t f(uint32_t v) { return korvi::low_bits<uint8_t>(v); }', [('iii', 'low_bits')]),
    # (ii): 32-bit arithmetic widened into a size
    ('void f(char *d, const char *s, uint32_t a, uint32_t b) { memcpy(d, s, a + b); }',
     [('ii', 'listed')]),
    ('void f(char *d, const char *s, uint32_t a, uint32_t b) { memcpy(d, s, size_t(a) + b); }',
     [('vi', 'value')]),
    ('size_t f(uint32_t n) { size_t s = 8 + (n + 1) * 4; return s; }', [('ii', 'listed')]),
    ('size_t f(uint16_t a, uint16_t b) { size_t s = a + b; return s; }', [('ii', 'value')]),
    ('size_t f(uint32_t n) { if (n > 1000) return 0; size_t s = n * 4; return s; }',
     [('ii', 'bounded')]),
    ('uint64_t f(uint32_t n) { uint64_t s = n + 1; return s; }', []),  # not a size
    ('size_t f(uint32_t a, uint32_t b) { size_t s = a - b; return s; }', [('ii', 'listed')]),
    ('size_t f(uint32_t a, uint32_t b) { if (b > a) return 0; size_t s = a - b; return s; }', [('ii', 'bounded')]),
    ('size_t f(uint32_t a, uint32_t b) { if (b > a) return 0; b = a + 1; size_t s = a - b; return s; }',
     [('ii', 'listed')]),
    ('void *f(HPOOL_CTX *c, unsigned n) { return _hpool_zero(c, sizeof(int) * (n + 1), "x"); }',
     [('vi', 'value'), ('ii', 'listed')]),
    # (ii) and (vi) through the arms of a ?: on the way to a size
    ('void *f(HPOOL_CTX *c, uint32_t n, bool b) { return _hpool_array(c, 8, b ? 1 : n + 16, "x"); }',
     [('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, uint32_t n, bool b) { return _hpool_array(c, 8, b ? n * 2 : n + 16, "x"); }',
     [('vi', 'listed'), ('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, uint32_t n) { return _hpool_array(c, 8, n > 1000 ? 1 : n + 16, "x"); }',
     [('vi', 'bounded')]),
    ('void *f(HPOOL_CTX *c, uint32_t n) { return _hpool_array(c, 8, n < 1000 ? 1 : n + 16, "x"); }',
     [('vi', 'listed')]),
    ('void f(char *d, const char *s, uint32_t n, bool b) { memcpy(d, s, b ? 1 : n + 16); }', [('ii', 'listed')]),
    ('void f(char *d, const char *s, uint32_t n, bool b) { memcpy(d, s, b ? 1 : (size_t)n + 16); }',
     [('vi', 'value')]),
    ('void f(char *d, const char *s, uint32_t n, bool b) { memcpy(d, s, b ? 1 : (b ? 2 : n - 1)); }',
     [('ii', 'listed')]),
    ('void f(char *d, const char *s, uint32_t n, bool b) { if (n < 1) return; memcpy(d, s, b ? 1 : n - 1); }',
     [('ii', 'bounded')]),
    # (iii): into 8 or 16 bits, implicitly
    ('void f(uint8_t *p, int i) { *p = i; }', [('iii', 'listed')]),
    ('void f(uint8_t *p, int i) { *p = i & 0x7f; }', [('iii', 'value')]),
    ('void f(uint8_t *p, uint16_t v) { *p = v >> 8; }', [('iii', 'value')]),
    ('void f(char *p, unsigned v) { *p = v & 0xff; }', [('iii', 'value')]),  # a byte
    ('void f(uint16_t *p, uint8_t a, uint8_t b) { *p = a | b << 8; }', [('iii', 'value'), ('vii', 'value')]),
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
    # (iv): 64 to 32 bits, implicitly, arguments too
    ('void g(int len); void f(size_t n) { g(n); }', [('iv', 'listed')]),
    ('uint32_t f(uint64_t v) { return v; }', [('iv', 'listed')]),
    ('void g(int len); void f(size_t n) { if (n > 4096) return; g(n); }', [('iv', 'bounded')]),
    ('template <typename T> int g(T v) { int r = v; return r; }\nint f(size_t n) { return g(n); }',
     [('iv', 'listed')]),
    ('template <typename T> int g(T v) { int r = v; return r; }\nint f(int n) { return g(n); }', []),
    # (iv) in a compound assignment: the sum is made in 64 bits and cut
    # to 32 on the store; a right side that fits leaves the field's own wrap
    ('void f(int *p, size_t n) { *p += n; }', [('iv', 'listed')]),
    ('void f(uint32_t *p, size_t n) { *p -= n; }', [('iv', 'listed')]),
    ('void f(uint32_t *p, size_t n) { *p |= n; }', [('iv', 'listed')]),
    ('void f(uint32_t *p, size_t n) { if (n > 4096) return; *p -= n; }', [('iv', 'bounded')]),
    ('void f(int *p, size_t n, size_t m) { if (m > 4096) return; *p += n; }', [('iv', 'listed')]),
    ('void f(int *p, size_t n) { if (n > 4096) return; n *= 4096; *p += n; }', [('iv', 'listed')]),
    ('void f(int *p) { *p += sizeof(int); }', [('iv', 'value')]),
    ('void f(uint32_t *p, uint64_t v) { *p &= v; }', []),
    ('bool f(int *p, size_t n) { size_t t = (size_t)*p + n; return korvi::narrow_to(t, p); }',
     [('iv', 'checked')]),
    # (v): a sign change that sizes, counts, indexes or offsets
    ('void f(char *d, const char *s, int n) { memcpy(d, s, n); }', [('v', 'listed')]),
    ('void f(char *d, const char *s, int n) { if (n < 0) return; memcpy(d, s, n); }', [('v', 'bounded')]),
    ('void g(int len); void f(uint32_t n) { g(n); }', [('v', 'listed')]),
    ('void g(int flags); void f(uint32_t n) { g(n); }', []),  # not a size
    ('char f(const char *p, int i) { return p[(unsigned)i]; }', [('v', 'listed')]),
    ('uint64_t f(int period) { return (uint64_t)(int64_t)period * 600000000ULL; }', [('v', 'listed')]),
    ('uint64_t f(int period) { return period * 600000000ULL; }', [('v', 'listed')]),
    ('uint64_t f(int period) { if (period < 0) return 0; return (uint64_t)period * 600000000ULL; }',
     [('v', 'bounded')]),
    ('uint64_t f(int period) { if (period < -1) return 0; return (uint64_t)period * 600000000ULL; }',
     [('v', 'listed')]),
    ('uint64_t f(int period) { return (uint64_t)period + 600000000ULL; }', []),
    ('unsigned f(const char *p) { return (unsigned)(uint8_t)p[1] << 8; }', []),
    ('const char *f(const char *p, int i) { return p + (size_t)i; }', [('v', 'listed')]),
    # (vi): same-width arithmetic that sizes an allocation or a copy
    ('void *f(HPOOL_CTX *c, unsigned n) { return _hpool_zero_array(c, 4, n + 1, "x"); }', [('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, unsigned n) { if (n > 1000) return nullptr;\n'
     '  return _hpool_zero_array(c, 4, n + 1, "x"); }', [('vi', 'bounded')]),
    ('void *f(HPOOL_CTX *c, int n) { int total = n * 4 + 1; return hpool_size(c, total); }',
     [('vi', 'listed'), ('v', 'listed')]),
    ('void *f(HPOOL_CTX *c, uint32_t n, bool b) { uint32_t k = n; if (b) { k++; }\n'
     '  return _hpool_array(c, 8, k, "x"); }', [('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, uint32_t n, bool b) { uint32_t k = n; if (b) { k++; }\n'
     '  if (k > 1000) return nullptr; return _hpool_array(c, 8, k, "x"); }', [('vi', 'bounded')]),
    ('void f(char *d, const char *s, uint16_t a) { memcpy(d, s, a + 1u); }', [('ii', 'value')]),
    ('void f(char *d, const char *s, uint16_t a) { memcpy(d, s, uint16_t(a + 1)); }', [('i', 'listed')]),
    # (vi) in 64 bits: a length of something in memory plus a little
    # cannot wrap; a size_t from anywhere else can
    ('void *f(HPOOL_CTX *c, const char *p) { return hpool_size(c, strlen(p) + 1); }', [('vi', 'value')]),
    ('#include <string>\nvoid *f(HPOOL_CTX *c, const std::string &s) { return hpool_size(c, s.size() + 1); }',
     [('vi', 'value')]),
    ('struct L { size_t size() const; };\nvoid *f(HPOOL_CTX *c, const L &s) { return hpool_size(c, s.size() + 1); }',
     [('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, size_t n) { return hpool_size(c, n + 1); }', [('vi', 'listed')]),
    ('void *f(HPOOL_CTX *c, size_t n) { if (n > 100000) return nullptr; return hpool_size(c, n * 8 + 1); }',
     [('vi', 'bounded')]),
    ('void *f(HPOOL_CTX *c, size_t n) { size_t t = n * 8; return hpool_size(c, t); }', [('vi', 'listed')]),
    ('void f(char *d, const char *s, size_t a, size_t b) { memcpy(d, s, a + b); }', [('vi', 'listed')]),
    ('void f(char *d, const char *s, const char *e) { memcpy(d, s, (size_t)(e - s)); }', [('v', 'listed')]),
    # (vii): int arithmetic over promoted narrower unsigned operands
    ('int f(uint16_t a, uint16_t b) { return a * b; }', [('vii', 'listed')]),
    ('uint32_t f(const uint8_t *p) { return p[0] << 24; }', [('vii', 'listed')]),
    ('uint32_t f(const uint8_t *p) { return p[0] << 16; }', [('vii', 'value')]),
    ('uint32_t f(const uint8_t *p) { return (uint32_t)p[0] << 24; }', []),
    ('int f(uint8_t a, uint8_t b) { return a * b; }', [('vii', 'value')]),
    ('int f(uint16_t a, uint16_t b) { return int(a) * int(b); }', [('vii', 'listed')]),
    ('int f(uint16_t a, uint8_t b) { return (int)a * (int)b; }', [('vii', 'value')]),
    ('uint32_t f(uint16_t a, uint16_t b) { return uint32_t(a) * uint32_t(b); }', []),
    ('int f(uint32_t a, uint16_t b) { return (int)(uint16_t)a * (int)b; }', [('vii', 'listed'), ('i', 'listed')]),
    ('int f(uint16_t a, uint16_t b) { if (a > 1000 || b > 1000) return 0; return int(a) * int(b); }',
     [('vii', 'bounded')]),
    # (ix): a comparator's result as the difference of what it compares
    ('int cmp(uint32_t a, uint32_t b) { return (int)a - (int)b; }', [('ix', 'listed')]),
    ('int f(const void *x, const void *y) { return *(const int *)x - *(const int *)y; }', [('ix', 'listed')]),
    ('int cmp(uint16_t a, uint16_t b) { return (int)a - (int)b; }', [('ix', 'value')]),
    ('int cmp(uint16_t a, uint16_t b) { return a - b; }', [('ix', 'value')]),
    ('int cmp(uint32_t a, uint32_t b) { return a < b ? -1 : a > b; }', []),
    ('int cmp(int a, int b) { if (a < 0 || b < 0) return 0; return a - b; }', [('ix', 'bounded')]),
    ('int diff(int a, int b) { return a - b; }', []),  # not an order
    ('int vrx_comparison_len(size_t a, size_t b) { return (int)a - (int)b; }', [('ix', 'listed'), ('i', 'listed'),
                                                                            ('i', 'listed')]),
    ('int len_cmp(size_t a, size_t b) { return (a > b) - (a < b); }', [('ix', 'value')]),
    # (x): a 64-bit signed sum of two 64-bit quantities, neither bounded
    ('int64_t f(int64_t off, int64_t len) { int64_t end = off + len; return end; }', [('x', 'listed')]),
    ('bool f(int64_t off, int64_t len, int64_t size) { return off - len > size; }', [('x', 'listed')]),
    ('void f(int64_t *off, int64_t n) { *off += n; }', [('x', 'listed')]),
    ('void f(int64_t *off, int64_t n) { if (n < 0 || n > 4096) return; *off -= n; }', [('x', 'listed')]),
    ('int64_t f(int64_t off, int64_t len) { int64_t end;\n'
     '  if (__builtin_add_overflow(off, len, &end)) return -1; return end; }', []),
    ('int64_t f(int64_t off, int64_t len) { if (off < 0 || len < 0 || off > (1LL << 40) || len > (1LL << 40))\n'
     '  return -1; return off + len; }', [('x', 'bounded')]),
    ('int64_t f(int64_t off, int64_t len) { if (off < 0 || len < 0 || off > (1LL << 40)) return -1;\n'
     '  return off + len; }', [('x', 'listed')]),
    ('int64_t f(int64_t off, int32_t len) { return off + len; }', []),  # a narrower operand
    ('int64_t f(int32_t a, int32_t b) { return (int64_t)a + b; }', []),
    ('int64_t f(int64_t a) { return a + 1; }', []),
    ('uint64_t f(uint64_t a, uint64_t b) { return a + b; }', []),  # unsigned: the wrap is defined
    ('long f(const char *p, const char *q, long n) { return n + (p - q); }', []),  # a place in an object
    ('long f(long y1, long y2) { if (y1 > 9999 || y1 < -9999 || y2 > 9999 || y2 < -9999) return 0;\n'
     '  return y1 / 4 - y2 / 4; }', [('x', 'value')]),
    # (xi): a cast inside a function template that narrows in the
    # instantiation a call makes, the call being the site
    ('template <class T> T get(size_t v) { return static_cast<T>(v); }\n'
     'uint16_t f(uint64_t n) { return get<uint16_t>(n); }', [('xi', 'listed')]),
    ('template <class T> T get(size_t v) { return static_cast<T>(v); }\n'
     'uint64_t f(uint64_t n) { return get<uint64_t>(n); }', []),
    ('template <class T> T get(size_t v) { return static_cast<T>(v); }\n'
     'uint16_t f(uint64_t n) { if (n > 100) return 0; return get<uint16_t>(n); }', [('iii', 'value'), ('xi', 'bounded')]),
    ('template <class T> T get(size_t v) { return (T)v; }\n'
     'uint16_t f(uint64_t n) { if (n > 70000) return 0; return get<uint16_t>(n); }', [('iii', 'value'), ('xi', 'listed')]),
    ('template <class T> T get(size_t v) { if (!korvi::fits<T>(v)) return 0; return static_cast<T>(v); }\n'
     'uint16_t f(uint64_t n) { return get<uint16_t>(n); }', [('xi', 'checked')]),
    ('template <class T> T get(size_t v) { if (!korvi::fits<T>(v)) return 0; v += 1; return static_cast<T>(v); }\n'
     'uint16_t f(uint64_t n) { return get<uint16_t>(n); }', [('xi', 'listed')]),
    ('template <class T> T get(size_t v) { if (korvi::fits<T>(v)) return static_cast<T>(v); return 0; }\n'
     'uint16_t f(uint64_t n) { return get<uint16_t>(n); }', [('xi', 'checked')]),
    ('template <class T> T get(size_t v) { if (korvi::fits<T>(v)) return 0; return static_cast<T>(v); }\n'
     'uint16_t f(uint64_t n) { return get<uint16_t>(n); }', [('xi', 'listed')]),
    # a comparison in the template bounds the operand for the targets it
    # fits, read through a cast only as wide as the cast
    ('template <class T> uint8_t lo(T v) { if ((uint32_t)v > 0xff) return 0; return (uint8_t)v; }\n'
     'uint8_t f(uint32_t n) { return lo(n); }\nuint8_t g(uint64_t n) { return lo(n); }',
     [('iii', 'value'), ('xi', 'checked'), ('xi', 'listed'), ('xi', 'listed')]),
    ('template <class T> uint8_t lo(T v) { if (v > 0xff) return 0; return (uint8_t)v; }\n'
     'uint8_t f(int32_t n) { return lo(n); }\nuint8_t g(uint64_t n) { return lo(n); }',
     [('iii', 'value'), ('xi', 'listed'), ('xi', 'checked')]),
    ('template <class T> uint8_t lo(T v) { if (v < 0x1ff) return (uint8_t)v; return 0; }\n'
     'uint8_t g(uint64_t n) { return lo(n); }', [('iii', 'value'), ('xi', 'listed')]),
    ('enum E : uint32_t { A = 1, B = 300 }; template <class T> uint8_t lo(T v) { return (uint8_t)v; }\n'
     'uint8_t f(E e) { return lo(e); }', [('xi', 'listed')]),
    ('template <class T> uint8_t lo(T v) { return (uint8_t)v; }\n'
     'uint8_t f(uint32_t n) { return lo(n); }\nuint8_t g(uint8_t n) { return lo(n); }', [('xi', 'listed')]),
    ('template <class T> T rd(const uint8_t *p) { uint64_t v = 0;\n'
     '  for (size_t i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i); return (T)v; }\n'
     'uint16_t f(const uint8_t *p) { return rd<uint16_t>(p); }', [('xi', 'listed')]),
    ('template <int N, class T> T get(size_t v) { return static_cast<T>(v + N); }\n'
     'uint16_t f(uint64_t n) { return get<4, uint16_t>(n); }', [('xi', 'listed')]),
    ('template <class T> bool get(size_t v, T *o) { return korvi::narrow_to(v, o); }\n'
     'bool f(uint64_t n, uint16_t *o) { return get(n, o); }', []),
    # (viii): into an enumeration
    ('enum E { A = 0, B = 1 }; E f(uint32_t v) { return (E)v; }', [('viii', 'listed')]),
    ('enum E { A = 0, B = 1 }; E f(uint32_t v) { if (v > B) return A; return (E)v; }', [('viii', 'bounded')]),
    ('enum E { A = 0, B = 1 }; E f(bool v) { return (E)v; }', []),
    # each way of accepting a value beside a mutant of it that must not pass
    ('uint8_t f(int v) { return (uint8_t)200; }', [('i', 'value')]),
    ('uint8_t f(int v) { return (uint8_t)300; }', [('i', 'listed')]),
    ('uint8_t f(uint32_t v) { return (uint8_t)(v & 0x1ff); }', [('i', 'listed')]),
    ('uint8_t f(uint64_t v) { return (uint8_t)(v >> 55); }', [('i', 'listed')]),
    ('uint8_t f(uint32_t v) { return (uint8_t)(v % 256); }', [('i', 'value')]),
    ('uint8_t f(uint32_t v) { return (uint8_t)(v % 257); }', [('i', 'listed')]),
    ('int8_t f(int v) { return (int8_t)(v % 128); }', [('i', 'value')]),
    ('int8_t f(int v) { return (int8_t)(v % 200); }', [('i', 'listed')]),
    ('uint16_t f(uint32_t n) { return (uint16_t)(n / 65536); }', [('i', 'value')]),
    ('uint16_t f(uint64_t n) { return (uint16_t)(n / 65536); }', [('i', 'listed')]),
    ('struct S { unsigned b : 8; }; uint8_t f(S s) { return (uint8_t)s.b; }', [('i', 'value')]),
    ('struct S { unsigned b : 9; }; uint8_t f(S s) { return (uint8_t)s.b; }', [('i', 'listed')]),
    ('#include <algorithm>\nuint16_t f(size_t n) { return (uint16_t)std::min(n, (size_t)65535); }', [('i', 'value')]),
    ('#include <algorithm>\nuint16_t f(size_t n) { return (uint16_t)std::min(n, (size_t)65536); }', [('i', 'listed')]),
    ('#include <algorithm>\nuint16_t f(size_t n) { return (uint16_t)std::max(n, (size_t)10); }', [('i', 'listed')]),
    ('#include <algorithm>\nuint16_t f(size_t n) { return (uint16_t)std::clamp(n, (size_t)0, (size_t)100); }',
     [('i', 'value')]),
    ('#include <algorithm>\nuint16_t f(size_t n) { return (uint16_t)std::clamp(n, (size_t)0, (size_t)70000); }',
     [('i', 'listed')]),
    ('uint16_t f(const char *s) { return (uint16_t)strnlen(s, 70000); }', [('i', 'listed')]),
    ('uint16_t f(const char *s, size_t m) { return (uint16_t)strnlen(s, m); }', [('i', 'listed')]),
    ('uint16_t f(uint16_t a, uint16_t b) { return (uint16_t)(a | b); }', [('i', 'value')]),
    ('uint16_t f(uint16_t a, uint32_t b) { return (uint16_t)(a | b); }', [('i', 'listed')]),
    ('uint16_t f(uint16_t a, uint16_t b) { return (uint16_t)(a + b); }', [('i', 'listed')]),
    ('void f(uint8_t *p) { *p ^= 0x7f; }', [('iii', 'value')]),
    ('void f(uint8_t *p) { *p ^= 0x1ff; }', [('iii', 'listed')]),
    ('uint8_t f(uint8_t a, bool b) { return b ? a : 0; }', [('iii', 'value')]),
    ('uint8_t f(uint8_t a, bool b) { return b ? a : 256; }', [('iii', 'listed')]),
    ('uint16_t f(size_t n) { if (!korvi::fits<uint32_t>(n)) return 0; return (uint16_t)n; }',
     [('iv', 'checked'), ('iii', 'value'), ('i', 'listed')]),
    ('#include <utility>\nuint16_t f(size_t n) { if (!std::in_range<uint16_t>(n)) return 0; return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'bounded')]),
    ('#include <utility>\nuint16_t f(size_t n) { if (std::in_range<uint16_t>(n)) return 0; return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('#define MAX 70000\nuint16_t f(size_t n) { KORVI_BOUND(n < MAX); return (uint16_t)n; }', [('i', 'listed')]),
    ('uint16_t f(size_t n) { KORVI_BOUND(n < 100 || n > 200); return (uint16_t)n; }', [('i', 'listed')]),
    ('uint16_t f(size_t n) { KORVI_BOUND(n < 100 && n > 20); return (uint16_t)n; }', [('i', 'bounded')]),
    ('uint16_t f(size_t n, bool b) { if (b) { if (n > 9) return 0; } return (uint16_t)n; }', [('iii', 'value'), ('i', 'listed')]),
    ('uint16_t f(size_t n) { if (n > 9) goto out; return (uint16_t)n; out: return 0; }', [('i', 'bounded'), ('iii', 'value')]),
    ('uint16_t f(size_t n) { for (;;) { if (n > 9) break; return (uint16_t)n; } return 0; }', [('i', 'bounded'), ('iii', 'value')]),
    ('uint16_t f(size_t n) { do { if (n > 9) continue; } while (0); return (uint16_t)n; }', [('i', 'listed')]),
    ('uint16_t f(size_t n, size_t *p) { if (n > 9) return 0; *p = 1; return (uint16_t)n; }', [('iii', 'value'), ('i', 'bounded')]),
    ('uint16_t f(size_t n) { if (n > 9) return 0; size_t *p = &n; *p = 100000; return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('void g(size_t &r); uint16_t f(size_t n) { if (n > 9) return 0; g(n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('uint16_t f(size_t n) { if (n > 9) return 0; auto h = [&]() { n = 100000; }; h(); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('void g(const size_t &r); uint16_t f(size_t n) { if (n > 9) return 0; g(n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'bounded')]),
    ('struct S { size_t len; }; void g(S *s); uint16_t f(S *s) { if (s->len > 9) return 0; g(s);\n'
     '  return (uint16_t)s->len; }', [('iii', 'value'), ('i', 'listed')]),
    ('struct S { size_t len; }; void g(const S *s); uint16_t f(S *s) { if (s->len > 9) return 0; g(s);\n'
     '  return (uint16_t)s->len; }', [('iii', 'value'), ('i', 'bounded')]),
    ('struct S { size_t len; void grow(); }; uint16_t f(S &s) { if (s.len > 9) return 0; s.grow();\n'
     '  return (uint16_t)s.len; }', [('iii', 'value'), ('i', 'listed')]),
    ('struct S { size_t len; }; void g(S *s); uint16_t f(S s) { if (s.len > 9) return 0; g(&s);\n'
     '  return (uint16_t)s.len; }', [('iii', 'value'), ('i', 'listed')]),
    ('void g(int, ...); uint16_t f(size_t n) { if (n > 9) return 0; g(1, &n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('uint16_t f(size_t n, void (*g)(size_t *)) { if (n > 9) return 0; g(&n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    # a loop below the bound runs its site again after the writes of its round
    ('void f(uint16_t *p, size_t n) { if (n > 9) return;\n'
     '  for (int i = 0; i < 4; i++) { p[i] = (uint16_t)n; n *= 1000; } }', [('i', 'listed')]),
    ('void f(uint16_t *p, size_t n) { if (n > 9) return;\n'
     '  for (int i = 0; i < 4; i++, n *= 1000) { p[i] = (uint16_t)n; } }', [('i', 'listed')]),
    ('void f(uint16_t *p, size_t n) { if (n > 9) return; while (p[0]) { p[1] = (uint16_t)n; n *= 1000; } }',
     [('i', 'listed')]),
    ('void f(uint16_t *p, size_t n) { if (n > 9) return; do { p[1] = (uint16_t)n; } while (n++ < 100000); }',
     [('i', 'listed')]),
    ('void f(uint16_t *p, size_t n) { for (int i = 0; i < 4; i++) { if (n > 9) return;\n'
     '  p[i] = (uint16_t)n; n *= 1000; } }', [('i', 'bounded')]),
    ('void f(uint16_t *p, size_t n) { while (n < 9) { p[0] = (uint16_t)n; n *= 1000; } }', [('i', 'bounded')]),
    ('void f(uint16_t *p, size_t n, size_t m) { if (n > 9) return;\n'
     '  for (int i = 0; i < 4; i++) { p[i] = (uint16_t)n; m *= 1000; } }', [('i', 'bounded')]),
    ('void *f(HPOOL_CTX *c, uint32_t n, bool b) { uint32_t k = n; if (b) { k = k * 2; }\n'
     '  return _hpool_array(c, 8, k, "x"); }', [('vi', 'listed')]),
    ('void f(HPOOL_CTX *c, uint32_t n) { if (n > 1000) return; uint32_t k = n + 1;\n'
     '  for (int i = 0; i < 4; i++) { _hpool_array(c, 8, k, "x"); k *= 1000; } }', [('vi', 'listed')]),
    ('void f(HPOOL_CTX *c, uint32_t n) { if (n > 1000) return; uint32_t k = n + 1;\n'
     '  for (int i = 0; i < 4; i++) { _hpool_array(c, 8, k, "x"); } }', [('vi', 'bounded')]),
    ('struct B { size_t length; }; bool p(const B *b, const char *f, ...); int f(B in) {\n'
     '  if (in.length > 0xFFFF) return 1; if (!p(&in, "x")) return (unsigned)in.length; return 0; }',
     [('i', 'bounded')]),
    ('struct B { size_t length; }; bool p(B *b, const char *f, ...); int f(B in) {\n'
     '  if (in.length > 0xFFFF) return 1; if (!p(&in, "x")) return (unsigned)in.length; return 0; }',
     [('i', 'listed')]),
    ('struct S { size_t len; }; uint16_t f(S *s, S *t) { if (s->len > 9) return 0; s = t;\n'
     '  return (uint16_t)s->len; }', [('iii', 'value'), ('i', 'listed')]),
    ('struct S { size_t len; }; uint16_t f(S *s) { if (s->len > 9) return 0; s++; return (uint16_t)s->len; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('struct S { size_t len; }; uint16_t f(S s, S t) { if (s.len > 9) return 0; s = t; return (uint16_t)s.len; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('struct S { size_t len; size_t cap; }; uint16_t f(S s) { if (s.len > 9) return 0; s.cap = 1;\n'
     '  return (uint16_t)s.len; }', [('iii', 'value'), ('i', 'bounded')]),
    # two functions of one macro expansion are both walked; a name the
    # macro spells carries no fact of another one
    ('#define TWO(T) T f(uint64_t r) { return (T)(r & 0xff); }\\\n  T g(uint64_t r) { return (T)r; }\nTWO(uint16_t)',
     [('i', 'listed'), ('i', 'listed')]),
    ('#define F(T) T f(uint64_t a, uint64_t b) { if (a > 9) return 0; return (T)b; }\nF(uint16_t)',
     [('iii', 'value'), ('i', 'listed')]),
    ('void log(int, const char *, ...); uint16_t f(size_t n) { if (n > 9) return 0; log(1, "%zu", n);\n'
     '  return (uint16_t)n; }', [('iii', 'value'), ('i', 'bounded')]),
    ('struct S { size_t len; }; void log(int, ...); uint16_t f(S *s) { if (s->len > 9) return 0; log(1, s);\n'
     '  return (uint16_t)s->len; }', [('iii', 'value'), ('i', 'listed')]),
    ('uint16_t f(size_t n, void (*g)(size_t &)) { if (n > 9) return 0; g(n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'listed')]),
    ('uint16_t f(size_t n, void (*g)(size_t)) { if (n > 9) return 0; g(n); return (uint16_t)n; }',
     [('iii', 'value'), ('i', 'bounded')]),
    ('enum E { A = 1, B = 300 }; void f(uint8_t *p, E e) { *p = e; }', [('iii', 'listed')]),
    ('enum E { A = 0, B = 1 }; E f(uint32_t v) { if (v > 2) return A; return (E)v; }', [('viii', 'listed')]),
    # (xii): a bounds check whose own sum wraps, refused in each place a
    # condition stands, and the sound rewrites and bounded sums accepted
    ('bool f(uint32_t off, uint32_t k, uint32_t len) { if (off + k > len) return false; return true; }',
     [('xii', 'listed')]),
    ('bool f(size_t off, size_t n, size_t size) { if (off + n <= size) return true; return false; }',
     [('xii', 'listed')]),
    ('bool f(size_t off, size_t n, size_t size) { if (size < off + n) return false; return true; }',
     [('xii', 'listed')]),
    ('void f(size_t off, size_t n, size_t size) { while (off + n <= size) off += 2; }', [('xii', 'listed')]),
    ('void f(size_t off, size_t n, size_t size) { do off++; while (off + n <= size); }', [('xii', 'listed')]),
    ('void f(size_t n, size_t size) { for (size_t o = 0; o + n <= size; o += n) {} }', [('xii', 'listed')]),
    ('int f(size_t off, size_t n, size_t size) { return off + n > size ? -1 : 0; }', [('xii', 'listed')]),
    ('bool f(size_t off, size_t n, size_t size) { if (n == 0 || off + n > size) return false; return true; }',
     [('xii', 'listed')]),
    ('bool f(uint32_t off, uint32_t k, uint32_t len) { if ((size_t)(off + k) > len) return false; return true; }',
     [('xii', 'listed')]),
    ('bool f(const uint8_t *p, const uint8_t *end, size_t n) { if (p + n > end) return false; return true; }',
     [('xii', 'listed')]),
    ('bool f(const uint8_t *p, const uint8_t *end, size_t n) { while (p + n <= end) p += n; return true; }',
     [('xii', 'listed')]),
    ('bool f(uint32_t off, uint32_t k, uint32_t len) { if (off > len) return false;\n'
     '  if (off + k > len) return false; return true; }', [('xii', 'listed')]),
    # a loop index stepped by no more than the sum adds, from a known start,
    # below a bound of known range; not when the step is larger, the index
    # is set in the body, or the bound may be the top of the type
    ('void f(const uint8_t *p, uint32_t len) { for (uint64_t i = 0; i + 8 <= len; i += 8) {} }',
     [('xii', 'bounded')]),
    ('void f(uint16_t len) { int i = 0; while (i + 4 <= len) i += 2; }', [('xii', 'bounded')]),
    ('void f(uint32_t len) { for (uint32_t i = 0; i + 4 <= len; i += 8) {} }', [('xii', 'listed')]),
    ('void f(uint32_t len) { for (uint32_t i = 0; i + 4 <= len; i += 4) {} }', [('xii', 'listed')]),
    ('void f(uint16_t len, int j) { for (int i = 0; i + 4 <= len; i += 4) { i = j; } }', [('xii', 'listed')]),
    # an assertion's condition is not a check of input
    ('void f(size_t a, size_t b) { KORVI_ASSERT(a + b <= 64); }', []),
    # the sum as a value, not a check; a difference; the test of the wrap
    ('size_t f(size_t off, size_t n) { return off + n; }', []),
    ('bool f(size_t off, size_t k, size_t len) { if (k > len || off > len - k) return false; return true; }', []),
    ('bool f(size_t off, size_t n, size_t len) { if (off > len) return false;\n'
     '  if (n > len - off) return false; return true; }', []),
    ('bool f(size_t off, size_t n) { if (off + n < off) return false; return true; }', []),
    # sums that cannot wrap: narrower operands summed wider, constants,
    # sizeof, and an operand bounded above by an earlier check
    ('bool f(uint32_t off, uint32_t k, size_t len) { if ((size_t)off + k > len) return false; return true; }',
     [('xii', 'value')]),
    ('bool f(uint16_t off, uint16_t k, uint32_t len) { if (off + k > len) return false; return true; }',
     [('xii', 'value')]),
    ('bool f(size_t len) { if (4 + sizeof(uint64_t) > len) return false; return true; }', [('xii', 'value')]),
    ('bool f(size_t off, size_t len) { if (off > 4096) return false; if (off + 8 > len) return false; return true; }',
     [('xii', 'bounded')]),
    ('bool f(size_t off, size_t n, size_t len) { if (off > 4096 || n > 4096) return false;\n'
     '  if (off + n > len) return false; return true; }', [('xii', 'bounded')]),
    ('bool f(size_t off, size_t n, size_t len) { if (off > 4096) return false; off = n;\n'
     '  if (off + 8 > len) return false; return true; }', [('xii', 'listed')]),
    ('bool f(const uint8_t *p, const uint8_t *end, uint32_t n) { if (p + n > end) return false; return true; }',
     [('xii', 'value')]),
    ('bool f(const uint8_t *p, const uint8_t *end, size_t n) { if (n > 64) return false;\n'
     '  if (p + n > end) return false; return true; }', [('xii', 'bounded')]),
]


@unittest.skipIf(size_check is None, 'libclang is not installed')
class SizeCheck(unittest.TestCase):
    def sites(self, body):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'x.cpp')
            with open(path, 'w') as f:
                f.write(PRELUDE + body + '\n')
            args = ['-x', 'c++', '-std=c++20', '-I' + os.path.join(ROOT, 'src'),
                    '-I' + os.path.join(ROOT, 'include'), '-DKORVI_ASSERTIONS', '-DKORVI_BUILDING_LIBRARY',
                    '-Wno-everything', '-Wshorten-64-to-32', '-Wimplicit-int-conversion']
            tu = size_check.ci.Index.create().parse(path, args=args)
            errors = [x.spelling for x in tu.diagnostics if x.severity >= 3]
            self.assertEqual(errors, [])
            w = size_check.Walker([os.path.realpath(path)], size_check.lines_of)
            w.run(tu)
            w.diagnosed(tu)
            return [(s.kind, s.verdict) for s in w.sites]

    def test_cases(self):
        for body, want in CASES:
            with self.subTest(body=body):
                self.assertEqual(self.sites(body), want)


if __name__ == '__main__':
    unittest.main()
