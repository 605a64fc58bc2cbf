"""The typed model that the emitters work on: types with their wire
properties (alignment, buffers, minimum wire size) and members broken into
levels (pointer, array, data), built from the parse tree of idl.py."""

import re

from idl import IdlError, Attrs, tokenize

# name: (C type, alignment code, minimum wire bytes, engine routine stem,
#        passed by value, C type of the pull temporary or None)
SCALARS = {
    "int8": ("int8_t", 1, 1, "int8"),
    "uint8": ("uint8_t", 1, 1, "uint8"),
    "int16": ("int16_t", 2, 2, "int16"),
    "uint16": ("uint16_t", 2, 2, "uint16"),
    "uint1632": ("uint16_t", 3, 2, "uint1632"),
    "int32": ("int32_t", 4, 4, "int32"),
    "uint32": ("uint32_t", 4, 4, "uint32"),
    "uint3264": ("uint32_t", 5, 4, "uint3264"),
    "hyper": ("uint64_t", 8, 8, "hyper"),
    "udlong": ("uint64_t", 4, 8, "udlong"),
    "udlongr": ("uint64_t", 4, 8, "udlongr"),
    "dlong": ("int64_t", 4, 8, "dlong"),
    "double": ("double", 8, 8, "double"),
    "NTSTATUS": ("NTSTATUS", 4, 4, "NTSTATUS"),
    "WERROR": ("WERROR", 4, 4, "WERROR"),
    "HRESULT": ("HRESULT", 4, 4, "HRESULT"),
    "time_t": ("time_t", 4, 4, "time_t"),
    "NTTIME": ("NTTIME", 4, 8, "NTTIME"),
    "NTTIME_hyper": ("NTTIME", 8, 8, "NTTIME_hyper"),
    "NTTIME_1sec": ("NTTIME", 8, 8, "NTTIME_1sec"),
    "uid_t": ("uid_t", 8, 8, "uid_t"),
    "gid_t": ("gid_t", 8, 8, "gid_t"),
    "pointer": ("void *", 8, 8, "pointer"),
    "ipv4address": ("const char *", 4, 4, "ipv4address"),
    "ipv6address": ("const char *", 4, 16, "ipv6address"),
    "DATA_BLOB": ("DATA_BLOB", 4, 0, "DATA_BLOB"),
    "string": ("const char *", 4, 0, "string"),
    "string_array": ("const char **", 4, 0, "string_array"),
}

ENUM_WIDTHS = {"uint8": ("uint8_t", 1, 1), "uint16": ("uint16_t", 2, 2),
               "uint1632": ("uint16_t", 3, 2), "uint32": ("uint32_t", 4, 4)}
BITMAP_WIDTHS = {"uint8": ("uint8_t", 1, 1), "uint16": ("uint16_t", 2, 2),
                 "uint32": ("uint32_t", 4, 4), "hyper": ("uint64_t", 8, 8)}

CHARSETS = {"UTF16": ("CHARSET_UTF16LE", 2), "UTF8": ("CHARSET_UTF8", 1),
            "DOS": ("CHARSET_DOS", 1), "UNIX": ("CHARSET_UNIX", 1)}

# The order of alignment codes: 3 is 2 bytes (4 under NDR64) and 5 is 4 bytes
# (8 under NDR64), so each code is at least the one before it in both forms.
ALIGN_ORDER = [1, 2, 3, 4, 5, 8]


def max_align(a, b):
    return a if ALIGN_ORDER.index(a) >= ALIGN_ORDER.index(b) else b


FLAG_NAMES_RE = re.compile(r'\b(?<!NDR_FLAG_)(?<![A-Za-z0-9_])([A-Z][A-Z0-9_]+)\b')


