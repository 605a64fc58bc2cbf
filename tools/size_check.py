#!/usr/bin/env python3
"""The size check: every place where the library narrows an integer, read
from the compiler's view of the code (libclang over compile_commands.json).

Three kinds of site are listed:

  (i)   an explicit cast (C-style, static_cast, functional) of an expression
        of a 64-bit integer type to a narrower integer type;
  (ii)  an arithmetic expression (binary +, -, * or <<) evaluated in 32 bits
        or less whose result is widened, without a cast, into a 64-bit size:
        a value of type size_t (or a container's size_type), or an argument
        of an allocation or copy call (ALLOC_COPY below) - the `n + 1` or
        `n * size` of a uint32_t count, which wraps before it is widened;
  (iii) an implicit conversion into an 8- or 16-bit integer from a wider one,
        including the store of a compound assignment (`u16 += n`).

Each site is one of:

  checked   the conversion is the checked narrowing of src/os/narrow.h: a
            call of korvi::fits, korvi::narrow_to or korvi::low_bits.  These
            calls are counted per kind from their template arguments (a
            64-bit source to a narrower type is (i), an 8- or 16-bit target
            from a wider one is (iii), anything else "other").  low_bits is
            the cut a format or an algorithm asks for (hash mixing, a byte
            taken out of a word, the low half of a field a record defines
            so), and is how such a cut is written when its own value does
            not show it fits.
  value     the expression's own value shows it fits, as the compiler folds
            it: a constant, a mask (`x & 0xff`), a shift (`x >> 56`), a
            remainder by a constant, a comparison, a bit-field, the smaller
            operand of std::min, the bounds of std::clamp, the bound of
            strnlen, an operand of a narrower type (the integer
            promotions), the branches of `x < C ? x : C` as the condition
            leaves them (C a constant or of a narrower range), and +, -, *,
            <<, |, ^ over such ranges; for a compound assignment, a |=, ^=
            or %= of a value that fits the field.  A byte
            extraction written `(uint8_t)(v >> 24)` or `(uint8_t)(v & 0xff)`
            is recognised this way and needs nothing more.
  bounded   every variable the expression reads (a local, a parameter, a
            member chain such as `hdr->count`, a call, a subscript: each
            taken whole) appears as an operand of a comparison (<, <=, >,
            >=, ==, !=) or of a call of fits, narrow_to, std::in_range,
            std::cmp_* or the generated code's value_fits that the check
            sees in the same function and that dominates the site in one of
            these ways:
              - the condition of an enclosing if (the site in either
                branch), while, for or do, or of an enclosing ?: (the site
                in a branch), or the left side of an enclosing && or ||;
              - an earlier if in an enclosing block whose then-branch ends
                in return, goto, break, continue or throw (an early exit),
                or assigns the variable (a clamp);
              - an earlier KORVI_ASSERT or KORVI_ASSERT_EXPENSIVE statement
                in an enclosing block.
            A site is bounded, too, where the latest assignment (or the
            declaration) of a variable it reads, among the earlier
            statements of an enclosing block, gives that variable a value
            whose range (as for "value") makes the site fit: `n =
            std::min<size_t>(n, 0xffff); put16(p, uint16_t(n));`; in that
            reckoning a dominating comparison of a variable with a constant
            (as above; !, && and || taken apart) bounds the variable, so
            that `if (a > 255 || b > 0xffff) return -1; size_t n = 9 + a +
            b; put32(p, (uint32_t)n);` is bounded too.  In that reckoning
            an assignment or an early exit counts only while no later
            statement up to the site (the site's own statement included)
            writes the variable (=, a compound assignment, ++, --, or its
            address taken).  The first rule, a comparison that merely names
            the variable, is not flow-sensitive: a variable written again
            between its comparison and the site is not noticed there.
  annotated the site carries a one-line note of its bound, `// bound: <why
            it fits>` (the reason must not be empty), trailing any line of
            the site's expression or alone on the line just above it.
  listed    none of these: the test fails, naming file:line and the kind.

The check runs over every entry of compile_commands.json whose file is under
src/ or the generated sources' folder, and reports each site once (a header
read by many translation units is reported once).  A known-sites file, if
given, names sites still listed without failing, one a line as the check
prints them without the line and column: `<file> (<kind>) <tokens>`; a line
names as many sites of that file as it appears times.  A known site no
longer listed is reported, and does not fail.
"""

import argparse
import ctypes
import json
import multiprocessing
import os
import re
import shlex
import sys
from collections import Counter, defaultdict

try:
    import clang.cindex as ci
except ImportError:  # the Debian bindings, when another python runs this
    sys.path.append('/usr/lib/python3/dist-packages')
    import clang.cindex as ci

K = ci.CursorKind
T = ci.TypeKind

ANNOTATION = '// bound:'
CHECKED_CALLS = {'fits', 'narrow_to', 'low_bits'}
GUARD_CALLS = CHECKED_CALLS | {'value_fits', 'in_range', 'cmp_less', 'cmp_less_equal', 'cmp_greater',
                               'cmp_greater_equal', 'cmp_equal', 'cmp_not_equal'}
COMPARISONS = {'<', '<=', '>', '>=', '==', '!='}
ALLOC_COPY = {
    'malloc', 'calloc', 'realloc', 'memcpy', 'memmove', 'memset', 'memcmp', 'strncpy',
    'strndup', 'reallocarray', 'hp_alloc', 'hp_zalloc', 'hp_realloc', 'hp_array',
    'hp_zero_array', 'hp_realloc_array', 'hp_memdup', 'hp_strndup', 'resize', 'reserve',
    'assign', 'append', 'insert',
}
EXITS = {K.RETURN_STMT, K.GOTO_STMT, K.BREAK_STMT, K.CONTINUE_STMT, K.CXX_THROW_EXPR}
FUNCS = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION,
         K.FUNCTION_TEMPLATE}
