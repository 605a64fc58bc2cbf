#!/usr/bin/env python3
"""The size check: every place where the library narrows an integer, changes
its sign or wraps it on the way into a size, read from the compiler's view of
the code (libclang over compile_commands.json).

Fourteen kinds of site are listed:

  (i)    an explicit cast (C-style, static_cast, functional) of an integer to
         a narrower integer type, whatever the source's width;
  (ii)   an arithmetic expression (binary +, -, * or <<) evaluated in 32 bits
         or less whose result is widened, without a cast, into a 64-bit size:
         a value of type size_t (or a container's size_type), or a size
         argument of an allocation or copy call (below) - the `n + 1` of a
         uint32_t count, which wraps before it is widened; each arm of a
         ?: that gives such a value (`c ? 1 : n + 16`) is a site of its own;
  (iii)  an implicit conversion into an 8- or 16-bit integer from a wider one,
         including the store of a compound assignment (`u16 += n`);
  (iv)   an implicit conversion from 64 bits to 32 (an argument to a narrower
         parameter included, and the right side of a compound assignment
         into 32 bits, `n += len`, which is summed in 64 and cut on the
         store), in every tree; inside a template, where the
         walk sees only dependent types, the compiler's own diagnostic of
         each instantiation names the site;
  (v)    a sign change (signed to unsigned of the same or a wider type,
         unsigned to signed of the same width), implicit or explicit, whose
         value then sizes, counts, indexes or offsets something: a size
         argument of an allocation or copy call, an argument to a parameter
         named as a size, count, length or offset, an array index, a pointer
         offset, an operand of an unsigned * or << (a negative value made
         unsigned and scaled is huge);
  (vi)   a +, -, * or << whose result, in its own width (64 bits too) and
         without widening, is the size argument of an allocation or copy
         call - in the call itself, an arm of a ?: there, or as the latest
         write of the variable the call passes (`total = n * 4 + 1; ...
         hpool_size(ctx, total)`, `count++`);
  (vii)  a * or << evaluated in int over operands promoted from narrower
         unsigned types, implicitly or by an explicit widening cast, which
         overflows int (`uint16_t * uint16_t`, `byte << 24`,
         `int(le16(p)) * int(le16(q))`);
  (viii) a conversion into an enumeration from an integer whose range is
         not inside the enumeration's values;
  (ix)   a comparator's result (a function named as a comparison, or of
         qsort's callback shape) returned as the difference of what it
         compares, which overflows or takes the wrong sign unless their
         ranges keep it inside the result's type;
  (x)    a + or - (a += or -= too) in 64 signed bits of two 64-bit
         quantities, neither a constant nor a place in an object (a
         difference of pointers): an offset plus a length, a time plus a
         period, either of which a peer, a file or a caller may set near
         the limit (undefined, and a negative end that then passes a
         check); an operand of a narrower type cannot take the sum past
         the limit, and __builtin_add_overflow makes no site;
  (xi)   a call of a function template whose body casts to or from one of
         its type parameters, where this call's instantiation makes the
         cast narrowing (`get<uint16_t>(n)` of `static_cast<T>(v)` with v
         a size_t): the call is the site, as the walk of the template sees
         only dependent types.  It is checked when the template tests the
         operand with fits, in_range or the like on the path to the cast
         (and never writes it), and bounded when the operand is a
         parameter of the template and the call's argument for it fits the
         target.  The templates of narrow.h and wrap.h are not sites (their
         calls are the checked ones, or cut on purpose).  A call made
         inside another template, and a member of a class template, are
         not followed.
  (xii)  a bounds check whose own sum can wrap: a sum (of integers, or a
         pointer and an integer) compared by <, <=, > or >= in the
         condition of an if, while, do, for or ?: (`off + k > len`,
         `p + n > end`), where an offset near the top of its type wraps
         the sum to a small value and the check passes.  The sound forms
         do not sum (`k > len || off > len - k`); a sum compared with one
         of its own operands is the test of the wrap (`a + b < a`); an
         assertion's condition is not a check of input.  Besides the
         ranges below, a loop index counts as bounded where the loop
         tests `i + c < n` (or <=), every write of i in the loop steps it
         up by at most c, and i's value on entry and n's range leave
         room for c (each passing round leaves i <= n); a pointer moved
         by less than 2^32 does not wrap a 64-bit address of the user
         half.

  (xiii) a conversion (implicit or explicit) of a floating value to an
         integer type: a double out of the integer's range (a rate times
         a size, a time in seconds from a file) is undefined, and on this
         target gives the type's lowest value.  Only the checked form
         (korvi::narrow_to from a floating value, which refuses what the
         type cannot hold and NaN) or a constant makes no site.

  (xiv)  an argument to a parameter named as a size, count, length or
         offset of a call that is no allocation or copy, given in its own
         width as: a +, * or << of a signed type of 32 bits or less (an
         int plus a constant passed as an int, undefined past INT_MAX); a
         + of two quantities in 32 unsigned bits (a record's length added
         to a 32-bit offset); a - of two quantities in an unsigned type (a
         size_t less another inside a helper a caller reaches).  Each wraps
         (or overflows) before the callee can check it.

Kind (v) counts a time too: an argument to a parameter named as a time
(secs, timeout, interval, delay, wait, ...) is a use that a wrapped value
breaks (a -2 made unsigned waits 2^32 - 2 seconds).

The allocation and copy calls are read from the tree: every function
declared in the allocator's headers (ALLOC_HEADERS) with an integer parameter
named as a size or count, and the copy primitives of COPY_PRIMITIVES (each
must be declared where the check runs: the self-test fails otherwise).  Only
the size parameters of a call count as its sizes.

Each site is one of:

  checked   the conversion is the checked narrowing of src/os/narrow.h: a
            call of korvi::fits or korvi::narrow_to; or korvi::low_bits at a
            place the low-bits list (tools/size_check_low_bits.txt) names,
            with the format or algorithm that asks for the cut.  A low_bits
            the list does not name is listed.
  value     the expression's own value shows it fits, as the compiler folds
            it: a constant, a mask (`x & 0xff`), a shift (`x >> 56`), a
            remainder by a constant, a comparison, a bit-field, the smaller
            operand of std::min, the bounds of std::clamp, the bound of
            strnlen, the length of an object in memory (strlen, wcslen,
            a standard container's size(), at most PTRDIFF_MAX since no
            object is larger), an operand of a narrower type (the integer
            promotions), the branches of `x < C ? x : C` as the condition
            leaves them (C a constant or of a narrower range), and +, -, *,
            <<, |, ^ over such ranges; for a compound assignment, a |=, ^=
            or %= of a value that fits the field.
  bounded   the same reckoning of ranges, with what the path to the site
            shows of the variables it reads: a comparison bounds a variable
            only by its direction and the range of its other side (a
            constant, or a quantity whose own range is known), so that
            `n != 0`, `n > 0` or `i < n` with n unbounded bound nothing;
            a comparison of two quantities orders them, so that `if (b > a)
            return;` leaves `a - b` without a wrap.
            The comparisons that count are the condition of an enclosing if
            (as the branch leaves it), while or for (in the body), ?: (in a
            branch) and the left side of an enclosing && or ||; an earlier
            if of an enclosing block whose then-branch leaves (return, goto,
            break, continue, throw, abort); and an earlier KORVI_BOUND or
            KORVI_ASSERT statement of an enclosing block (evaluated in the
            assertion, sanitizer and fuzz trees).  The latest assignment of
            a variable among the earlier statements of an enclosing block
            gives it the range of its value.  A fact holds only while no
            statement between it and the site (the site's own statement
            included) writes the variable (=, a compound assignment, ++,
            --, its address or the address of an object its member chain
            goes through taken, unless handed to a pointer to const; a call
            that takes it, or such an object, by a reference or pointer
            that is not const, a method that is not const called on such
            an object, any call through a function pointer or a variadic
            argument), nor anything in a loop that holds the site and began
            below the fact (its next round reaches the site after every
            write of the round before).  The same holds for the latest
            write that a (vi) site reads.
  listed    none of these: the test fails, naming file:line and the kind.
            A `// bound:` comment is not a bound: write the bound as
            KORVI_BOUND(expr) above the site, or the checked narrowing.

The check runs over every entry of compile_commands.json whose file is under
src/ or the generated sources' folder, and reports each site once (a header
read by many translation units is reported once).  A known-sites file, if
given, names sites still listed without failing, one a line as the check
prints them without the line and column: `<file> (<kind>) <tokens>`; a line
names as many sites of that file as it appears times.  A known site no
longer listed fails the check too: the list is the exact remainder.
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
LOOPS = (K.FOR_STMT, K.WHILE_STMT, K.DO_STMT, K.CXX_FOR_RANGE_STMT)

CHECKED_CALLS = {'fits', 'narrow_to', 'low_bits'}
GUARD_CALLS = CHECKED_CALLS | {'value_fits', 'in_range', 'cmp_less', 'cmp_less_equal', 'cmp_greater',
                               'cmp_greater_equal', 'cmp_equal', 'cmp_not_equal'}
COMPARISONS = {'<', '<=', '>', '>=', '==', '!='}
# The headers whose functions are the allocator's entry points (relative
# to the root); every function declared there that takes an integer named
# as a size or count is an allocation call.
ALLOC_HEADERS = ('include/korvi/hpool', 'src/hpool/')
# The copy and allocation primitives outside the tree: the C library's, and
# the standard containers' members that size their storage.
COPY_PRIMITIVES = {
    'malloc', 'calloc', 'realloc', 'reallocarray', 'memcpy', 'memmove', 'memset', 'memcmp',
    'strncpy', 'strndup', 'memchr',
}
CONTAINER_MEMBERS = {'resize', 'reserve', 'assign', 'append', 'insert'}
SIZE_PARAM = re.compile(r'(^|_)(size|count|len|length|num|n|nmemb|el_size|bytes|sz)(_|$)|'
                        r'size$|len$|count$', re.I)
OFFSET_PARAM = re.compile(r'(^|_)(ofs|offset|index|idx|pos)(_|$)', re.I)
TIME_PARAM = re.compile(r'(^|_)(secs?|seconds|usecs?|msecs?|nsecs?|timeout|interval|delay|wait|'
                        r'wait_secs|period)(_|$)|(secs|timeout|interval|delay)$', re.I)
FLOATS = {T.FLOAT, T.DOUBLE, T.LONGDOUBLE}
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
    # a cursor's hash is only unique within one translation unit, and one
    # process walks many: the declaration's place names it across them
    loc = d.location
    key = (d.get_usr(), loc.file.name if loc.file else '', loc.line, loc.column)
    if key not in _enum_cache:
        vals = [c.enum_value for c in children(d) if c.kind == K.ENUM_CONSTANT_DECL]
        if vals and not fixed_type(d):
            # the values of the smallest bit-field that holds every
            # enumerator, as the language defines them
            lo, hi = min(vals), max(vals)
            if lo >= 0:
                _enum_cache[key] = (0, (1 << hi.bit_length()) - 1)
            else:
                k = max((-lo - 1).bit_length(), hi.bit_length())
                _enum_cache[key] = (-(1 << k), (1 << k) - 1)
        else:  # a fixed underlying type holds every value of that type
            _enum_cache[key] = type_range(d.enum_type)
    return _enum_cache[key]


def fixed_type(d):
    """Whether an enumeration has a fixed underlying type (`enum E : T`, or
    scoped), so that every value of that type is one of its values."""
    try:
        if d.is_scoped_enum():
            return True
    except AttributeError:
        pass
    for t in d.get_tokens():
        if t.spelling == '{':
            return False
        if t.spelling == ':':
            return True
    return False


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


# The spellings of each range's tokens, kept with the translation unit: a
# walk asks for the same ranges again and again (whether a name is written
# looks at every expression under a statement, for each site), and reading
# tokens through libclang was most of a file's time. The key is the range
# as libclang encodes it, what its tokenizer is handed: two ranges that
# expand at one place but are spelled at two (a macro's body and its
# argument) are told apart. A unit's memo goes with it, so that no other
# unit, parsed where a freed one was, reads it.
def tokens(cur):
    tu = cur._tu
    memo = getattr(tu, '_size_check_tokens', None)
    if memo is None:
        memo = tu._size_check_tokens = {}
    e = cur.extent
    key = (e.ptr_data[0], e.ptr_data[1], e.begin_int_data, e.end_int_data)
    toks = memo.get(key)
    if toks is None:
        toks = memo[key] = [t.spelling for t in cur.get_tokens()]
    return list(toks)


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
    if op:
        return op
    # both in a macro's argument: the text between the operands where
    # they are spelled
    lf, lo = spelling(ch[0].extent.end)
    rf, ro = spelling(ch[-1].extent.start)
    if lf is None or lf != rf or not lo < ro <= lo + 8:
        return None
    op = text_of(lf)[lo:ro].strip(' \t\n()')
    return op or None


def spelling(loc):
    """The file and offset where a location's text is written (inside a
    macro's argument, not at the macro)."""
    f = ci.c_object_p()
    line, col, off = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    ci.conf.lib.clang_getSpellingLocation(loc, ctypes.byref(f), ctypes.byref(line), ctypes.byref(col),
                                          ctypes.byref(off))
    if not f:
        return None, None
    return ci.File(f).name, off.value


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
    if _env and k in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR) and tokens(cur):
        # (a name spelled by a macro has no tokens of its own: no fact
        # can be told to be about it)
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
        if name in OBJECT_LENGTHS and object_length(cur, name, args):
            # no object is larger than PTRDIFF_MAX bytes, so the length of
            # one plus a small sum does not wrap a size
            return clamp((0, (1 << 63) - 1), tr)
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
        if op == '-' and _env and _env.get(('<=', tuple(tokens(strip(ch[1]))),
                                            tuple(tokens(strip(ch[0]))))):
            return clamp((max(0, a[0] - b[1]), max(0, a[1] - b[0])), tr)
        return clamp(arith(op, a, b, tr), tr)
    return tr