def flags_expr(text):
    """[flag(STR_NULLTERM|ALIGN2)] -> NDR_FLAG_STR_NULLTERM|NDR_FLAG_ALIGN2.
    Names already spelled out, numbers and helper calls pass unchanged."""
    out = []
    for t in tokenize(text)[:-1]:
        s = t.text
        if t.kind == "ident" and re.fullmatch(r'[A-Z][A-Z0-9_]*', s) and not s.startswith("NDR_"):
            s = "NDR_FLAG_" + s
        out.append(s)
    return "".join(x if not (i and out[i - 1][-1:].isalnum() and x[:1].isalnum()) else " " + x
                   for i, x in enumerate(out))


class Type:
    kind = None
    public = False
    name = None

    def ctype(self):
        raise NotImplementedError

    def by_value(self):
        return True


class ScalarType(Type):
    kind = "scalar"

    def __init__(self, name, ctype, align, wire, stem):
        self.name = name
        self._ctype = ctype
        self.align = align
        self.wire = wire
        self.stem = stem
        self.flags = None

    def ctype(self):
        return self._ctype

    def has_buffers(self):
        return False

    def min_wire(self):
        return self.wire


class WidthType(Type):
    """enum or bitmap: named values carried on the wire as an integer of the
    declared width (the class's WIDTHS table gives its C type, alignment and size)."""
    WIDTHS = None

    def __init__(self, decl, width):
        self.decl = decl
        self.name = decl.name
        self.width = width
        self.elements = decl.elements
        self.attrs = decl.attrs
        self.public = decl.attrs.has("public")
        self.flags = decl.attrs.arg("flag")
        self.wctype, self.align, self.wire = self.WIDTHS[width]

    def has_buffers(self):
        return False

    def min_wire(self):
        return self.wire


class EnumType(WidthType):
    kind = "enum"
    WIDTHS = ENUM_WIDTHS

    def ctype(self):
        return "enum " + self.name


class BitmapType(WidthType):
    kind = "bitmap"
    WIDTHS = BITMAP_WIDTHS

    def ctype(self):
        return self.wctype


class RecordType(Type):
    """struct or union (generated or external)."""

    def __init__(self, kind, decl, model):
        self.kind = kind
        self.decl = decl
        self.name = decl.name
        self.attrs = decl.attrs
        self.model = model
        self.public = decl.attrs.has("public")
        self.flags = decl.attrs.arg("flag")
        self.members = []
        self._align = None
        self._buffers = None
        self._min = None
        self.external = decl.kind == "external"

    def ctype(self):
        # an external type keeps its C tag: "struct dom_sid dom_sid2" is a
        # struct dom_sid marshalled by the dom_sid2 routines
        tag = self.decl.tag if self.external else None
        return ("union " if self.kind == "union" else "struct ") + (tag or self.name)

    def by_value(self):
        return False

    @property
    def align(self):
        if self._align is None:
            if self.attrs.has("align"):
                self._align = int(self.attrs.arg("align"), 0)
            elif self.external:
                self._align = 4
            else:
                self._align = 1  # recursion guard
                a = 1
                for m in self.members:
                    if m is not None and not m.skip:
                        a = max_align(a, m.align())
                if self.kind == "union" and not self.attrs.has("nodiscriminant"):
                    a = max_align(a, self.switch_type().align)
                self._align = a
        return self._align

    def has_buffers(self):
        if self._buffers is None:
            if self.external:
                self._buffers = self.attrs.has("buffers")
            elif self.attrs.has("buffers"):
                # Hand-marshalled with a buffer phase of its own (relative
                # payloads, say) that its members do not show: callers must
                # run that phase or they drop what it carries.
                self._buffers = True
            else:
                self._buffers = False
                self._buffers = any(m is not None and m.has_buffers() for m in self.members)
        return self._buffers

    def min_wire(self):
        if self._min is None:
            if self.external:
                self._min = int(self.attrs.arg("min_wire", 0, "0"), 0)
            else:
                self._min = 0
                sizes = [0 if m is None else m.min_wire() for m in self.members]
                if self.kind == "union":
                    v = min(sizes) if sizes else 0
                    if not self.attrs.has("nodiscriminant"):
                        v += self.switch_type().min_wire()
                else:
                    v = sum(sizes)
                self._min = v
        return self._min

    def switch_type(self):
        st = self.attrs.arg("switch_type", 0, "uint32")
        return self.model.lookup(st, self.decl.line)

    def conformant_member(self):
        """The last member when its conformant size goes before the record:
        a conformant array or string held in the record, or a nested record
        that ends in one (its size moves out to the outermost record)."""
        chain = self.conformant_chain()
        return chain[0] if chain else None

    def conformant_chain(self):
        """The members from this record down to the trailing conformant
        array whose size the record writes first, or []."""
        if self.kind != "struct" or not self.members or self.external:
            return []
        m = self.members[-1]
        lv = m.levels[0]
        if m.skip or m.subcontext is not None:
            return []
        if lv.kind == "array" and lv.conformant and not lv.fixed:
            return [m]
        t = m.data_type()
        if lv.kind == "data" and isinstance(t, RecordType) and t is not self:
            sub = t.conformant_chain()
            if sub:
                return [m] + sub
        return []