CASTS = {K.CSTYLE_CAST_EXPR, K.CXX_STATIC_CAST_EXPR, K.CXX_FUNCTIONAL_CAST_EXPR}

SIGNED = {T.CHAR_S, T.SCHAR, T.SHORT, T.INT, T.LONG, T.LONGLONG, T.INT128, T.WCHAR}
UNSIGNED = {T.CHAR_U, T.UCHAR, T.USHORT, T.UINT, T.ULONG, T.ULONGLONG, T.UINT128,
            T.CHAR16, T.CHAR32}

_lib = None


def _evaluator():
    global _lib
    if _lib is None:
        lib = ci.conf.lib
        lib.clang_Cursor_Evaluate.argtypes = [ci.Cursor]
        lib.clang_Cursor_Evaluate.restype = ctypes.c_void_p
        lib.clang_EvalResult_getKind.argtypes = [ctypes.c_void_p]
        lib.clang_EvalResult_getKind.restype = ctypes.c_int
        lib.clang_EvalResult_isUnsignedInt.argtypes = [ctypes.c_void_p]
        lib.clang_EvalResult_isUnsignedInt.restype = ctypes.c_uint
        lib.clang_EvalResult_getAsUnsigned.argtypes = [ctypes.c_void_p]
        lib.clang_EvalResult_getAsUnsigned.restype = ctypes.c_ulonglong
        lib.clang_EvalResult_getAsLongLong.argtypes = [ctypes.c_void_p]
        lib.clang_EvalResult_getAsLongLong.restype = ctypes.c_longlong
        lib.clang_EvalResult_dispose.argtypes = [ctypes.c_void_p]
        _lib = lib
    return _lib


def evaluate(cur):
    """The integer value of a constant expression, or None."""
    lib = _evaluator()
    res = lib.clang_Cursor_Evaluate(cur)
    if not res:
        return None
    try:
        if lib.clang_EvalResult_getKind(res) != 1:  # CXEval_Int
            return None
        if lib.clang_EvalResult_isUnsignedInt(res):
            return lib.clang_EvalResult_getAsUnsigned(res)
        return lib.clang_EvalResult_getAsLongLong(res)
    finally:
        lib.clang_EvalResult_dispose(res)


def int_type(t, enums=False):
    """(bits, signed) of an integer type, or None (bool is not, nor an enum
    unless asked: an enum converts from its underlying type)."""
    c = t.get_canonical()
    k = c.kind
    if k == T.ENUM and enums:
        return int_type(c.get_declaration().enum_type)
    if k in SIGNED:
        return c.get_size() * 8, True
    if k in UNSIGNED:
        return c.get_size() * 8, False
    return None


def type_range(t):
    it = int_type(t)
    if it is None:
        c = t.get_canonical()
        if c.kind == T.BOOL:
            return (0, 1)
        if c.kind == T.ENUM:
            return enum_range(c)
        return None
    bits, signed = it
    if signed:
        return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1)
    return (0, (1 << bits) - 1)


_enum_cache = {}


def enum_range(t):
    d = t.get_declaration()
    key = d.hash
    if key not in _enum_cache:
        vals = [c.enum_value for c in children(d) if c.kind == K.ENUM_CONSTANT_DECL]
        _enum_cache[key] = (min(vals), max(vals)) if vals else type_range(d.enum_type)
    return _enum_cache[key]


def within(r, t):
    tr = type_range(t)
    if tr is not None and t.get_canonical().kind == T.CHAR_S:
        tr = (-128, 255)  # a plain char holds a byte, either way round
    return r is not None and tr is not None and tr[0] <= r[0] and r[1] <= tr[1]


_acc = None


def _collect(child, parent, data):
    _acc.append(child)
    return 1  # CXChildVisit_Continue


_CALLBACK = ci.callbacks['cursor_visit'](_collect)


def children(cur):
    """children(cur), without its per-child checks (the walk's cost)."""
    global _acc
    _acc = out = []
    ci.conf.lib.clang_visitChildren(cur, _CALLBACK, None)
    tu = cur._tu
    for c in out:
        c._tu = tu
    return out


def exprs(cur):
    return [c for c in children(cur) if c.kind.is_expression()]


def cast_operand(cur):
    """What an explicit cast converts (through the conversion a C-style
    cast leaves implicit)."""
    ch = exprs(cur)
    if not ch:
        return None
    src = ch[-1]
    if src.kind == K.UNEXPOSED_EXPR and src.type.get_canonical() == cur.type.get_canonical():
        inner = exprs(src)
        if len(inner) == 1:
            src = inner[0]
    return src


def strip(cur):
    while cur.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR):
        ch = exprs(cur)
        if len(ch) != 1:
            break
        cur = ch[0]
    return cur


def tokens(cur):
    return [t.spelling for t in cur.get_tokens()]


def binop(cur, ch):
    """The operator of a binary (or compound assignment) expression: the
    token after its left operand's."""
    toks = tokens(cur)
    n = len(tokens(ch[0]))
    if 0 < n < len(toks):
        return toks[n]
    # an operand from a macro leaves the tokens empty: read the operator
    # from the text just before the right operand, where the macro expands
    st = ch[-1].extent.start
    if st.file is None:
        return None
    text = text_of(st.file.name)
    i = st.offset - 1
    while i >= 0 and text[i] in ' \t\n(':
        i -= 1
    j = i
    while j >= 0 and i - j < 3 and text[j] in '+-*/%<>=!&|^,':
        j -= 1
    op = text[j + 1:i + 1]
    return op or None