def pointers(operands):
    """Whether a difference is of two pointers: it does not wrap (its sign
    is kind (v)'s question)."""
    return all(strip(o).type.get_canonical().kind == T.POINTER for o in operands)


OBJECT_LENGTHS = {'strlen', 'wcslen', 'size', 'length'}


def object_length(call, name, args):
    """Whether a call gives the length of an object in memory: strlen or
    wcslen, or the size()/length() of a standard container or string."""
    if name in ('strlen', 'wcslen'):
        return len(args) == 1
    ref = call.referenced
    if ref is None or ref.kind != K.CXX_METHOD or args:
        return False
    p = ref.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind == K.NAMESPACE and p.spelling == 'std':
            return True
        p = p.semantic_parent
    return False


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
    if op == '/' and b[0] > 0:
        # C divides toward zero: the quotients of the corners bound it
        q = [int(x / y) if abs(x) < (1 << 52) else (abs(x) // y) * (1 if x >= 0 else -1)
             for x in a for y in b]
        return (min(q), max(q))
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
    return lines[st.line - 1][st.column - 1:].startswith(('KORVI_ASSERT', 'KORVI_BOUND'))


def guard_facts(path):
    """The ranges the conditions on the path to the innermost node of path
    give to what they compare: `if (n > 255) return;` leaves n in [.., 255]
    below it, `if (n < m)` leaves n below m's largest value.  A fact is
    dropped when a statement between it and the site writes the
    variable."""
    found_at = []  # (key, range, level, index of the statement it follows)
    for i in range(len(path) - 1):
        node, kids = path[i]
        child = path[i + 1][0]
        k = node.kind
        if k in FUNCS or k == K.LAMBDA_EXPR:
            found_at = []
            continue
        found = {}
        if k == K.IF_STMT and len(kids) >= 2 and not same(child, kids[0]):
            facts(kids[0], same(child, kids[1]), found)
        elif k in (K.WHILE_STMT, K.FOR_STMT) and kids and same(child, kids[-1]):
            for c in kids[:-1]:  # a for's init and step hold no comparison
                facts(c, True, found)
        elif k == K.CONDITIONAL_OPERATOR and len(kids) == 3 and not same(child, kids[0]):
            facts(kids[0], same(child, kids[1]), found)
        elif k == K.BINARY_OPERATOR and len(kids) == 2 and same(child, kids[1]):
            op = binop(node, kids)
            if op in ('&&', '||'):
                facts(kids[0], op == '&&', found)
        elif k == K.COMPOUND_STMT:
            idx = next((j for j, st in enumerate(kids) if same(st, child)), len(kids))
            for j in range(idx):
                st = kids[j]
                here = {}
                if st.kind == K.IF_STMT:
                    sk = children(st)
                    if len(sk) == 2 and ends_in_exit(sk[1], []):
                        facts(sk[0], False, here)
                    elif len(sk) == 2:
                        clamped(sk[0], sk[1], here)
                elif is_assert(st):
                    for c in exprs(st):
                        facts(c, True, here)
                for key, r in here.items():
                    found_at.append((key, r, i, j))
            continue
        for key, r in found.items():
            found_at.append((key, r, i, None))
    env = {}
    inner = max((i for i in range(len(path) - 1) if path[i][0].kind == K.COMPOUND_STMT), default=-1)
    for key, r, level, after in found_at:
        if key and key[0] == '<=':
            if not written_between(path, level, after, inner, list(key[1])) and \
                    not written_between(path, level, after, inner, list(key[2])):
                env[key] = True
            continue
        if written_between(path, level, after, inner, list(key)):
            continue
        lo, hi = env.get(key, r)
        env[key] = (max(lo, r[0]), min(hi, r[1]))
    return env


def clamped(cond, then, env):
    """A clamp, `if (n < 0) n = 0;`: below it n holds either what the
    condition leaves when it is false or the value the branch gives."""
    st = then
    if st.kind == K.COMPOUND_STMT:
        ch = children(st)
        if len(ch) != 1:
            return
        st = ch[0]
    st = strip(st)
    if st.kind != K.BINARY_OPERATOR:
        return
    ch = exprs(st)
    if len(ch) != 2 or binop(st, ch) != '=':
        return
    var = strip(ch[0])
    if var.kind not in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
        return
    key = tuple(tokens(var))
    fals = {}
    facts(cond, False, fals)
    r = fals.get(key)
    v = value_range(ch[1])
    if r is None or v is None:
        return
    env[key] = (min(r[0], v[0]), max(r[1], v[1]))


def written_between(path, level, after, inner, name):
    """Whether a statement between a fact (found at path[level], after its
    statement number `after` when that level is a block) and the site
    writes name: the earlier statements of every block from there down, and
    the site's own statement; and anywhere in a loop that holds the site
    and began below the fact, since its next round reaches the site again
    after every write of the one before."""
    for m in range(level + 1, len(path) - 1):
        node = path[m][0]
        if node.kind in LOOPS and writes_to(node, name):
            return True
    for m in range(level, len(path) - 1):
        node, kids = path[m]
        if node.kind != K.COMPOUND_STMT:
            continue
        child = path[m + 1][0]
        start = after + 1 if (m == level and after is not None) else 0
        for st in kids[start:]:
            if same(st, child):
                if m == inner and writes_to(st, name):
                    return True
                break
            if writes_to(st, name):
                return True
    return False


def facts(cond, holds, env):
    """What cond being `holds` says of a variable compared with a constant
    or with a quantity of known range."""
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
    if c.kind == K.CALL_EXPR and holds and callee_name(c) in ('fits', 'value_fits', 'in_range'):
        # fits<T>(v), value_fits<T>(v) or in_range<T>(v) true: v in T
        ref = c.referenced
        args = list(c.get_arguments())
        try:
            t = ref.get_template_argument_type(0) if ref is not None else None
        except Exception:
            t = None
        tr = type_range(t) if t is not None and t.kind != T.INVALID else None
        if tr is None or not args:
            return
        var = strip(args[-1])
        if var.kind in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR):
            key = tuple(tokens(var))
            cur = env.get(key, type_range(var.type) or tr)
            r = (max(cur[0], tr[0]), min(cur[1], tr[1]))
            if r[0] <= r[1]:
                env[key] = r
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
    if not holds:
        op = NEGATE[op]
    # the order of two quantities, for a difference of them: `if (b > a)
    # return;` leaves a - b without a wrap below it
    t0, t1 = tuple(tokens(strip(ch[0]))), tuple(tokens(strip(ch[1])))
    if t0 and t1:
        if op in ('<', '<=', '=='):
            env[('<=', t0, t1)] = True
        if op in ('>', '>=', '=='):
            env[('<=', t1, t0)] = True
    for var, other, o in ((ch[0], ch[1], op), (ch[1], ch[0], FLIP[op])):
        var = strip(var)
        if var.kind not in (K.DECL_REF_EXPR, K.MEMBER_REF_EXPR) or evaluate(var) is not None \
                or not tokens(var):
            continue
        tr = type_range(var.type)
        if tr is None:
            continue
        ro = value_range(other)
        if ro is None:
            continue
        # the other side's largest value bounds from above, its smallest
        # from below; an unbounded side bounds nothing
        if o in ('<', '<='):
            r = narrowed(env.get(tuple(tokens(var)), tr), o, ro[1])
        elif o in ('>', '>='):
            r = narrowed(env.get(tuple(tokens(var)), tr), o, ro[0])
        elif o == '==':
            cur = env.get(tuple(tokens(var)), tr)
            r = (max(cur[0], ro[0]), min(cur[1], ro[1]))
            r = r if r[0] <= r[1] else None
        else:
            r = None
        if r is not None:
            env[tuple(tokens(var))] = r