class Level:
    def __init__(self, kind):
        self.kind = kind          # ptr, array, data
        self.ptr_kind = None      # unique, ref, full, relative, relative_short, ignore, top_ref
        self.fixed = None         # fixed array dimension text
        self.size_is = None
        self.length_is = None
        self.conformant = False
        self.varying = False
        self.string = False
        self.charset = None
        self.elem_size = None
        self.counted_text = False # text held as a C string, sent as a counted array
        self.inline_count = None  # counted array held in the record, no wire count
        self.type = None          # data level


class Member:
    """A struct member, a union arm or a call parameter, broken into levels."""

    def __init__(self, decl, model, owner, is_param=False, pointer_default="unique"):
        self.decl = decl
        self.name = decl.name
        self.attrs = decl.attrs
        self.owner = owner
        self.is_param = is_param
        self.model = model
        a = decl.attrs
        self.type = model.lookup(decl.type_name, decl.line)
        self.flags = a.arg("flag")
        self.value = a.arg("value")
        # [low_bits]: a computed integer whose record itself asks for the
        # cut to its field; every other computed integer must fit
        self.low_bits = a.has("low_bits")
        if self.low_bits and self.value is None:
            raise IdlError(model.filename, decl.line, "low_bits without value in %s" % self.name)
        self.range = a.args("range") if a.has("range") else None
        self.push_range = self.range is not None and a.has("push_range")
        self.switch_is = a.arg("switch_is")
        self.noprint = a.has("noprint")
        self.secret = a.has("secret")
        self.skip = a.has("skip")
        self.subcontext = a.arg("subcontext")
        self.subcontext_size = a.arg("subcontext_size")
        # the size a push gives the sub-context, when it is not the one a
        # pull reads (a size member that push computes)
        self.subcontext_push_size = a.arg("subcontext_push_size")
        self.compression = a.args("compression") if a.has("compression") else None
        self.direction = set()
        if a.has("in"):
            self.direction.add("in")
        if a.has("out"):
            self.direction.add("out")
        self.levels = self._levels(decl, pointer_default)
        if self.switch_is is None and self.data_type().kind == "union" and not is_param and \
                owner is not None and owner.kind == "struct":
            raise IdlError(model.filename, decl.line, "union member %s needs switch_is" % self.name)

    def _levels(self, decl, pointer_default):
        a = decl.attrs
        levels = []
        pkinds = [k for k in ("ref", "unique", "full", "relative", "relative_short", "ignore") if a.has(k)]
        if decl.dims and decl.ptrs and not self.is_param and \
                (not a.has("string") or (not decl.dims[0] and a.has("size_is"))):
            return self._pointer_array_levels(decl, pkinds, pointer_default)
        for i in range(decl.ptrs):
            lv = Level("ptr")
            if i == 0:
                kind = pkinds[0] if pkinds else ("ref" if self.is_param else pointer_default)
                if self.is_param and kind == "ref":
                    kind = "top_ref"
            else:
                kind = "unique"
            lv.ptr_kind = kind
            levels.append(lv)
        is_string = a.has("string")
        size_args = a.args("size_is")
        length_args = a.args("length_is")
        if len(size_args) > 1 or len(length_args) > 1 or \
                (is_string and decl.ptrs > 1 and size_args and not decl.dims):
            # size_is(a, b, ...): argument k sizes the target of the k-th
            # pointer, so size_is(,n) is a pointer to a pointer to n
            # elements and size_is(1,n) a pointer to one pointer to n;
            # [size_is(n), string] T **p is a pointer to n string pointers
            return self._multi_levels(decl, levels, size_args, length_args, is_string)
        size_is = a.arg("size_is")
        length_is = a.arg("length_is")
        if decl.dims or size_is or length_is or is_string:
            lv = Level("array")
            dim = decl.dims[0] if decl.dims else None
            if len(decl.dims) > 1:
                raise IdlError(self.model.filename, decl.line, "one array dimension per member")
            lv.size_is = size_is
            lv.length_is = length_is
            if dim is not None and not decl.ptrs:
                if re.fullmatch(r'(0[xX][0-9a-fA-F]+|[0-9]+|[A-Z][A-Z0-9_]*)', dim):
                    lv.fixed = dim
                else:
                    lv.inline_count = dim
            else:
                lv.conformant = bool(size_is) or is_string
            lv.varying = bool(length_is) or is_string
            if is_string:
                lv.string = True
                cs = a.arg("charset", 0, "UTF16" if decl.type_name == "uint16" else "UTF8")
                if cs not in CHARSETS:
                    raise IdlError(self.model.filename, decl.line, "unknown charset %s" % cs)
                lv.charset, lv.elem_size = CHARSETS[cs]
            if (lv.fixed or lv.inline_count) and a.has("charset"):
                lv.charset, lv.elem_size = CHARSETS[a.arg("charset")]
            if not is_string and lv.conformant and a.has("charset") and (decl.ptrs or self.is_param):
                # [size_is(s), length_is(l), charset(C)] T *p: a text in
                # memory, on the wire a conformant varying array of units
                # whose counts come from the expressions, not the text;
                # without length_is a conformant array of exactly s units,
                # the text zero-filled
                if a.arg("charset") not in CHARSETS:
                    raise IdlError(self.model.filename, decl.line, "unknown charset %s" % a.arg("charset"))
                lv.charset, lv.elem_size = CHARSETS[a.arg("charset")]
                lv.counted_text = True
            levels.append(lv)
        d = Level("data")
        d.type = self.type
        levels.append(d)
        return levels

    def relative_text(self, i):
        """Level i is a relative pointer to an engine string or string list:
        the member holds the text (or list) itself, and the pointer's
        placeholder is keyed by the member's own storage."""
        lv = self.levels[i]
        if lv.kind != "ptr" or lv.ptr_kind not in ("relative", "relative_short") or i + 1 >= len(self.levels):
            return False
        nxt = self.levels[i + 1]
        return nxt.kind == "data" and isinstance(nxt.type, ScalarType) and nxt.type.stem in ("string", "string_array")

    def has_array_level(self):
        return any(lv.kind == "array" for lv in self.levels)

    def _pointer_array_levels(self, decl, pkinds, pointer_default):
        """T *x[n], T *x[N] and [size_is(n)] T *x[]: an array whose elements
        are pointers (the first one of the kind the attributes give);
        [size_is(n), string] T *x[] makes each element a string pointer."""
        a = decl.attrs
        if len(decl.dims) > 1 or len(a.args("size_is")) > 1 or len(a.args("length_is")) > 1:
            raise IdlError(self.model.filename, decl.line, "one array dimension per member")
        arr = Level("array")
        dim = decl.dims[0]
        arr.size_is = a.arg("size_is")
        arr.length_is = a.arg("length_is")
        if dim and re.fullmatch(r'(0[xX][0-9a-fA-F]+|[0-9]+|[A-Z][A-Z0-9_]*)', dim):
            arr.fixed = dim
        elif dim:
            arr.inline_count = dim
        elif arr.size_is:
            arr.conformant = True
        else:
            raise IdlError(self.model.filename, decl.line, "array of pointers %s needs a size" % self.name)
        arr.varying = bool(arr.length_is)
        levels = [arr]
        for i in range(decl.ptrs):
            lv = Level("ptr")
            lv.ptr_kind = (pkinds[0] if pkinds else pointer_default) if i == 0 else "unique"
            levels.append(lv)
        if a.has("string"):
            # [size_is(n), string] T *x[]: n pointers, each to a string
            st = Level("array")
            st.conformant = st.varying = st.string = True
            cs = a.arg("charset", 0, "UTF16" if decl.type_name == "uint16" else "UTF8")
            if cs not in CHARSETS:
                raise IdlError(self.model.filename, decl.line, "unknown charset %s" % cs)
            st.charset, st.elem_size = CHARSETS[cs]
            levels.append(st)
        d = Level("data")
        d.type = self.type
        levels.append(d)
        return levels

    def _multi_levels(self, decl, ptr_levels, size_args, length_args, is_string):
        n = max(len(size_args), len(length_args))
        # a string is the target of the last pointer, which must lie past
        # the sized ones: [size_is(,*n), string] uint16 ***p is a pointer to
        # a pointer to n pointers to strings
        if n > decl.ptrs or decl.dims or (is_string and n >= decl.ptrs):
            raise IdlError(self.model.filename, decl.line,
                           "size_is/length_is of %s: one argument per pointer, no [] or string" % self.name)
        levels = []
        for k, lv in enumerate(ptr_levels):
            levels.append(lv)
            size = size_args[k] if k < len(size_args) else ""
            length = length_args[k] if k < len(length_args) else ""
            if not size and not length:
                continue
            arr = Level("array")
            arr.size_is = size or None
            arr.length_is = length or None
            arr.conformant = bool(size)
            arr.varying = bool(length)
            if not size:
                raise IdlError(self.model.filename, decl.line, "length_is without size_is in %s" % self.name)
            levels.append(arr)
        if is_string:
            st = Level("array")
            st.conformant = st.varying = st.string = True
            cs = decl.attrs.arg("charset", 0, "UTF16" if decl.type_name == "uint16" else "UTF8")
            if cs not in CHARSETS:
                raise IdlError(self.model.filename, decl.line, "unknown charset %s" % cs)
            st.charset, st.elem_size = CHARSETS[cs]
            levels.append(st)
        d = Level("data")
        d.type = self.type
        levels.append(d)
        return levels

    def data_type(self):
        return self.levels[-1].type

    def is_fixed_charset(self):
        lv = self.levels[0]
        return lv.kind == "array" and lv.fixed and lv.charset is not None

    def align(self):
        lv = self.levels[0]
        if self.attrs.has("align"):
            return int(self.attrs.arg("align"), 0)
        if lv.kind == "ptr":
            return 4 if lv.ptr_kind == "relative" else (2 if lv.ptr_kind == "relative_short" else 5)
        if self.subcontext is not None:
            return {"0": 1, "2": 2, "4": 5}.get(self.subcontext, 4)
        if lv.kind == "array" and lv.string and lv.fixed:
            # a fixed varying string: its offset and length come first
            return 5
        if lv.kind == "array" and (lv.conformant or lv.varying) and not lv.fixed:
            # the count that comes first; the size of a trailing conformant
            # array goes before the record's alignment and adds nothing
            if self.owner is not None and self.owner.kind == "struct" and \
                    self.owner.conformant_member() is self and not lv.varying:
                return self.data_type().align if not lv.string else 1
            return 5
        return self.data_type().align

    def has_buffers(self):
        if self.skip:
            return False
        for lv in self.levels:
            if lv.kind == "ptr" and lv.ptr_kind != "ignore":
                return True
        t = self.data_type()
        return t.has_buffers()

    def min_wire(self):
        if self.skip:
            return 0
        lv = self.levels[0]
        if lv.kind == "ptr":
            return 2 if lv.ptr_kind == "relative_short" else 4
        if self.subcontext is not None:
            return 0
        if lv.kind == "array":
            if lv.fixed and not lv.varying:
                n = const_int(lv.fixed)
                base = lv.elem_size or self.data_type().min_wire()
                return n * base if n is not None else 0
            return 4 if lv.varying else 0
        return self.data_type().min_wire()