def callee_name(cur):
    name = cur.spelling
    if name:
        return name
    ch = list(children(cur))
    if ch:
        return strip(ch[0]).spelling
    return ''


# the ranges earlier assignments give to variables (see assigned_ranges)
_env = {}


def value_range(cur, depth=0):
    """The values an integer expression can take, as (lo, hi), or None."""
    if depth > 40:
        return type_range(cur.type)
    k = cur.kind
    tr = type_range(cur.type)
    if tr is None:
        return None
    v = evaluate(cur)
    if v is not None:
        return (v, v)
    if _env and k in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
        r = _env.get(tuple(tokens(cur)))
        if r is not None and tr[0] <= r[0] and r[1] <= tr[1]:
            return r
    if k == K.DECL_REF_EXPR:
        return tr
    if k in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or k in CASTS:
        ch = exprs(cur)
        if len(ch) == 1:
            r = value_range(ch[0], depth + 1)
            return r if r is not None and tr[0] <= r[0] and r[1] <= tr[1] else tr
        return tr
    if k == K.MEMBER_REF_EXPR:
        ref = cur.referenced
        if ref is not None and ref.kind == K.FIELD_DECL and ref.is_bitfield():
            w = ref.get_bitfield_width()
            if tr[0] < 0:
                return (-(1 << (w - 1)), (1 << (w - 1)) - 1)
            return (0, (1 << w) - 1)
        return tr
    if k == K.CONDITIONAL_OPERATOR:
        ch = exprs(cur)
        if len(ch) == 3:
            a = refine(ch[0], ch[1], True, value_range(ch[1], depth + 1))
            b = refine(ch[0], ch[2], False, value_range(ch[2], depth + 1))
            if a and b:
                return clamp((min(a[0], b[0]), max(a[1], b[1])), tr)
        return tr
    if k == K.UNARY_OPERATOR:
        ch = exprs(cur)
        tk = next(iter(cur.get_tokens()), None)
        op = tk.spelling if tk is not None else None
        if op == '!':
            return (0, 1)
        if op == '-' and ch:
            r = value_range(ch[0], depth + 1)
            if r:
                return clamp((-r[1], -r[0]), tr)
        return tr
    if k == K.CALL_EXPR:
        name = callee_name(cur)
        args = [a for a in cur.get_arguments()]
        if name == 'strnlen' and len(args) == 2:
            b = value_range(args[1], depth + 1)
            if b and b[0] >= 0:
                return clamp((0, b[1]), tr)
        if name == 'clamp' and len(args) == 3:
            lo = value_range(args[1], depth + 1)
            hi = value_range(args[2], depth + 1)
            if lo and hi:
                return clamp((lo[0], hi[1]), tr)
        if name in ('min', 'max') and len(args) == 2:
            a = value_range(args[0], depth + 1)
            b = value_range(args[1], depth + 1)
            if a and b:
                if name == 'min':
                    return clamp((min(a[0], b[0]), min(a[1], b[1])), tr)
                return clamp((max(a[0], b[0]), max(a[1], b[1])), tr)
        return tr
    if k == K.BINARY_OPERATOR:
        ch = exprs(cur)
        if len(ch) != 2:
            return tr
        op = binop(cur, ch)
        if op in COMPARISONS or op in ('&&', '||'):
            return (0, 1)
        if op == ',':
            return value_range(ch[1], depth + 1)
        a = value_range(ch[0], depth + 1)
        b = value_range(ch[1], depth + 1)
        if a is None or b is None:
            return tr
        return clamp(arith(op, a, b, tr), tr)
    return tr


FLIP = {'<': '>', '<=': '>=', '>': '<', '>=': '<=', '==': '==', '!=': '!='}
NEGATE = {'<': '>=', '<=': '>', '>': '<=', '>=': '<', '==': '!=', '!=': '=='}


def refine(cond, branch, taken, r):
    """The range of a branch of `x < C ? x : C` (and its like) as the
    condition leaves it: the min idiom written out.  C is a constant or a
    value of a narrower range (`n < max16 ? n : max16`)."""
    if r is None:
        return r
    c = strip(cond)
    if c.kind != K.BINARY_OPERATOR:
        return r
    ch = exprs(c)
    if len(ch) != 2:
        return r
    op = binop(c, ch)
    if op not in COMPARISONS:
        return r
    want = tokens(strip(branch))
    if tokens(strip(ch[0])) == want:
        other = ch[1]
    elif tokens(strip(ch[1])) == want:
        op, other = FLIP[op], ch[0]
    else:
        return r
    ro = value_range(other)  # a constant, or a bound of a narrower type
    if ro is None:
        return r
    if not taken:
        op = NEGATE[op]
    if op in ('<', '<='):
        return narrowed(r, op, ro[1]) or r
    if op in ('>', '>='):
        return narrowed(r, op, ro[0]) or r
    return narrowed(r, op, ro[0]) or r if ro[0] == ro[1] else r


def narrowed(r, op, c):
    """r cut to the values for which `value op c` holds (None if none)."""
    lo, hi = r
    if op == '<':
        hi = min(hi, c - 1)
    elif op == '<=':
        hi = min(hi, c)
    elif op == '>':
        lo = max(lo, c + 1)
    elif op == '>=':
        lo = max(lo, c)
    elif op == '==':
        lo, hi = max(lo, c), min(hi, c)
    return (lo, hi) if lo <= hi else None