def prefixes(name):
    """The objects a member chain goes through: `a . b -> c` is reached
    from `a` and `a . b` as well as from itself."""
    out = [name]
    for i, t in enumerate(name):
        if t in ('.', '->'):
            out.append(name[:i])
    return out


def writable(t):
    """Whether a parameter of type t lets the callee write what it is
    given: a reference or a pointer to something that is not const."""
    if t is None or t.kind == T.INVALID:
        return True  # an unknown callee or a variadic argument
    if t.kind in (T.LVALUEREFERENCE, T.RVALUEREFERENCE):
        return not t.get_pointee().is_const_qualified()
    if t.kind == T.POINTER:
        return not t.get_pointee().is_const_qualified()
    return False


CALLEES = (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE, K.CONSTRUCTOR, K.CONVERSION_FUNCTION)


def call_params(cur):
    """The parameter types of the function a call calls, whether it takes
    more (variadic), and whether its declaration is known; through a
    pointer, the pointer's own type names the parameters."""
    ref = cur.referenced
    if ref is not None and ref.kind in CALLEES:
        return [a.type for a in ref.get_arguments()], ref.type.is_function_variadic(), True
    callee = list(children(cur))
    ft = strip(callee[0]).type.get_canonical() if callee else None
    if ft is not None and ft.kind == T.POINTER:
        ft = ft.get_pointee().get_canonical()
    if ft is not None and ft.kind == T.FUNCTIONPROTO:
        return list(ft.argument_types()), ft.is_function_variadic(), False
    return [], True, False  # a callee of no known type may take anything


def call_writes(cur, name, params, variadic):
    """Whether a call may write name: the call hands it (or an object its
    member chain goes through) to a reference or a pointer parameter that
    is not const, or calls a method that is not const on such an object
    (params, variadic: what call_params says of the callee)."""
    roots = prefixes(name)
    ref = cur.referenced
    if ref is not None and ref.spelling.startswith('operator') and \
            ref.spelling[8:] in ('=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<=', '>>=', '++', '--'):
        # an assignment or an increment written as an operator call: its
        # first operand is what it writes
        ops = list(cur.get_arguments())
        if ops and tokens(strip(ops[0])) in roots:
            return True
    for i, arg in enumerate(cur.get_arguments()):
        a = strip(arg)
        t = tokens(a)
        if not t:
            continue
        taken = t[0] == '&' and tuple(t[1:]) in map(tuple, roots)
        if not taken and tuple(t) not in map(tuple, roots):
            continue
        if i < len(params):
            pt = params[i]
        elif variadic:
            pt = None  # an argument of no declared type: by value, or a pointer
        else:
            continue
        if taken:
            if pt is None or writable(pt):
                return True
        elif pt is not None and pt.kind in (T.LVALUEREFERENCE, T.RVALUEREFERENCE):
            if writable(pt):
                return True
        elif a.type.get_canonical().kind == T.POINTER and len(t) < len(name) and (pt is None or writable(pt)):
            return True  # a pointer to the object the member chain goes through
    ch = list(children(cur))
    if ch and ch[0].kind == K.MEMBER_REF_EXPR and ref is not None and ref.kind == K.CXX_METHOD \
            and not ref.is_const_method() and not ref.is_static_method():
        obj = [c for c in children(ch[0])]
        if obj:
            t = tokens(strip(obj[0]))
            if t and tuple(t) in map(tuple, roots[1:] + [name]):
                return True
    return False


def writes_to(cur, name):
    """Whether anything under cur may write the variable name, or an
    object its member chain goes through (`s = t` or `s++` moves what
    `s->len` names): an assignment or compound assignment, ++ or --, its
    address taken, or a call that may write it (call_writes)."""
    k = cur.kind
    if k == K.CALL_EXPR:
        params, variadic, declared = call_params(cur)
        if call_writes(cur, name, params, variadic):
            return True
        # an address handed to a pointer to const of a declared function is
        # read, not kept for writing: the rest of the call is looked at as
        # usual
        read_only = set()
        for i, arg in enumerate(cur.get_arguments()):
            if declared and i < len(params) and not writable(params[i]):
                t = tokens(strip(arg))
                if t and t[0] == '&':
                    read_only.add(arg.hash)
        if read_only:
            return any(writes_to(c, name) for c in children(cur) if c.hash not in read_only)
    if k in (K.BINARY_OPERATOR, K.COMPOUND_ASSIGNMENT_OPERATOR):
        ch = exprs(cur)
        if len(ch) == 2 and tokens(ch[0]) in prefixes(name):
            op = binop(cur, ch)
            if op is not None and op.endswith('=') and op not in COMPARISONS:
                return True
    elif k == K.UNARY_OPERATOR:
        t = tokens(cur)
        roots = prefixes(name)
        if t and (t[0] in ('++', '--', '&') and t[1:] in roots or
                  t[-1] in ('++', '--') and t[:-1] in roots):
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


# ---------------------------------------------- casts inside templates

class TemplateCast:
    """A cast in a function template's body whose target or source is a
    type parameter: to/frm name the parameter (its position among the
    template's parameters) or hold the concrete type; arg is the function
    parameter the operand reads whole, if it does; guarded, what the
    template shows of the operand's range on the path to the cast (see
    range_checked)."""
    __slots__ = ('to', 'frm', 'params', 'arg', 'guarded')

    def __init__(self, to, frm, params, arg, guarded):
        self.to, self.frm, self.params, self.arg, self.guarded = to, frm, params, arg, guarded


def specialized_template(ref):
    lib = ci.conf.lib
    lib.clang_getSpecializedCursorTemplate.argtypes = [ci.Cursor]
    lib.clang_getSpecializedCursorTemplate.restype = ci.Cursor
    t = lib.clang_getSpecializedCursorTemplate(ref)
    if t is None or t.kind != K.FUNCTION_TEMPLATE:
        return None
    t._tu = ref._tu
    d = t.get_definition()
    if d is None:
        return None
    d._tu = ref._tu
    return d


def type_param(t, params):
    """The position of the template parameter a (dependent) type names, as
    spelled through const and references, or the type itself."""
    sp = t.spelling.replace('const ', '').replace('volatile ', '').rstrip(' &')
    return params.index(sp) if sp and sp in params else t


def bound_type(t, params, inst):
    """The concrete type of a TemplateCast's end in one specialization."""
    if isinstance(t, int):
        try:
            bt = inst.get_template_argument_type(t)
        except Exception:
            return None
        return bt if bt.kind != T.INVALID else None
    return t


_tcasts = {}


