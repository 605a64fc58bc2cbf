"""Pieces every emitter module shares: C text helpers, the map from member
names to C lvalues, and the body builder of one generated function."""

import re

from idl import tokenize, IdlError

SECRET_MARKER = "<redacted>"


def SCALARS_BUILTIN(t):
    return t.name in ("uint16", "uint32", "uint3264")


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class Env:
    """Maps member names of the record (or call) to their C lvalues."""

    def __init__(self, names):
        self.names = dict(names)

    def translate(self, expr, wide=False):
        """expr over the C lvalues; with wide, a sum's members are read as
        int64_t first, so that `count+1` of a uint32_t count at its top is
        2^32, a count out of range, and not the 0 its own type wraps to."""
        toks = tokenize(expr)[:-1]
        wide = wide and any(t.text in ("+", "<<") for t in toks)
        out = []
        for i, t in enumerate(toks):
            s = t.text
            prev = toks[i - 1].text if i else ""
            nxt = toks[i + 1].text if i + 1 < len(toks) else ""
            if t.kind == "ident" and s in self.names and prev not in ("->", "."):
                s = self.names[s]
                if wide and prev not in ("*", "&") and nxt not in ("->", ".", "[", "("):
                    s = "(int64_t)" + s
            out.append(s)
        res = ""
        for i, s in enumerate(out):
            if i and (res[-1:].isalnum() or res[-1:] == "_") and (s[:1].isalnum() or s[:1] == "_"):
                res += " "
            res += s
        return res


def addr(var):
    if var.startswith("*") and "[" not in var:
        return var[1:]
    return "&" + var if not var.startswith("&") else var


def index_base(var):
    """var as the operand of [i]: *p[i] would index p."""
    return "(%s)" % var if var.startswith("*") else var


def alloc_line(var, n=None, filled=None):
    """The allocation of a pulled target. The engine's macros take the
    type of a plain member; other expressions need the gen_support twins.
    `filled` names how many leading bytes of a byte array the next pull
    writes: those are not zeroed first."""
    plain = re.fullmatch(r'[A-Za-z_][A-Za-z0-9_>.\-]*', var) is not None
    if filled is not None:
        return "%s(ndr, %s, %s, %s);" % ("NDR_PULL_ALLOC_N_FILLED" if plain else "KORVI_GEN_PULL_ALLOC_N_FILLED",
                                         var, n, filled)
    if n is None:
        return "%s(ndr, %s);" % ("NDR_PULL_ALLOC" if plain else "KORVI_GEN_PULL_ALLOC", var)
    return "%s(ndr, %s, %s);" % ("NDR_PULL_ALLOC_N" if plain else "KORVI_GEN_PULL_ALLOC_N", var, n)


def deref(var):
    return "*" + var if re.fullmatch(r'[A-Za-z_][A-Za-z0-9_>.\-]*', var) else "*(" + var + ")"


class Body:
    """Lines of a function body plus the locals it needs."""

    def __init__(self):
        self.lines = []
        self.locals = {}
        self.depth = 1

    def o(self, line=""):
        self.lines.append(("\t" * self.depth + line) if line else "")

    def local(self, ctype, name, init=None):
        self.locals[name] = (ctype, init)
        return name

    def block(self, head):
        self.o(head + " {")
        self.depth += 1

    def end(self, tail="}"):
        self.depth -= 1
        self.o(tail)

    def render(self):
        out = []
        text = "\n".join(self.lines)
        for name, (ctype, init) in self.locals.items():
            if not re.search(r'\b%s\b' % re.escape(name), text):
                continue
            sep = "" if ctype.endswith("*") else " "
            out.append("\t%s%s%s%s;" % (ctype, sep, name, "" if init is None else " = " + init))
        return out + self.lines


def parse_uuid(text, filename, line):
    m = re.fullmatch(r'([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})-([0-9a-fA-F]{12})', text)
    if not m:
        raise IdlError(filename, line, "bad uuid %s" % text)
    node = m.group(6)
    return [int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
            int(m.group(5), 16)] + [int(node[k:k + 2], 16) for k in range(0, 12, 2)]


def value_cast(m, t, expr):
    """The computed value as its field's type: a [low_bits] member keeps
    the low bits on purpose and says so."""
    if m.low_bits:
        return "korvi::low_bits<%s>(%s)" % (t.ctype(), expr)
    return "(%s)(%s)" % (t.ctype(), expr)