def arith(op, a, b, tr):
    if op == '+':
        return (a[0] + b[0], a[1] + b[1])
    if op == '-':
        return (a[0] - b[1], a[1] - b[0])
    if op == '*':
        p = [a[0] * b[0], a[0] * b[1], a[1] * b[0], a[1] * b[1]]
        return (min(p), max(p))
    if op == '<<' and b[0] >= 0 and b[1] < 128 and a[0] >= 0:
        return (a[0] << b[0], a[1] << b[1])
    if op == '>>' and b[0] >= 0 and a[0] >= 0:
        return (a[0] >> b[1], a[1] >> b[0])
    if op == '&':
        his = [r[1] for r in (a, b) if r[0] >= 0]
        if his:
            return (0, min(his))
    if op in ('|', '^') and a[0] >= 0 and b[0] >= 0:
        return (0, (1 << max(a[1], b[1]).bit_length()) - 1)
    if op == '%' and b[0] > 0:
        if a[0] >= 0:
            return (0, min(a[1], b[1] - 1))
        return (-(b[1] - 1), b[1] - 1)
    if op == '/' and b[0] > 0 and a[0] >= 0:
        return (a[0] // b[1], a[1] // b[0])
    return tr


def clamp(r, tr):
    """A result outside its type's range wraps: the whole range, then."""
    if tr[0] <= r[0] and r[1] <= tr[1]:
        return r
    return tr


# ---------------------------------------------------------------- guards

def leaves(cur, out):
    """The parts of an expression that a comparison must name: variables,
    member chains, calls and subscripts, each taken whole."""
    k = cur.kind
    if k in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.CALL_EXPR, K.ARRAY_SUBSCRIPT_EXPR):
        if k == K.DECL_REF_EXPR:
            ref = cur.referenced
            if ref is not None and ref.kind in (K.ENUM_CONSTANT_DECL, K.FUNCTION_DECL):
                return
        if evaluate(cur) is not None:
            return
        t = tokens(cur)
        if t:
            out.append(t)
        return
    if k in (K.INTEGER_LITERAL, K.CHARACTER_LITERAL, K.CXX_BOOL_LITERAL_EXPR):
        return
    if k == K.CXX_UNARY_EXPR and evaluate(cur) is not None:  # sizeof
        return
    for c in children(cur):
        if c.kind.is_expression():
            leaves(c, out)


def comparisons(cur, out):
    """Token lists of every comparison and guard call inside cur."""
    k = cur.kind
    if k == K.BINARY_OPERATOR:
        ch = exprs(cur)
        op = binop(cur, ch) if len(ch) == 2 else None
        if op in COMPARISONS:
            # an operand from a macro leaves the whole without tokens
            out.append(tokens(cur) or tokens(ch[0]) + [op] + tokens(ch[1]))
    elif k == K.CALL_EXPR and callee_name(cur) in GUARD_CALLS:
        out.append(tokens(cur))
    for c in children(cur):
        comparisons(c, out)


def contains(hay, needle):
    n = len(needle)
    if n == 0:
        return False
    for i in range(len(hay) - n + 1):
        if hay[i:i + n] == needle:
            return True
    return False


def ends_in_exit(stmt, names):
    """Whether an if's then-branch leaves (or clamps one of the names)."""
    s = stmt
    if s.kind == K.COMPOUND_STMT:
        ch = list(children(s))
        if not ch:
            return False
        if any(assigns(c, names) for c in ch):
            return True
        s = ch[-1]
    if s.kind in EXITS:
        return True
    if s.kind == K.CALL_EXPR and callee_name(s) in ('abort', 'assert_failed', 'exit', '_exit'):
        return True
    return assigns(s, names)


def assigns(s, names):
    if s.kind != K.BINARY_OPERATOR:
        return False
    ch = exprs(s)
    if len(ch) != 2 or binop(s, ch) != '=':
        return False
    lhs = tokens(ch[0])
    return any(lhs == n for n in names)


def is_assert(stmt):
    """Whether a statement is written KORVI_ASSERT(...) (its tokens are the
    macro's expansion, so the text at its start tells)."""
    st = stmt.extent.start
    if st.file is None:
        return False
    lines = lines_of(st.file.name)
    if st.line - 1 >= len(lines):
        return False
    return lines[st.line - 1][st.column - 1:].startswith('KORVI_ASSERT')


def guard_comparisons(path, names):
    """Comparisons that dominate the innermost node of path (a list of
    (cursor, children) from the function down to the site)."""
    out = []
    for i in range(len(path) - 1):
        node, kids = path[i]
        child = path[i + 1][0]
        k = node.kind
        if k in FUNCS or k == K.LAMBDA_EXPR:
            out.clear()  # only the innermost function's comparisons count
            continue
        if k in (K.IF_STMT, K.WHILE_STMT, K.FOR_STMT, K.DO_STMT, K.CONDITIONAL_OPERATOR):
            # the condition is every child but the branches/body; a site in
            # the condition itself is not guarded by it
            if k == K.DO_STMT:
                conds = kids[1:]
            elif k == K.FOR_STMT:
                conds = kids[:-1]
            else:
                conds = kids[:1]
            if not any(same(child, c) for c in conds):
                for c in conds:
                    comparisons(c, out)
        elif k == K.BINARY_OPERATOR and len(kids) == 2 and same(child, kids[1]):
            if binop(node, kids) in ('&&', '||'):
                comparisons(kids[0], out)
        elif k == K.COMPOUND_STMT:
            for s in kids:
                if same(s, child):
                    break
                if s.kind == K.IF_STMT:
                    sk = list(children(s))
                    if len(sk) >= 2 and ends_in_exit(sk[1], names):
                        comparisons(sk[0], out)
                elif is_assert(s):
                    comparisons(s, out)
                    out.append(assert_tokens(s))
    return out