def template_casts(tmpl):
    loc = tmpl.location
    key = (loc.file.name if loc.file else '', loc.offset, tmpl.spelling)
    if key in _tcasts:
        return _tcasts[key]
    # every parameter keeps its place, as the specialization's arguments
    # are numbered; only a type parameter is named
    params = [c.spelling if c.kind == K.TEMPLATE_TYPE_PARAMETER else None for c in children(tmpl)
              if c.kind in (K.TEMPLATE_TYPE_PARAMETER, K.TEMPLATE_NON_TYPE_PARAMETER,
                            K.TEMPLATE_TEMPLATE_PARAMETER)]
    fparams = [c.spelling for c in children(tmpl) if c.kind == K.PARM_DECL]
    out = []

    def walk(cur, path):
        kids = children(cur)
        path.append((cur, kids))
        if cur.kind in CASTS:
            src = cast_operand(cur)
            if src is not None:
                to = type_param(cur.type, params)
                frm = type_param(src.type, params)
                if isinstance(to, int) or isinstance(frm, int):
                    inner = strip(src)
                    arg = None
                    # a check, or a parameter's argument, speaks for the
                    # operand only while the body never writes it
                    kept = not any(writes_to(st, tokens(inner)) for st in children(tmpl)
                                   if st.kind == K.COMPOUND_STMT)
                    if kept and inner.kind == K.DECL_REF_EXPR and inner.referenced is not None and \
                            inner.referenced.kind == K.PARM_DECL and inner.spelling in fparams:
                        arg = fparams.index(inner.spelling)
                    fact = range_checked(path, tokens(inner)) if kept else None
                    out.append(TemplateCast(to, frm, params, arg, fact))
        for c in kids:
            walk(c, path)
        path.pop()
    walk(tmpl, [])
    _tcasts[key] = out
    return out


def range_checked(path, name):
    """What the path to a cast in a template shows of its operand's range:
    True when a check call (fits, in_range, cmp_less, ...) on the operand
    holds there, or (lo, hi, bits) when comparisons with constants bound it
    (bits: the width of the cast the comparison reads it through, None for
    the operand itself), or None.  The conditions that count are those of
    an enclosing if, ?: or && as the branch leaves them, and of an earlier
    if of an enclosing block whose then-branch leaves."""
    out = [None]

    def note(fact):
        if fact is True or out[0] is True:
            out[0] = True
        elif out[0] is None:
            out[0] = fact
        else:
            lo, hi, bits = out[0]
            out[0] = (max(lo, fact[0]), min(hi, fact[1]), bits if bits == fact[2] else (bits or fact[2]))

    def implies(cond, holds):
        c = cond
        while c.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR):
            ch = exprs(c)
            if len(ch) != 1:
                break
            c = ch[0]
        ch = exprs(c)
        if c.kind == K.UNARY_OPERATOR and len(ch) == 1 and tokens(c)[:1] == ['!']:
            implies(ch[0], not holds)
            return
        if c.kind == K.BINARY_OPERATOR and len(ch) == 2:
            op = binop(c, ch)
            if (op == '&&' and holds) or (op == '||' and not holds):
                implies(ch[0], holds)
                implies(ch[1], holds)
                return
            if op in COMPARISONS:
                if not holds:
                    op = NEGATE[op]
                for var, other, o in ((ch[0], ch[1], op), (ch[1], ch[0], FLIP[op])):
                    v = evaluate(other)
                    if v is None:
                        continue
                    bits = None
                    inner = var
                    while inner.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or inner.kind in CASTS:
                        ich = exprs(inner)
                        if len(ich) != 1:
                            break
                        if inner.kind in CASTS:
                            it = int_type(inner.type)
                            bits = min(bits or 128, it[0]) if it else bits
                        inner = ich[0]
                    if tokens(inner) != name:
                        continue
                    r = narrowed((-(1 << 127), 1 << 127), o, v) if o != '!=' else None
                    if r is not None:
                        note((r[0], r[1], bits))
                return
        if holds and c.kind in (K.CALL_EXPR, K.UNEXPOSED_EXPR):
            # a dependent call has no callee the walk can resolve: its
            # tokens name the check and the operand
            t = tokens(c)
            n = len(name)
            if n and t and t[0] != '!' and any(g in t for g in GUARD_CALLS) and \
                    any(t[i:i + n] == name for i in range(len(t) - n + 1)):
                note(True)

    for i in range(len(path) - 1):
        node, kids = path[i]
        child = path[i + 1][0]
        if node.kind in (K.IF_STMT, K.CONDITIONAL_OPERATOR) and len(kids) >= 2 and not same(child, kids[0]):
            implies(kids[0], same(child, kids[1]))
        elif node.kind == K.BINARY_OPERATOR and len(kids) == 2 and same(child, kids[1]) and \
                binop(node, kids) in ('&&', '||'):
            implies(kids[0], binop(node, kids) == '&&')
        elif node.kind == K.COMPOUND_STMT:
            for st in kids:
                if same(st, child):
                    break
                if st.kind == K.IF_STMT:
                    sk = children(st)
                    if len(sk) == 2 and ends_in_exit(sk[1], []):
                        implies(sk[0], False)
    return out[0]


def template_fits(fact, to, frm):
    """Whether what range_checked found keeps the operand inside the
    concrete target of one instantiation."""
    if fact is True:
        return True
    if fact is None:
        return False
    lo, hi, bits = fact
    tr = type_range(to)
    ft = int_type(frm, enums=True)
    # a bound read through a narrower cast says nothing of the bits it cut
    if tr is None or ft is None or (bits is not None and bits < ft[0]):
        return False
    lo = max(lo, type_range(frm)[0]) if type_range(frm) else lo
    return tr[0] <= lo and hi <= tr[1]


# ----------------------------------------------------------------- walker

class Site:
    __slots__ = ('file', 'line', 'col', 'kind', 'verdict', 'text')

    def __init__(self, file, line, col, kind, verdict, text):
        self.file, self.line, self.col = file, line, col
        self.kind, self.verdict, self.text = kind, verdict, text

    def key(self):
        return (self.file, self.line, self.col, self.kind)


ROOT = ''  # the tree's root, set by the driver (the allocator headers are under it)
_alloc_cache = {}


def alloc_sizes(call):
    """The argument numbers of a call that size an allocation or a copy,
    read from the declaration of the function it calls; None for another
    call."""
    ref = call.referenced
    if ref is None or ref.kind not in (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE):
        return None
    f = ref.location.file
    key = (f.name if f else '', ref.location.offset, ref.spelling, ref.type.spelling)
    if key in _alloc_cache:
        return _alloc_cache[key]
    out = None
    name = ref.spelling
    real = os.path.realpath(f.name) if f else ''
    params = list(ref.get_arguments())
    ints = [i for i, prm in enumerate(params) if int_type(prm.type) is not None]
    if any(real.startswith(os.path.join(ROOT, h)) for h in ALLOC_HEADERS):
        out = {i for i in ints if SIZE_PARAM.search(params[i].spelling or '')} or None
    elif not real.startswith(ROOT + os.sep):
        if name in COPY_PRIMITIVES and ref.kind == K.FUNCTION_DECL:
            out = set(ints) or None
        elif name in CONTAINER_MEMBERS and ref.kind == K.CXX_METHOD and in_std(ref):
            out = {i for i in ints if int_type(params[i].type)[0] == 64} or None
    _alloc_cache[key] = out
    return out


def in_std(cur):
    p = cur.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind == K.NAMESPACE and p.spelling == 'std':
            return True
        p = p.semantic_parent
    return False


def arg_index(call, node):
    for i, a in enumerate(call.get_arguments()):
        if a == node:
            return i
    return None


def param_name(call, i):
    ref = call.referenced
    if ref is None:
        return ''
    try:
        params = list(ref.get_arguments())
    except Exception:
        return ''
    return params[i].spelling or '' if i is not None and i < len(params) else ''


def is_pointer(t):
    return t.get_canonical().kind in (T.POINTER, T.CONSTANTARRAY, T.INCOMPLETEARRAY)


def sizing_use(path):
    """What the value of the innermost node of path then does, through
    parentheses and conversions: 'alloc' (the size of an allocation or
    copy), 'param' (an argument to a parameter named as a size, count,
    length or offset), 'index', 'offset' (of a pointer), or None."""
    node = path[-1][0]
    for j in range(len(path) - 2, -1, -1):
        up, kids = path[j]
        k = up.kind
        if k in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or k in CASTS:
            if int_type(up.type) is None and not is_pointer(up.type):
                return None
            node = up
            continue
        if k == K.CALL_EXPR:
            i = arg_index(up, node)
            if i is None:
                return None
            sizes = alloc_sizes(up)
            if sizes is not None and i in sizes:
                return 'alloc'
            pn = param_name(up, i)
            if pn and (SIZE_PARAM.search(pn) or OFFSET_PARAM.search(pn)):
                return 'param'
            if pn and TIME_PARAM.search(pn):
                return 'time'
            return None
        if k == K.ARRAY_SUBSCRIPT_EXPR:
            return 'index' if len(kids) == 2 and same(kids[1], node) else None
        if k in (K.BINARY_OPERATOR, K.COMPOUND_ASSIGNMENT_OPERATOR) and len(kids) == 2:
            op = binop(up, kids)
            if op in ('+', '-', '+=', '-='):
                other = kids[0] if same(kids[1], node) else kids[1]
                if is_pointer(other.type) or is_pointer(up.type):
                    return 'offset'
            if op in ('*', '*='):
                # a negative value made unsigned and then scaled: the
                # product of its wrapped value is huge, not negative
                t = int_type(up.type)
                if t is not None and not t[1]:
                    return 'product'
            return None
        return None
    return None