def const_int(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


class Call:
    def __init__(self, fn, model, opnum):
        self.fn = fn
        self.name = fn.name
        self.attrs = fn.attrs
        self.opnum = opnum
        self.params = [Member(p, model, None, is_param=True) for p in fn.params]
        for p in self.params:
            p.siblings = self.params
            if not p.direction:
                raise IdlError(model.filename, p.decl.line, "parameter %s needs [in] or [out]" % p.name)
        self.result = model.lookup(fn.ret, fn.line) if fn.ret else None

    def ins(self):
        return [p for p in self.params if "in" in p.direction]

    def outs(self):
        return [p for p in self.params if "out" in p.direction]


class Model:
    """All types visible to one IDL file (its own and its imports')."""

    def __init__(self, filename):
        self.filename = filename
        self.types = {}
        self.own_types = []
        self.interfaces = []
        self.constants = []
        for name, (ctype, align, wire, stem) in SCALARS.items():
            self.types[name] = ScalarType(name, ctype, align, wire, stem)

    def lookup(self, name, line):
        base = name.split(" ")[-1]
        t = self.types.get(base)
        if t is None:
            raise IdlError(self.filename, line, "unknown type %s" % name)
        return t

    def add_decl(self, td, own, pointer_default):
        if td.name in self.types and not isinstance(self.types[td.name], ScalarType):
            raise IdlError(self.filename, td.line, "type %s declared twice" % td.name)
        a = td.attrs
        if td.kind == "enum":
            if a.has("enum8bit"):
                w = "uint8"
            elif a.has("enum16bit"):
                w = "uint16"
            elif a.has("v1_enum"):
                w = "uint32"
            else:
                w = "uint1632"
            t = EnumType(td, w)
        elif td.kind == "bitmap":
            w = "uint32"
            for attr, width in (("bitmap8bit", "uint8"), ("bitmap16bit", "uint16"), ("bitmap64bit", "hyper")):
                if a.has(attr):
                    w = width
            t = BitmapType(td, w)
        elif td.kind in ("struct", "union"):
            t = RecordType(td.kind, td, self)
            self.types[td.name] = t  # members may point at the type itself
            t.members = [None if m.name is None else Member(m, self, t, pointer_default=pointer_default)
                         for m in td.members]
            if td.kind == "union":
                t.arms = list(zip(td.members, t.members))
        elif td.kind == "external":
            if td.ext_kind == "scalar" or a.has("ctype"):
                t = ScalarType(td.name, a.arg("ctype", 0, td.name).strip('"'),
                               int(a.arg("align", 0, "4"), 0), int(a.arg("min_wire", 0, "0"), 0), td.name)
            else:
                t = RecordType(td.ext_kind, td, self)
        elif td.kind == "alias":
            t = self.lookup(td.alias_of, td.line)
        else:
            raise IdlError(self.filename, td.line, "cannot declare %s" % td.kind)
        t.own = own
        self.types[td.name] = t
        if own and td.kind != "alias":
            self.own_types.append(t)
        return t