def assert_tokens(stmt):
    """The tokens of a KORVI_ASSERT(...) as written (the expansion's own
    lose their places where a macro sits in the condition), kept when they
    hold a comparison."""
    st = stmt.extent.start
    text = text_of(st.file.name)
    i = text.find('(', st.offset)
    depth, j = 0, i
    while 0 <= j < len(text):
        if text[j] == '(':
            depth += 1
        elif text[j] == ')':
            depth -= 1
            if depth == 0:
                break
        j += 1
    if i < 0 or j >= len(text):
        return []
    tu = stmt._tu
    f = st.file
    rng = ci.SourceRange.from_locations(ci.SourceLocation.from_offset(tu, f, i),
                                        ci.SourceLocation.from_offset(tu, f, j + 1))
    toks = [t.spelling for t in tu.get_tokens(extent=rng)]
    return toks if any(t in COMPARISONS or t in GUARD_CALLS for t in toks) else []


def guard_facts(path):
    """The ranges the dominating conditions (as guard_comparisons reads
    them) give to what they compare with a constant: `if (n > 255) return;`
    leaves n in [.., 255] below it."""
    env = {}
    for i in range(len(path) - 1):
        node, kids = path[i]
        child = path[i + 1][0]
        k = node.kind
        if k in FUNCS or k == K.LAMBDA_EXPR:
            env = {}
            continue
        if k == K.IF_STMT and len(kids) >= 2 and not same(child, kids[0]):
            facts(kids[0], same(child, kids[1]), env)
        elif k in (K.WHILE_STMT, K.FOR_STMT) and kids and not any(same(child, c) for c in kids[:-1]):
            for c in kids[:-1]:  # a for's init and step hold no comparison
                facts(c, True, env)
        elif k == K.CONDITIONAL_OPERATOR and len(kids) == 3 and not same(child, kids[0]):
            facts(kids[0], same(child, kids[1]), env)
        elif k == K.BINARY_OPERATOR and len(kids) == 2 and same(child, kids[1]):
            op = binop(node, kids)
            if op in ('&&', '||'):
                facts(kids[0], op == '&&', env)
        elif k == K.COMPOUND_STMT:
            idx = next((j for j, st in enumerate(kids) if same(st, child)), len(kids))
            for j in range(idx):
                st = kids[j]
                found = {}
                if st.kind == K.IF_STMT:
                    sk = children(st)
                    if len(sk) == 2 and ends_in_exit(sk[1], []):
                        facts(sk[0], False, found)
                elif is_assert(st):
                    for c in exprs(st):
                        facts(c, True, found)
                for key, r in found.items():
                    # a fact holds on only while nothing writes the variable
                    if not any(writes_to(later, list(key)) for later in kids[j + 1:idx + 1]):
                        lo, hi = env.get(key, r)
                        env[key] = (max(lo, r[0]), min(hi, r[1]))
    return env


def facts(cond, holds, env):
    """What cond being `holds` says of a variable compared with a constant."""
    c = cond
    while c.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR, K.CONDITIONAL_OPERATOR):
        if c.kind == K.CONDITIONAL_OPERATOR:  # KORVI_ASSERT's expansion
            ch = exprs(c)
            if not ch:
                return
            c = ch[0]
            continue
        ch = exprs(c)
        if len(ch) != 1:
            return
        c = ch[0]
    if c.kind == K.UNARY_OPERATOR:
        tk = next(iter(c.get_tokens()), None)
        ch = exprs(c)
        if tk is not None and tk.spelling == '!' and len(ch) == 1:
            facts(ch[0], not holds, env)
        return
    if c.kind != K.BINARY_OPERATOR:
        return
    ch = exprs(c)
    if len(ch) != 2:
        return
    op = binop(c, ch)
    if (op == '&&' and holds) or (op == '||' and not holds):
        facts(ch[0], holds, env)
        facts(ch[1], holds, env)
        return
    if op not in COMPARISONS:
        return
    lv, rv = evaluate(ch[0]), evaluate(ch[1])
    if rv is not None and lv is None:
        var = strip(ch[0])
    elif lv is not None and rv is None:
        var, op, rv = strip(ch[1]), FLIP[op], lv
    else:
        return
    if var.kind not in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
        return
    if not holds:
        op = NEGATE[op]
    tr = type_range(var.type)
    if tr is None:
        return
    key = tuple(tokens(var))
    r = narrowed(env.get(key, tr), op, rv)
    if r is not None:
        env[key] = r


def writes_to(cur, name):
    """Whether anything under cur may write the variable name: an
    assignment or compound assignment to it, ++ or --, or its address
    taken."""
    k = cur.kind
    if k in (K.BINARY_OPERATOR, K.COMPOUND_ASSIGNMENT_OPERATOR):
        ch = exprs(cur)
        if len(ch) == 2 and tokens(ch[0]) == name:
            op = binop(cur, ch)
            if op is not None and op.endswith('=') and op not in COMPARISONS:
                return True
    elif k == K.UNARY_OPERATOR:
        t = tokens(cur)
        if t and (t[0] in ('++', '--', '&') and t[1:] == name or
                  t[-1] in ('++', '--') and t[:-1] == name):
            return True
    return any(writes_to(c, name) for c in children(cur))


def assigned_ranges(path, names):
    """The range each name takes from its latest assignment (or
    declaration) among the earlier statements of an enclosing block, where
    that assignment's value has a range narrower than its type."""
    env = {}
    for n in names:
        for i in range(len(path) - 2, -1, -1):
            node, kids = path[i]
            if node.kind in FUNCS or node.kind == K.LAMBDA_EXPR:
                break
            if node.kind != K.COMPOUND_STMT:
                continue
            child = path[i + 1][0]
            before = []
            for st in kids:
                if same(st, child):
                    break
                before.append(st)
            r = None
            if writes_to(child, n):
                break
            for st in reversed(before):
                rhs = assigned_value(st, n)
                if rhs is not None:
                    r = value_range(rhs)
                    break
                if writes_to(st, n):
                    break
            if r is not None:
                env[tuple(n)] = r
                break
    return env