def peel(cur):
    """cur through parentheses and casts, and whether a conversion on the
    way widened a narrower value to 64 bits without a cast."""
    widened = False
    while cur.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or cur.kind in CASTS:
        ch = exprs(cur)
        if not ch:
            break
        inner = ch[-1]
        t, it = int_type(cur.type), int_type(inner.type)
        if cur.kind == K.UNEXPOSED_EXPR and t and it and t[0] == 64 and it[0] < 64:
            widened = True
        cur = inner
    return cur, widened


ARITH = ('+', '-', '*', '<<')
COMPOUND_ARITH = ('+=', '-=', '*=', '<<=')


def latest_write(path, name):
    """The latest statement before the site, among the earlier statements
    of the enclosing blocks, that writes name, as (statement, value): value
    is what `name = v` or its declaration gives it, or None."""
    for i in range(len(path) - 2, -1, -1):
        node, kids = path[i]
        if node.kind in FUNCS or node.kind == K.LAMBDA_EXPR:
            return None
        if node.kind != K.COMPOUND_STMT:
            continue
        child = path[i + 1][0]
        before = []
        for st in kids:
            if same(st, child):
                break
            before.append(st)
        # a loop below this block that writes name brings the site its own
        # last round's write, not only what stood before the loop
        for m in range(i + 1, len(path) - 1):
            loop = path[m][0]
            if loop.kind in LOOPS and writes_to(loop, name):
                return loop, None
        for st in reversed(before):
            rhs = assigned_value(st, name)
            if rhs is not None:
                return st, rhs
            if writes_to(st, name):
                return st, None
    return None


def path_facts(cur, path):
    """What the checks and assignments on the path say of the names in
    cur: each name's range, the narrower of the two where both speak.
    Made in _env itself, as the assignments' ranges are reckoned with
    what the checks already said."""
    global _env
    names = []
    leaves(cur, names)
    _env = guard_facts(path) if names else {}
    if names:
        for key, r in assigned_ranges(path, names).items():
            lo, hi = _env.get(key, r)
            _env[key] = (max(lo, r[0]), min(hi, r[1]))
    return _env


def below_widening(cur):
    """The operand under the conversions (implicit or explicit) and
    parentheses that only widen or keep the width: its own type is what
    it can hold."""
    inner = cur
    while inner.kind in (K.UNEXPOSED_EXPR, K.PAREN_EXPR) or inner.kind in CASTS:
        ich = exprs(inner)
        if len(ich) != 1:
            break
        nt, ot = int_type(ich[0].type), int_type(inner.type)
        if nt is None or ot is None or nt[0] > ot[0]:
            break
        inner = ich[0]
    return inner


class Walker:
    def __init__(self, scopes, lines_of):
        self.scopes = scopes
        self.lines_of = lines_of
        self.sites = []
        self.seen_funcs = set()
        self.scope_of = {}
        self.templates = []  # (file, start, end) of the templates in scope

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
        if c.kind in (K.FUNCTION_TEMPLATE, K.CLASS_TEMPLATE, K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION):
            self.templates.append((fname, c.extent.start.offset, c.extent.end.offset))
        if c.kind in (K.STRUCT_DECL, K.CLASS_DECL, K.CLASS_TEMPLATE, K.UNION_DECL,
                      K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION):
            for d in children(c):
                self.top(d)
            return
        if c.kind in FUNCS or c.kind == K.VAR_DECL:
            if c.kind in FUNCS:
                if not c.is_definition():
                    return
                # one macro expansion may define several functions, all
                # starting at the expansion's place: the name tells them apart
                key = (fname, c.extent.start.offset, c.get_usr())
                if key in self.seen_funcs:
                    return
                self.seen_funcs.add(key)
            self.visit(c, [])

    def in_template(self, fname, offset):
        return any(f == fname and a <= offset <= b for f, a, b in self.templates)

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
            self.signed_sum(cur, kids, path)
        elif k == K.BINARY_OPERATOR:
            self.promoted(cur, kids, path)
            self.signed_sum(cur, kids, path)
            self.bound_sum(cur, kids, path)
        elif k == K.RETURN_STMT:
            self.difference(cur, kids, path)
        elif k == K.CALL_EXPR:
            if cur.spelling in CHECKED_CALLS:
                self.checked(cur)
            self.alloc_call(cur, path)
            self.size_argument(cur, path)
            self.instantiation(cur, path)
        for c in kids:
            self.visit(c, path)
        path.pop()

    # -- the kinds

    def cast(self, cur, path):
        src = cast_operand(cur)
        if src is None:
            return
        self.conversion(cur, src, path, explicit=True)

    def implicit(self, cur, path):
        ch = exprs(cur)
        if len(ch) != 1 or (len(path) > 1 and path[-2][0].kind in CASTS):
            return  # the conversion a C-style cast makes is the cast's own
        self.conversion(cur, ch[0], path, explicit=False)

    def conversion(self, cur, src, path, explicit):
        if cur.type.get_canonical().kind == T.ENUM:
            if int_type(src.type) is not None and src.type.get_canonical().kind != T.ENUM:
                self.judge(cur, src, 'viii', path, cur.type)
            return
        to = int_type(cur.type)
        if to is not None and src.type.get_canonical().kind in FLOATS:
            if evaluate(cur) is None:
                self.judge(cur, src, 'xiii', path, cur.type)
            return
        frm = int_type(src.type, enums=True)
        if to is None or frm is None:
            return
        if explicit:
            if to[0] < frm[0]:
                self.judge(cur, src, 'i', path, cur.type)
                return
        elif to[0] <= 16 and frm[0] > to[0]:
            self.judge(cur, src, 'iii', path, cur.type)
            return
        elif to[0] == 32 and frm[0] == 64:
            self.judge(cur, src, 'iv', path, cur.type)
            return
        plain = int_type(src.type)
        if plain is not None and to[1] != plain[1] and evaluate(src) is None and \
                (to[0] == plain[0] or (plain[1] and to[0] > plain[0])):
            use = sizing_use(path)
            # a byte taken as unsigned stays below 256 however it is
            # scaled: only a wide wrapped value is huge
            if use and (use != 'product' or to[0] >= 32):
                self.judge(cur, src, 'v', path, cur.type)
                return
        if not explicit and to[0] == 64 and frm[0] <= 32:
            inner = strip(src)
            arms = self.arith_arms(inner, path)
            if not arms or not self.size_context(cur, path):
                return
            for arm, where in arms:
                # an arm of a ?: is a site of its own
                self.judge(cur if arm is inner else arm, arm, 'ii', where, arm.type)

    def arith_arms(self, inner, path):
        """The +, -, * or << that give an expression its value, each with
        the path down to it: the expression itself, or the arms of a ?:
        (`c ? 1 : n + 16` wraps in its own width as `n + 16` does), with
        the ?:'s condition on the path to bound its arm."""
        if inner.kind == K.CONDITIONAL_OPERATOR:
            kids = exprs(inner)
            if len(kids) != 3:
                return []
            out = []
            for arm in kids[1:]:
                a = strip(arm)
                for sub, where in self.arith_arms(a, path + [(inner, kids), (arm, [])]):
                    out.append((sub, where))
            return out
        if inner.kind != K.BINARY_OPERATOR:
            return []
        ich = exprs(inner)
        if len(ich) != 2 or binop(inner, ich) not in ARITH or pointers(ich):
            return []
        return [(inner, path)]

    def size_context(self, cur, path):
        """Whether a widened value goes into a size: a size_t (or size_type),
        a size argument of an allocation or copy call, or an operand of
        64-bit arithmetic that does."""
        below = cur
        for j in range(len(path) - 1, -1, -1):
            node = path[j][0]
            k = node.kind
            if k in (K.UNEXPOSED_EXPR, K.PAREN_EXPR, K.VAR_DECL, K.FIELD_DECL) or k in CASTS:
                sp = node.type.spelling
                if sp.endswith('size_t') or sp.endswith('size_type'):
                    return True
                if k in (K.VAR_DECL, K.FIELD_DECL) or k in CASTS:
                    return False
                below = node
                continue
            if k == K.BINARY_OPERATOR:
                t = int_type(node.type)
                if t is None or t[0] != 64:
                    return False
                sp = node.type.spelling
                if sp.endswith('size_t') or sp.endswith('size_type'):
                    return True
                below = node
                continue
            if k == K.CALL_EXPR:
                sizes = alloc_sizes(node)
                return sizes is not None and arg_index(node, below) in sizes
            return False
        return False

    def alloc_call(self, cur, path):
        """(vi): a size argument that is, or whose variable was last given,
        arithmetic in its own width, which wraps there: in less than 64
        bits (a count plus one) or in 64 (a length plus one, a count times
        an element's size)."""
        sizes = alloc_sizes(cur)
        if not sizes:
            return
        args = list(cur.get_arguments())
        for i in sorted(sizes):
            if i >= len(args):
                continue
            arg = args[i]
            inner, widened = peel(arg)
            t = int_type(inner.type)
            if t is None:
                continue
            if inner.kind in (K.BINARY_OPERATOR, K.CONDITIONAL_OPERATOR):
                if not widened:
                    for arm, where in self.arith_arms(inner, path + [(arg, [])]):
                        self.judge(arg if arm is inner else arm, arm, 'vi', where, arm.type, wrap=True)
                continue
            if inner.kind != K.DECL_REF_EXPR:
                continue
            name = tokens(inner)
            w = latest_write(path + [(arg, [])], name)
            if w is None:
                continue
            st, rhs = w
            if rhs is not None:
                val, _ = peel(rhs)
                vt = int_type(val.type)
                if val.kind == K.BINARY_OPERATOR and vt:
                    vch = exprs(val)
                    if len(vch) == 2 and binop(val, vch) in ARITH and not pointers(vch):
                        self.judge(arg, val, 'vi', path + [(arg, [])], val.type, wrap=True)
            elif bumps(st, name):
                # the variable as it reaches the call: only a bound below
                # the bump (or the bump's own operand's range) shows it
                self.judge(arg, inner, 'vi', path + [(arg, [])], inner.type, bump=True)

    def size_argument(self, cur, path):
        """(xiv): an argument to a parameter named as a size, count, length
        or offset of a call that is no allocation or copy ((vi) takes
        those), given as +, -, * or << in its own width: an int plus a
        constant, a record's 32-bit length added to an offset, a size_t
        less another, each wraps (or overflows) before the callee sees it."""
        ref = cur.referenced
        if alloc_sizes(cur) or ref is None or in_std(ref):
            return
        args = list(cur.get_arguments())
        for i, arg in enumerate(args):
            pn = param_name(cur, i)
            if not pn or not (SIZE_PARAM.search(pn) or OFFSET_PARAM.search(pn)):
                continue
            inner, widened = peel(arg)
            if widened or int_type(inner.type) is None or evaluate(inner) is not None:
                continue
            if inner.kind != K.BINARY_OPERATOR:
                continue
            ch = exprs(inner)
            op = binop(inner, ch) if len(ch) == 2 else None
            if op not in ARITH or pointers(ch):
                continue
            bits, signed = int_type(inner.type)
            both = evaluate(ch[0]) is None and evaluate(ch[1]) is None
            # the forms that wrap in practice: signed arithmetic of an int
            # (undefined past INT_MAX), an unsigned 32-bit sum of two
            # quantities (an offset and a length), an unsigned difference
            # of two quantities (either way round wraps to a huge size);
            # a 64-bit sum or product of lengths in memory cannot reach 2^64
            if signed and bits <= 32 and op in ('+', '*', '<<'):
                pass
            elif not signed and bits <= 32 and op == '+' and both:
                pass
            elif not signed and op == '-' and both:
                pass
            else:
                continue
            self.judge(arg, inner, 'xiv', path + [(arg, [])], inner.type, wrap=True)

    def promoted(self, cur, kids, path):
        """(vii): int arithmetic over operands promoted from narrower
        unsigned types."""
        if cur.type.get_canonical().kind != T.INT or len(kids) != 2:
            return
        op = binop(cur, kids)
        if op not in ('*', '<<'):
            return
        narrow = 0
        for c in kids:
            if evaluate(c) is not None:
                continue
            # an explicit widening to int (`int(le16(p))`) promotes the same
            # way the implicit one does
            inner = below_widening(c)
            it = int_type(inner.type)
            if it is None or it[1] or it[0] >= 32:
                return
            narrow += 1
        if narrow == 0:
            return
        self.judge(cur, cur, 'vii', path, cur.type, promoted=True)

    def signed_sum(self, cur, kids, path):
        """(x): a + or - in 64 signed bits (a compound += or -= too) of two
        64-bit quantities, neither a constant: an offset plus a length, a
        time plus a period, each of which a peer, a file or a caller may
        set near the limit, overflows (undefined, and in practice a
        negative end that passes the check after it).  An operand of a
        narrower type, or a range the reckoning shows, leaves it inside."""
        if len(kids) != 2 or int_type(cur.type) != (64, True):
            return
        op = binop(cur, kids)
        if op not in ('+', '-', '+=', '-='):
            return
        for c in kids:
            if evaluate(c) is not None:
                return
            inner = below_widening(c)
            it = int_type(inner.type)
            if it is None or it[0] < 64:
                return
            ich = exprs(inner)
            if inner.kind == K.BINARY_OPERATOR and len(ich) == 2 and pointers(ich):
                return  # a place in an object: the object's length bounds it
        self.judge(cur, cur, 'x', path, cur.type, promoted=True)

    def instantiation(self, cur, path):
        """(xi): a call of a function template whose body casts to (or from)
        one of its type parameters: the cast narrows in this instantiation
        when the concrete target is narrower than the concrete source, and
        no run-time check sees an explicit cast.  The site is the call (the
        walk of a template sees dependent types only); it fits when the
        template checks the operand's range before the cast, or the operand
        is a parameter and this call's argument for it fits the target."""
        ref = cur.referenced
        if ref is None or ref.kind not in (K.FUNCTION_DECL, K.CXX_METHOD):
            return
        try:
            n = ref.get_num_template_arguments()
        except Exception:
            return
        if n <= 0:
            return
        tmpl = specialized_template(ref)
        if tmpl is None or self.in_scope(tmpl) is None or \
                tmpl.location.file.name.endswith(('os/narrow.h', 'os/wrap.h')):
            return  # narrow.h's calls are the checked sites above; wrap.h's cut on purpose
        args = list(cur.get_arguments())
        for c in template_casts(tmpl):
            to = bound_type(c.to, c.params, ref)
            frm = bound_type(c.frm, c.params, ref)
            tt, ft = int_type(to) if to else None, int_type(frm, enums=True) if frm else None
            if tt is None or ft is None or tt[0] >= ft[0]:
                continue
            fname = self.in_scope(cur)
            if fname is None:
                continue
            if template_fits(c.guarded, to, frm):
                verdict = 'checked'
            elif c.arg is not None and c.arg < len(args):
                self.judge(cur, args[c.arg], 'xi', path + [(args[c.arg], [])], to)
                continue
            else:
                verdict = 'listed'
            loc = cur.location
            self.sites.append(Site(fname, loc.line, loc.column, 'xi', verdict, ' '.join(tokens(cur))[:120]))

    def difference(self, cur, kids, path):
        """(ix): a comparator's result written as the difference of its
        operands, which overflows (or wraps to the wrong sign) unless their
        ranges keep it inside the result's type."""
        fn = next((p[0] for p in reversed(path) if p[0].kind in FUNCS or p[0].kind == K.LAMBDA_EXPR),
                  None)
        if fn is None or not kids or not comparator(fn):
            return
        val = kids[-1]
        rt = int_type(val.type)
        if rt is None or not rt[1]:
            return
        inner = val
        while inner.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or inner.kind in CASTS:
            ch = exprs(inner)
            if len(ch) != 1:
                break
            inner = ch[0]
        ich = exprs(inner)
        if inner.kind != K.BINARY_OPERATOR or len(ich) != 2 or binop(inner, ich) != '-' or pointers(ich):
            return
        self.judge(inner, inner, 'ix', path + [(val, []), (inner, ich)], val.type, promoted=True)

    def compound(self, cur, path):
        ch = exprs(cur)
        if len(ch) != 2:
            return
        to = int_type(ch[0].type)
        if to is None:
            return
        op = binop(cur, ch)
        if to[0] == 32:
            # `n += len` computes in 64 bits and stores the sum cut to 32: a
            # right side that fits the field leaves only the field's own
            # wrap, the same as a 32-bit sum; a wider one is cut
            frm = int_type(ch[1].type, enums=True)
            if frm is not None and frm[0] == 64 and op not in ('&=', '>>=', '<<=', '/=', '%='):
                self.judge(cur, ch[1], 'iv', path, ch[0].type)
            return
        if to[0] > 16:
            return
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
        if tt and frm is not None and frm.get_canonical().kind in FLOATS:
            kind = 'xiii'
        elif tt and ft and tt[0] < ft[0]:
            kind = 'iii' if tt[0] <= 16 else ('iv' if ft[0] == 64 else 'i')
        elif tt and ft and tt[1] != ft[1]:
            kind = 'v'
        else:
            kind = 'other'
        loc = cur.location
        text = ' '.join(tokens(cur))[:120]
        self.sites.append(Site(fname, loc.line, loc.column, kind,
                               'low_bits' if cur.spelling == 'low_bits' else 'checked', text))

    def diagnosed(self, tu):
        """The narrowings the compiler sees in the instantiations of the
        templates in scope, where the walk sees dependent types only."""
        lines = {(s.file, s.line) for s in self.sites if s.kind in ('iii', 'iv')}
        for d in tu.diagnostics:
            if d.option not in ('-Wshorten-64-to-32', '-Wimplicit-int-conversion'):
                continue
            loc = d.location
            if loc.file is None:
                continue
            name = loc.file.name
            if name not in self.scope_of:
                real = os.path.realpath(name)
                self.scope_of[name] = real if any(real.startswith(s) for s in self.scopes) else None
            fname = self.scope_of[name]
            if fname is None or (fname, loc.line) in lines or not self.in_template(fname, loc.offset):
                continue
            kind = 'iv' if d.option == '-Wshorten-64-to-32' else 'iii'
            text = self.lines_of(fname)[loc.line - 1].strip()[:120]
            self.sites.append(Site(fname, loc.line, loc.column, kind, 'listed', text))

    # -- (xii): a bounds check whose own sum wraps

    def bound_sum(self, cur, kids, path):
        """(xii): a comparison in the condition of an if, while, do, for or
        ?: with a sum on one side (`off + k > len`, `p + n > end`): an
        offset near the top of its type wraps the sum to a small value and
        the check passes.  Each side that is a sum is a site."""
        if len(kids) != 2:
            return
        op = binop(cur, kids)
        if op not in ('<', '<=', '>', '>='):
            return
        at = condition_of(cur, path)
        if at is None:
            return
        for side, other, o in ((kids[0], kids[1], op), (kids[1], kids[0], FLIP[op])):
            s = strip_casts(side)
            sch = exprs(s)
            if s.kind != K.BINARY_OPERATOR or len(sch) != 2 or binop(s, sch) != '+':
                continue
            if wrap_test(sch, other):
                continue  # `off + k < off`: the test of the wrap itself
            self.judge_sum(s, sch, o, other, path[:at + 1], path + [(side, [])])

    def judge_sum(self, s, sch, op, other, to_loop, path):
        """The verdict on a sum a check compares (`sum op other`): its own
        value, the facts on the path to it, or a loop index that the loop
        only steps past a bound it tests (below)."""
        global _env
        fname = self.in_scope(s)
        if fname is None:
            return
        verdict = 'value' if sum_fits(s, sch) else None
        if verdict is None:
            _env = path_facts(s, path)
            if _env and sum_fits(s, sch):
                verdict = 'bounded'
            elif stepped_index(s, sch, op, other, to_loop):
                verdict = 'bounded'
            _env = {}
        loc = s.location
        text = ' '.join(tokens(s))[:120] or self.lines_of(fname)[loc.line - 1].strip()[:120]
        self.sites.append(Site(fname, loc.line, loc.column, 'xii', verdict or 'listed', text))

    # -- the verdict

    def judge(self, cur, src, kind, path, to_type, compound=None, wrap=False, bump=False,
              promoted=False):
        fname = self.in_scope(cur)
        if fname is None:
            return
        loc = cur.location
        global _env

        def fits_now():
            if kind == 'ii' or wrap:
                return self.verdict_wrap(src)
            if bump:
                return None  # nothing the walk reckons shows a bump stays in range
            if promoted:
                ch = exprs(src)
                a, b = value_range(ch[0]), value_range(ch[1])
                if a is None or b is None:
                    return None
                o = binop(src, ch)
                r = arith(o[:-1] if o in COMPOUND_ARITH else o, a, b, None)
                return 'value' if r is not None and within(r, to_type) else None
            return 'value' if within(self.source_range(cur, src, compound), to_type) else None

        verdict = fits_now()
        if verdict is None:
            _env = path_facts(src, path)
            if _env and not bump:
                verdict = 'bounded' if fits_now() else None
            elif _env and bump:
                r = value_range(src)
                verdict = 'bounded' if r is not None and r != type_range(src.type) and \
                    within(r, to_type) else None
            _env = {}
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
        if len(ch) != 2:
            return None
        a = value_range(ch[0])
        b = value_range(ch[1])
        tr = type_range(op.type)
        if a is None or b is None or tr is None:
            return None
        o = binop(op, ch)
        r = arith(o, a, b, tr)
        if o == '-' and _env and _env.get(('<=', tuple(tokens(strip(ch[1]))), tuple(tokens(strip(ch[0]))))):
            r = (max(0, a[0] - b[1]), max(0, a[1] - b[0]))
        if r is not tr and tr[0] <= r[0] and r[1] <= tr[1] and r[0] >= 0:
            return 'value'
        return None