def assigned_value(st, name):
    """The value statement st gives name, if st is `name = v` or declares
    name with v."""
    st = strip(st)  # an assignment that made temporaries comes wrapped
    if st.kind == K.BINARY_OPERATOR:
        ch = exprs(st)
        if len(ch) == 2 and tokens(ch[0]) == name and binop(st, ch) == '=':
            return ch[1]
        return None
    if st.kind == K.DECL_STMT and len(name) == 1:
        for d in children(st):
            if d.kind == K.VAR_DECL and d.spelling == name[0]:
                init = [c for c in children(d) if c.kind.is_expression()]
                return init[-1] if init else None
    return None


def same(a, b):
    return a.extent.start.offset == b.extent.start.offset and \
        a.extent.end.offset == b.extent.end.offset and a.kind == b.kind


# ----------------------------------------------------------------- walker

class Site:
    __slots__ = ('file', 'line', 'col', 'kind', 'verdict', 'text')

    def __init__(self, file, line, col, kind, verdict, text):
        self.file, self.line, self.col = file, line, col
        self.kind, self.verdict, self.text = kind, verdict, text

    def key(self):
        return (self.file, self.line, self.col, self.kind)


class Walker:
    def __init__(self, scopes, lines_of):
        self.scopes = scopes
        self.lines_of = lines_of
        self.sites = []
        self.seen_funcs = set()
        self.scope_of = {}

    def in_scope(self, cur):
        f = cur.location.file
        if f is None:
            return None
        name = f.name
        if name not in self.scope_of:
            real = os.path.realpath(name)
            self.scope_of[name] = real if any(real.startswith(s) for s in self.scopes) else None
        return self.scope_of[name]

    def run(self, tu):
        for c in children(tu.cursor):
            self.top(c)

    def top(self, c):
        if c.kind in (K.NAMESPACE, K.LINKAGE_SPEC, K.UNEXPOSED_DECL):
            for d in children(c):
                self.top(d)
            return
        fname = self.in_scope(c)
        if fname is None:
            return
        if c.kind in (K.STRUCT_DECL, K.CLASS_DECL, K.CLASS_TEMPLATE, K.UNION_DECL):
            for d in children(c):
                self.top(d)
            return
        if c.kind in FUNCS or c.kind == K.VAR_DECL:
            if c.kind in FUNCS:
                if not c.is_definition():
                    return
                key = (fname, c.extent.start.offset)
                if key in self.seen_funcs:
                    return
                self.seen_funcs.add(key)
            self.visit(c, [])

    def visit(self, cur, path):
        kids = children(cur)
        path.append((cur, kids))
        k = cur.kind
        if k in CASTS:
            self.cast(cur, path)
        elif k == K.UNEXPOSED_EXPR:
            self.implicit(cur, path)
        elif k == K.COMPOUND_ASSIGNMENT_OPERATOR:
            self.compound(cur, path)
        elif k == K.CALL_EXPR and cur.spelling in CHECKED_CALLS:
            self.checked(cur)
        for c in kids:
            self.visit(c, path)
        path.pop()

    # -- the three kinds

    def cast(self, cur, path):
        src = cast_operand(cur)
        if src is None:
            return
        to = int_type(cur.type)
        frm = int_type(src.type)
        if to is None or frm is None or frm[0] != 64 or to[0] >= 64:
            return
        self.judge(cur, src, 'i', path, cur.type)

    def implicit(self, cur, path):
        ch = exprs(cur)
        if len(ch) != 1 or (len(path) > 1 and path[-2][0].kind in CASTS):
            return  # the conversion a C-style cast makes is the cast's own
        src = ch[0]
        to = int_type(cur.type)
        frm = int_type(src.type, enums=True)
        if to is None or frm is None:
            return
        if to[0] <= 16 and frm[0] > to[0]:
            self.judge(cur, src, 'iii', path, cur.type)
        elif to[0] == 64 and frm[0] <= 32:
            inner = strip(src)
            if inner.kind != K.BINARY_OPERATOR:
                return
            ich = exprs(inner)
            if len(ich) != 2 or binop(inner, ich) not in ('+', '-', '*', '<<'):
                return
            if not self.size_context(cur, path):
                return
            self.judge(cur, inner, 'ii', path, inner.type)

    def size_context(self, cur, path):
        """Whether a widened value goes into a size: a size_t (or size_type),
        an argument of an allocation or copy call, or an operand of 64-bit
        arithmetic that does."""
        for node, _ in reversed(path):
            k = node.kind
            if k in (K.UNEXPOSED_EXPR, K.PAREN_EXPR, K.VAR_DECL, K.FIELD_DECL) or k in CASTS:
                sp = node.type.spelling
                if sp.endswith('size_t') or sp.endswith('size_type'):
                    return True
                if k in (K.VAR_DECL, K.FIELD_DECL) or k in CASTS:
                    return False
                continue
            if k == K.BINARY_OPERATOR:
                t = int_type(node.type)
                if t is None or t[0] != 64:
                    return False
                sp = node.type.spelling
                if sp.endswith('size_t') or sp.endswith('size_type'):
                    return True
                continue
            if k == K.CALL_EXPR:
                return callee_name(node) in ALLOC_COPY
            return False
        return False

    def compound(self, cur, path):
        ch = exprs(cur)
        if len(ch) != 2:
            return
        to = int_type(ch[0].type)
        if to is None or to[0] > 16:
            return
        op = binop(cur, ch)
        if op in ('&=', '>>=', '/='):
            return  # can only shrink the stored value
        self.judge(cur, ch[1], 'iii', path, ch[0].type, compound=op)

    def checked(self, cur):
        ref = cur.referenced
        if ref is None or ref.location.file is None or \
                not ref.location.file.name.endswith('narrow.h'):
            return
        fname = self.in_scope(cur)
        if fname is None:
            return
        try:
            to = ref.get_template_argument_type(0)
            frm = ref.get_template_argument_type(1)
        except Exception:
            to = frm = None
        tt = int_type(to) if to is not None else None
        ft = int_type(frm) if frm is not None else None
        if tt and ft and ft[0] == 64 and tt[0] < 64:
            kind = 'i'
        elif tt and ft and tt[0] <= 16 and ft[0] > tt[0]:
            kind = 'iii'
        else:
            kind = 'other'
        loc = cur.location
        self.sites.append(Site(fname, loc.line, loc.column, kind, 'checked',
                               cur.spelling))

    # -- the verdict

    def judge(self, cur, src, kind, path, to_type, compound=None):
        fname = self.in_scope(cur)
        if fname is None:
            return
        loc = cur.location
        if kind == 'ii':
            verdict = self.verdict_wrap(src)
        else:
            r = self.source_range(cur, src, compound)
            verdict = 'value' if within(r, to_type) else None
        if verdict is None:
            names = []
            leaves(src, names)
            global _env
            _env = guard_facts(path) if names else {}
            if names:
                _env.update(assigned_ranges(path, names))
            if _env:
                if kind == 'ii':
                    verdict = 'bounded' if self.verdict_wrap(src) else None
                else:
                    verdict = 'bounded' if within(self.source_range(cur, src, compound), to_type) \
                        else None
            _env = {}
            if verdict is None and names:
                comps = guard_comparisons(path, names)
                if all(any(contains(c, n) for c in comps) for n in names):
                    verdict = 'bounded'
        if verdict is None and self.annotated(fname, cur):
            verdict = 'annotated'
        text = ' '.join(tokens(cur))[:120] or \
            self.lines_of(fname)[loc.line - 1].strip()[:120]
        self.sites.append(Site(fname, loc.line, loc.column, kind, verdict or 'listed', text))

    def source_range(self, cur, src, compound):
        r = value_range(src)
        if compound and compound[:-1] not in ('|', '^', '%'):
            return None  # +=, -=, *=, <<= of anything may leave the field
        return r  # |, ^, % of two values of the field's type give one of it

    def verdict_wrap(self, op):
        ch = exprs(op)
        a = value_range(ch[0])
        b = value_range(ch[1])
        tr = type_range(op.type)
        if a is None or b is None or tr is None:
            return None
        r = arith(binop(op, ch), a, b, tr)
        if r is not tr and tr[0] <= r[0] and r[1] <= tr[1] and r[0] >= 0:
            return 'value'
        return None

    def annotated(self, fname, cur):
        lines = self.lines_of(fname)
        first = cur.extent.start.line
        last = cur.extent.end.line
        if cur.extent.start.file is None or \
                os.path.realpath(cur.extent.start.file.name) != fname:
            first = last = cur.location.line
        for n in range(first, last + 1):
            if n - 1 < len(lines) and note_on(lines[n - 1]):
                return True
        above = lines[first - 2].strip() if first >= 2 and first - 2 < len(lines) else ''
        return above.startswith(ANNOTATION) and note_on(above)