# ------------------------------------------------ (xii) bounds-check sums

CONDITIONS = (K.IF_STMT, K.WHILE_STMT, K.DO_STMT, K.FOR_STMT, K.CONDITIONAL_OPERATOR)


def condition_of(cur, path):
    """The index in path of the if, while, do, for or ?: whose condition a
    comparison is (a part joined by &&, || or ! of), or None.  The ?: of an
    assertion's expansion is not a check: what it asserts is no input's."""
    below = cur
    for j in range(len(path) - 2, -1, -1):
        node, kids = path[j]
        k = node.kind
        if k in (K.PAREN_EXPR, K.UNEXPOSED_EXPR):
            below = node
            continue
        if k == K.UNARY_OPERATOR and tokens(node)[:1] == ['!']:
            below = node
            continue
        if k == K.BINARY_OPERATOR and len(kids) == 2 and binop(node, kids) in ('&&', '||'):
            below = node
            continue
        ok = False
        if k in (K.IF_STMT, K.WHILE_STMT):
            ok = bool(kids) and same(kids[0], below)
        elif k == K.CONDITIONAL_OPERATOR:
            ok = bool(kids) and same(kids[0], below) and not is_assert(node)
        elif k == K.DO_STMT:
            ok = len(kids) == 2 and same(kids[1], below)
        elif k == K.FOR_STMT:
            ok = for_condition(node, below)
        return j if ok else None
    return None


def for_condition(node, below):
    """Whether below lies between the two semicolons of a for's header."""
    semis = []
    depth = 0
    for t in node.get_tokens():
        sp = t.spelling
        if sp == '(':
            depth += 1
        elif sp == ')':
            depth -= 1
            if depth == 0:
                break
        elif sp == ';' and depth == 1:
            semis.append(t.extent.start.offset)
    if len(semis) != 2:
        return False
    off = below.extent.start.offset
    return semis[0] < off < semis[1]


def strip_casts(cur):
    """An expression without its parentheses and conversions: the sum a
    check compares is the one inside `(size_t)(off + k)` too."""
    while cur.kind in (K.PAREN_EXPR, K.UNEXPOSED_EXPR) or cur.kind in CASTS:
        ch = exprs(cur)
        if len(ch) != 1:
            break
        cur = ch[-1]
    return cur


def wrap_test(sch, other):
    """`a + b < a`: the comparison of a sum with one of its own operands is
    the test of the wrap, not a check it defeats."""
    o = tuple(tokens(strip_casts(other)))
    return bool(o) and any(tuple(tokens(strip_casts(c))) == o for c in sch)


def stepped_index(s, sch, op, other, to_loop):
    """`i + c < n` (or <=) as the condition of a for or while whose every
    write of the local i is a step up of at most c (i++, i += s, s <= c):
    each round that passes leaves i <= n for the next test, so the sum is
    at most the larger of i's value on entry and n's largest, plus c."""
    loop, kids = to_loop[-1]
    if loop.kind not in (K.FOR_STMT, K.WHILE_STMT) or op not in ('<', '<='):
        return False
    a, b = strip(sch[0]), strip(sch[1])
    if evaluate(a) is not None:
        a, b = b, a
    c = evaluate(b)
    if c is None or c < 0 or a.kind != K.DECL_REF_EXPR or not tokens(a):
        return False
    ref = a.referenced
    if ref is None or ref.kind not in (K.VAR_DECL, K.PARM_DECL):
        return False
    name = tokens(a)
    if not only_steps(loop, name, c):
        return False
    # i's value on entry: the for's own init, else the latest statement
    # before the loop that gives it a value
    init = None
    if loop.kind == K.FOR_STMT and len(kids) >= 2 and not for_condition(loop, kids[0]):
        init = assigned_value(kids[0], name)
    if init is None and len(to_loop) >= 2 and to_loop[-2][0].kind == K.COMPOUND_STMT:
        before = []
        for st in to_loop[-2][1]:
            if same(st, loop):
                break
            before.append(st)
        for st in reversed(before):
            init = assigned_value(st, name)
            if init is not None or writes_to(st, name):
                break
    global _env
    saved = _env
    _env = guard_facts(to_loop)
    try:
        r0 = value_range(init) if init is not None else value_range(a)
    finally:
        _env = saved
    rn = value_range(other)
    tr = type_range(s.type)
    if r0 is None or rn is None or tr is None:
        return False
    return tr[0] <= r0[0] + c and max(r0[1], rn[1]) + c <= tr[1]


def only_steps(cur, name, c):
    """Whether every write under cur of the variable name is i++, ++i or
    i += s with 0 <= s <= c (a declaration of it, the for's init, aside)."""
    k = cur.kind
    if k == K.COMPOUND_ASSIGNMENT_OPERATOR:
        ch = exprs(cur)
        if len(ch) == 2 and tokens(ch[0]) in prefixes(name):
            v = evaluate(ch[1])
            return binop(cur, ch) == '+=' and tokens(ch[0]) == name and v is not None and 0 <= v <= c
    elif k == K.BINARY_OPERATOR:
        ch = exprs(cur)
        if len(ch) == 2 and tokens(ch[0]) in prefixes(name) and binop(cur, ch) == '=':
            return False
    elif k == K.UNARY_OPERATOR:
        t = tokens(cur)
        roots = prefixes(name)
        if t and (t[0] == '++' and t[1:] == name or t[-1] == '++' and t[:-1] == name):
            return True
        if t and (t[0] in ('++', '--', '&') and t[1:] in roots or t[-1] in ('++', '--') and t[:-1] in roots):
            return False
    elif k == K.CALL_EXPR:
        params, variadic, _ = call_params(cur)
        if call_writes(cur, name, params, variadic):
            return False
    return all(only_steps(ch, name, c) for ch in children(cur))


# The most a pointer may be moved by a sum the check sees to be bounded: a
# step of less than 4 GiB does not carry an address in the user half of a
# 64-bit space past its top.
POINTER_STEP = (-(1 << 31), (1 << 32))


def sum_fits(s, sch):
    """Whether a sum stays inside its type (integers) or moves its pointer
    by a bounded step (pointers), as the ranges of its operands show."""
    ptr = [strip(c).type.get_canonical().kind == T.POINTER for c in sch]
    if any(ptr):
        if all(ptr):
            return False
        n = sch[1] if ptr[0] else sch[0]
        r = value_range(n)
        return r is not None and POINTER_STEP[0] <= r[0] and r[1] <= POINTER_STEP[1]
    a, b = value_range(sch[0]), value_range(sch[1])
    tr = type_range(s.type)
    if a is None or b is None or tr is None:
        return False
    r = arith('+', a, b, tr)
    return tr[0] <= r[0] and r[1] <= tr[1]