def note_on(line):
    i = line.find(ANNOTATION)
    return i >= 0 and line[i + len(ANNOTATION):].strip() != ''


# ------------------------------------------------------------------ driver

DROP_PREFIXES = ('-W', '-mtls-dialect', '-fvisibility', '-fsanitize', '-fno-sanitize')


def parse_args_of(entry):
    if 'arguments' in entry:
        argv = list(entry['arguments'])
    else:
        argv = shlex.split(entry['command'])
    out = []
    skip = False
    argv = argv[1:]
    for i, a in enumerate(argv):
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a in ('-c', '-MD', '-MMD') or a.startswith(DROP_PREFIXES):
            continue
        if a == entry['file'] or os.path.realpath(os.path.join(entry['directory'], a)) == \
                os.path.realpath(entry['file']):
            continue
        out.append(a)
    return out + ['-w']


_lines_cache = {}
_text_cache = {}


def text_of(fname):
    if fname not in _text_cache:
        with open(fname, 'rb') as f:
            _text_cache[fname] = f.read().decode('latin-1')
    return _text_cache[fname]


def lines_of(fname):
    if fname not in _lines_cache:
        with open(fname, encoding='utf-8', errors='replace') as f:
            _lines_cache[fname] = f.read().split('\n')
    return _lines_cache[fname]


def check_file(job):
    file, args, directory, scopes = job
    idx = ci.Index.create()
    cwd = os.getcwd()
    try:
        os.chdir(directory)
        tu = idx.parse(file, args=args)
    finally:
        os.chdir(cwd)
    errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    w = Walker(scopes, lines_of)
    w.run(tu)
    errs = ['%s: %s' % (d.location, d.spelling) for d in errors[:3]]
    return [(s.file, s.line, s.col, s.kind, s.verdict, s.text) for s in w.sites], errs


def run_jobs(jobs, n):
    sites = {}
    failed = []
    with multiprocessing.Pool(max(1, min(n, len(jobs)))) as pool:
        for found, errs in pool.imap_unordered(check_file, jobs):
            failed.extend(errs)
            for s in found:
                sites.setdefault(s[:4], s)
    return sites, failed


EXPECT = re.compile(r'// expect \((i+)\)')