COMPARATOR = re.compile(r'(^|_)(cmp|compar)|cmp$|compare$|_comp$', re.I)


def comparator(fn):
    """Whether a function's result orders two things: its name says so,
    or it has the (const void *, const void *) shape of qsort's callback."""
    if fn.kind != K.LAMBDA_EXPR and COMPARATOR.search(fn.spelling or ''):
        return True
    params = [a.type.get_canonical() for a in fn.get_arguments()] if fn.kind != K.LAMBDA_EXPR else []
    return len(params) == 2 and all(t.kind == T.POINTER and t.get_pointee().kind == T.VOID for t in params)


def bumps(st, name):
    """Whether st grows name in place: ++, --, a compound +=, -=, *=, <<=,
    or `name = <+, -, * or << of anything>` (anywhere inside it)."""
    k = st.kind
    if k == K.BINARY_OPERATOR:
        ch = exprs(st)
        if len(ch) == 2 and tokens(ch[0]) == name and binop(st, ch) == '=':
            val, _ = peel(ch[1])
            vch = exprs(val)
            if val.kind == K.BINARY_OPERATOR and len(vch) == 2 and binop(val, vch) in ARITH:
                return True
    if k == K.COMPOUND_ASSIGNMENT_OPERATOR:
        ch = exprs(st)
        if len(ch) == 2 and tokens(ch[0]) == name and binop(st, ch) in COMPOUND_ARITH:
            return True
    elif k == K.UNARY_OPERATOR:
        t = tokens(st)
        if t and (t[0] in ('++', '--') and t[1:] == name or t[-1] in ('++', '--') and t[:-1] == name):
            return True
    return any(bumps(c, name) for c in children(st))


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
    # the compiler's own view of the narrowings in template instantiations
    return out + ['-Wno-everything', '-Wshorten-64-to-32', '-Wimplicit-int-conversion']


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
    global ROOT
    file, args, directory, scopes, ROOT = job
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
    w.diagnosed(tu)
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


EXPECT = re.compile(r'// expect \((low_bits|[ivx]+)\)')


def declared_primitives(args, directory):
    """The self-test of the allocation and copy list: every primitive it
    names is declared where the check runs, and the allocator's headers
    give their entry points with their size parameters."""
    src = ('#include <cstdlib>\n#include <cstring>\n#include <string>\n#include <vector>\n'
           '#include "korvi/hpool.h"\n#include "hpool/hpool_internal.h"\n')
    idx = ci.Index.create()
    cwd = os.getcwd()
    try:
        os.chdir(directory)
        tu = idx.parse('size_check_decls.cpp', args=args, unsaved_files=[('size_check_decls.cpp', src)])
    finally:
        os.chdir(cwd)
    names = set()
    alloc = {}

    def walk(c):
        for d in children(c):
            if d.kind in (K.NAMESPACE, K.LINKAGE_SPEC, K.UNEXPOSED_DECL, K.CLASS_TEMPLATE,
                          K.CLASS_DECL, K.STRUCT_DECL):
                walk(d)
            elif d.kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE):
                names.add(d.spelling)
                f = d.location.file
                real = os.path.realpath(f.name) if f else ''
                if any(real.startswith(os.path.join(ROOT, h)) for h in ALLOC_HEADERS):
                    params = list(d.get_arguments())
                    sz = [p.spelling for p in params if int_type(p.type) is not None and
                          SIZE_PARAM.search(p.spelling or '')]
                    if sz:
                        alloc.setdefault(d.spelling, set()).update(sz)
    walk(tu.cursor)
    bad = []
    for n in sorted(COPY_PRIMITIVES | CONTAINER_MEMBERS):
        if n not in names:
            bad.append('allocation list: %s is declared nowhere' % n)
    for n in ('_hpool_array', '_hpool_zero_array', '_hpool_realloc_array', '_hpool_zero',
              'hpool_named_const', '_hpool_realloc', '_hpool_memdup'):
        if n not in alloc:
            bad.append('allocation list: the allocator entry %s takes no size read from its header' % n)
    print('allocation entries read from the headers: %s' %
          ', '.join('%s(%s)' % (n, ','.join(sorted(v))) for n, v in sorted(alloc.items())))
    return bad


def check_fixtures(folder, args, directory, n):
    """Each <name>_old.cpp lists a site of the kind its `// expect (k)` lines
    name, on those lines, and nothing else; each <name>_new.cpp lists none."""
    names = sorted(f for f in os.listdir(folder) if f.endswith(('_old.cpp', '_new.cpp')))
    jobs = [(os.path.join(folder, f), args, directory, [os.path.join(folder, f)], ROOT)
            for f in names]
    sites, failed = run_jobs(jobs, n)
    bad = ['parse error: ' + e for e in failed]
    bad += declared_primitives(args, directory)
    low = read_list(os.path.join(folder, 'low_bits.txt'))
    got = defaultdict(set)
    for file, line, col, kind, verdict, text in sites.values():
        if verdict == 'low_bits':
            tag = '%s %s' % (os.path.basename(file), text)
            if low[tag] > 0:
                low[tag] -= 1
                continue
            kind = 'low_bits'
        if verdict in ('listed', 'low_bits'):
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


def read_list(path):
    """The lines of a list file (known sites, low_bits uses), counted; a
    low_bits line carries its reason after ' -- '."""
    out = Counter()
    if path and os.path.exists(path):
        with open(path) as f:
            for ln in f:
                ln = ln.rstrip('\n')
                if ln.strip() and not ln.startswith('#'):
                    out[ln.split(' -- ', 1)[0].rstrip()] += 1
    return out


KINDS = ('i', 'ii', 'iii', 'iv', 'v', 'vi', 'vii', 'viii', 'ix', 'x', 'xi', 'xii', 'xiii', 'xiv', 'other')


def main(argv=None):
    global ROOT
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', required=True, help='the build tree (compile_commands.json)')
    ap.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument('--gen', help='the generated sources (default: <build>/gen)')
    ap.add_argument('--known', help='sites still listed without failing')
    ap.add_argument('--low-bits', help='the low_bits uses and the format or algorithm that asks '
                    'for each (default: tools/size_check_low_bits.txt)')
    ap.add_argument('--write-known', help='write the sites listed now as the known ones')
    ap.add_argument('--jobs', type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument('--flags-of', help='check the files given with the flags of this source')
    ap.add_argument('--fixtures', help='the self-test: check the fixtures of this folder '
                    '(with the flags of --flags-of)')
    ap.add_argument('--all', action='store_true', help='print every site, not only listed ones')
    ap.add_argument('files', nargs='*', help='only these sources (default: the whole tree)')
    a = ap.parse_args(argv)

    root = ROOT = os.path.realpath(a.root)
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
            jobs.append((fn, args, e['directory'], [os.path.dirname(fn) + os.sep], root))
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
            jobs.append((fn, parse_args_of(e), e['directory'], scopes, root))

    # the biggest first, so that the pool ends together
    jobs.sort(key=lambda j: -os.path.getsize(j[0]))
    sites, failed = run_jobs(jobs, a.jobs)

    known = read_list(a.known)
    low = read_list(a.low_bits or os.path.join(root, 'tools', 'size_check_low_bits.txt'))
    partial = bool(a.files)

    counts = defaultdict(Counter)
    listed = []
    for s in sorted(sites.values()):
        file, line, col, kind, verdict, text = s
        rel = os.path.relpath(file, root) if file.startswith(root) else file
        if file.startswith(gen + os.sep):
            rel = 'gen/' + os.path.relpath(file, gen)
        if verdict == 'low_bits':
            tag = '%s %s' % (rel, text)
            if low[tag] > 0:
                low[tag] -= 1
                verdict = 'checked'
            else:
                verdict = 'listed'
                kind = 'low_bits'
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
            f.write('# Sites the size check (tools/size_check.py) still lists, the exact\n'
                    '# remainder: each is to be mended with the checked narrowing, a bound the\n'
                    '# check sees or KORVI_BOUND, and then taken off.\n')
            for ln in sorted(listed):
                file, rest = ln.split(':', 1)
                f.write('%s %s\n' % (file, rest.split(': ', 1)[1]))
        listed = []
        known = Counter()

    for ln in failed:
        print('parse error: ' + ln, file=sys.stderr)
    print('sites by kind (checked = narrow.h calls; value = its own value fits):')
    for kind in KINDS + ('low_bits',):
        c = counts.get(kind, Counter())
        print('  (%s) %s' % (kind, ', '.join('%s %d' % (v, c[v]) for v in
                                            ('checked', 'value', 'bounded', 'listed', 'known'))))
    stale = [] if partial else sorted(t for t, n in known.items() if n > 0)
    stale_low = [] if partial else sorted(t for t, n in low.items() if n > 0)
    for t in stale:
        print('known site no longer listed (take it off the list): ' + t)
    for t in stale_low:
        print('low_bits use no longer in the tree (take it off the list): ' + t)
    for ln in listed:
        print(ln)
    if listed:
        print('%d site(s) narrow without a check or a bound the check sees' % len(listed))
    return 1 if listed or failed or stale or stale_low else 0


if __name__ == '__main__':
    sys.exit(main())