def check_fixtures(folder, args, directory, n):
    """Each <name>_old.cpp lists a site of the kind its `// expect (k)` lines
    name, on those lines, and nothing else; each <name>_new.cpp lists none."""
    names = sorted(f for f in os.listdir(folder) if f.endswith(('_old.cpp', '_new.cpp')))
    jobs = [(os.path.join(folder, f), args, directory, [os.path.join(folder, f)]) for f in names]
    sites, failed = run_jobs(jobs, n)
    bad = ['parse error: ' + e for e in failed]
    got = defaultdict(set)
    for file, line, col, kind, verdict, text in sites.values():
        if verdict == 'listed':
            got[file].add((line, kind))
    for f in names:
        path = os.path.realpath(os.path.join(folder, f))
        want = set()
        for i, ln in enumerate(lines_of(path), 1):
            for m in EXPECT.finditer(ln):
                want.add((i, m.group(1)))
        if f.endswith('_new.cpp') and want:
            bad.append('%s: a mended fixture expects nothing' % f)
        if f.endswith('_old.cpp') and not want:
            bad.append('%s: an old fixture expects a site' % f)
        for line, kind in sorted(want - got[path]):
            bad.append('%s:%d: (%s) not listed' % (f, line, kind))
        for line, kind in sorted(got[path] - want):
            bad.append('%s:%d: (%s) listed, not expected' % (f, line, kind))
        print('%s: %d listed' % (f, len(got[path])))
    for b in bad:
        print(b)
    return 1 if bad else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', required=True, help='the build tree (compile_commands.json)')
    ap.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument('--gen', help='the generated sources (default: <build>/gen)')
    ap.add_argument('--known', help='sites still listed without failing (file:line:kind)')
    ap.add_argument('--write-known', help='write the sites listed now as the known ones')
    ap.add_argument('--jobs', type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument('--flags-of', help='check the files given with the flags of this source')
    ap.add_argument('--fixtures', help='the self-test: check the fixtures of this folder '
                    '(with the flags of --flags-of)')
    ap.add_argument('--all', action='store_true', help='print every site, not only listed ones')
    ap.add_argument('files', nargs='*', help='only these sources (default: the whole tree)')
    a = ap.parse_args(argv)

    root = os.path.realpath(a.root)
    build = os.path.realpath(a.build)
    gen = os.path.realpath(a.gen or os.path.join(build, 'gen'))
    with open(os.path.join(build, 'compile_commands.json')) as f:
        db = json.load(f)
    by_file = {os.path.realpath(e['file']): e for e in db}

    jobs = []
    if a.fixtures:
        e = by_file[os.path.realpath(os.path.join(root, a.flags_of))]
        return check_fixtures(os.path.realpath(a.fixtures), parse_args_of(e), e['directory'],
                              a.jobs)
    if a.flags_of:
        e = by_file[os.path.realpath(os.path.join(root, a.flags_of))]
        args = parse_args_of(e)
        for fn in a.files:
            fn = os.path.realpath(fn)
            jobs.append((fn, args, e['directory'], [os.path.dirname(fn) + os.sep]))
    else:
        scopes = [os.path.join(root, 'src') + os.sep, gen + os.sep]
        wanted = {os.path.realpath(x) for x in a.files}
        for fn, e in sorted(by_file.items()):
            if not fn.endswith(('.cpp', '.cc', '.c')):
                continue
            if not any(fn.startswith(s) for s in scopes):
                continue
            if wanted and fn not in wanted:
                continue
            jobs.append((fn, parse_args_of(e), e['directory'], scopes))

    # the biggest first, so that the pool ends together
    jobs.sort(key=lambda j: -os.path.getsize(j[0]))
    sites, failed = run_jobs(jobs, a.jobs)

    known = Counter()
    if a.known and os.path.exists(a.known):
        with open(a.known) as f:
            for ln in f:
                ln = ln.rstrip('\n')
                if ln.strip() and not ln.startswith('#'):
                    known[ln] += 1

    counts = defaultdict(Counter)
    listed = []
    for s in sorted(sites.values()):
        file, line, col, kind, verdict, text = s
        rel = os.path.relpath(file, root) if file.startswith(root) else file
        if file.startswith(gen + os.sep):
            rel = 'gen/' + os.path.relpath(file, gen)
        counts[kind][verdict] += 1
        if verdict == 'listed':
            tag = '%s (%s) %s' % (rel, kind, text)
            if known[tag] > 0:
                known[tag] -= 1
                counts[kind]['known'] += 1
            else:
                listed.append('%s:%d:%d: (%s) %s' % (rel, line, col, kind, text))
        if a.all:
            print('%s:%d:%d: (%s) %s: %s' % (rel, line, col, kind, verdict, text))
    if a.write_known:
        with open(a.write_known, 'w') as f:
            f.write('# Sites the size check (tools/size_check.py) still lists: each is to be\n'
                    '# mended with the checked narrowing, a visible bound or a note of its bound.\n')
            for ln in sorted(listed):
                file, rest = ln.split(':', 1)
                f.write('%s %s\n' % (file, rest.split(': ', 1)[1]))
        listed = []

    for ln in failed:
        print('parse error: ' + ln, file=sys.stderr)
    print('sites by kind (checked = narrow.h calls; value = its own value fits):')
    for kind in ('i', 'ii', 'iii', 'other'):
        c = counts.get(kind, Counter())
        print('  (%s) %s' % (kind, ', '.join('%s %d' % (v, c[v]) for v in
                                            ('checked', 'value', 'bounded', 'annotated',
                                             'listed', 'known'))))
    for t in sorted(t for t, n in known.items() if n > 0):
        print('known site no longer listed (take it off the list): ' + t)
    for ln in listed:
        print(ln)
    if listed:
        print('%d site(s) narrow without a check, a visible bound or a "%s" note'
              % (len(listed), ANNOTATION))
    return 1 if listed or failed else 0


if __name__ == '__main__':
    sys.exit(main())
