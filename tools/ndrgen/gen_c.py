"""C++ source and C header emission: push, pull, print and size routines
for every type, call records and routines, and interface tables.

Everything that is fixed for the pattern (the order of steps, error codes
and messages, allocation expressions, print layout) is written here once."""

import re

from idl import tokenize, IdlError
from model import (ScalarType, EnumType, BitmapType, RecordType, const_int, flags_expr)

SECRET_MARKER = "<redacted>"


def SCALARS_BUILTIN(t):
    return t.name in ("uint16", "uint32", "uint3264")


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class Env:
    """Maps member names of the record (or call) to their C lvalues."""

    def __init__(self, names):
        self.names = dict(names)

    def translate(self, expr):
        toks = tokenize(expr)[:-1]
        out = []
        for i, t in enumerate(toks):
            s = t.text
            prev = toks[i - 1].text if i else ""
            if t.kind == "ident" and s in self.names and prev not in ("->", "."):
                s = self.names[s]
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


def alloc_line(var, n=None):
    """The allocation of a pulled target. The engine's macros take the
    type of a plain member; other expressions need the gen_support twins."""
    plain = re.fullmatch(r'[A-Za-z_][A-Za-z0-9_>.\-]*', var) is not None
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


class Gen:
    def __init__(self, model, basename, imports, header_include=None):
        self.header_include = header_include or "<korvi/gen/ndr_%s.h>" % basename
        self.m = model
        self.base = basename
        self.imports = imports
        self.hdr = []
        self.src = []
        self.internal = []
        self.deferred = None      # size and length checks kept for the end of a phase
        self.unpulled = set()     # call pulls: parameters of the half not yet pulled

    # ------------------------------------------------------------------
    # type names and routine names

    FAST_PULLS = {"uint16": "korvi::ndr::gen::pull_uint16", "uint32": "korvi::ndr::gen::pull_uint32",
                  "uint3264": "korvi::ndr::gen::pull_uint3264"}

    def fn(self, op, t):
        if op == "pull" and isinstance(t, ScalarType) and t.stem in self.FAST_PULLS and \
                SCALARS_BUILTIN(t):
            return self.FAST_PULLS[t.stem]
        return "ndr_%s_%s" % (op, t.stem if isinstance(t, ScalarType) else t.name)

    def level_ctype(self, m, i):
        """C type and declarator suffix of the value held at level i."""
        lv = m.levels[i]
        if lv.kind == "data":
            return lv.type.ctype(), ""
        if lv.kind == "array":
            if lv.string or (lv.fixed and lv.charset):
                return "const char *", ""
            elem, suffix = self.level_ctype(m, i + 1)
            if lv.fixed:
                return elem, "[%s]%s" % (lv.fixed, suffix)
            return elem + ("*" if elem.endswith("*") else " *"), suffix
        nxt = m.levels[i + 1]
        inner, suffix = self.level_ctype(m, i + 1)
        if nxt.kind == "array" and not nxt.fixed:
            return inner, suffix
        return inner + ("*" if inner.endswith("*") else " *"), suffix

    def decl(self, m, name=None):
        ctype, suffix = self.level_ctype(m, 0)
        sep = "" if ctype.endswith("*") else " "
        return "%s%s%s%s" % (ctype, sep, name or m.name, suffix)

    def next_var(self, m, i, var):
        """The C expression of level i+1's value given level i's."""
        lv = m.levels[i]
        nxt = m.levels[i + 1]
        if lv.kind == "ptr":
            if nxt.kind == "array" and not nxt.fixed:
                return var
            return deref(var)
        return None

    def arg_of(self, t, var):
        return var if t.by_value() else addr(var)

    # ------------------------------------------------------------------
    # headers

    def emit_header(self):
        h = self.hdr
        guard = "KORVI_GEN_NDR_%s_H" % self.base.upper()
        h.append("/* Generated from %s.idl by tools/ndrgen; do not edit. */" % self.base)
        h.append("#ifndef %s" % guard)
        h.append("#define %s" % guard)
        h.append("")
        h.append("#include <korvi/ndr.h>")
        for imp in self.imports:
            h.append("#include <korvi/gen/ndr_%s.h>" % imp)
        h.append("")
        h.append("KORVI_BEGIN_DECLS")
        h.append("")
        for iface in self.m.interfaces:
            for item in iface.consts:
                h.append("#define %s ( %s )" % item)
        for t in self.m.own_types:
            self.header_type(t)
        for iface in self.m.interfaces:
            for q in iface.quotes:
                h.append(q)
            if iface.calls or iface.attrs.has("uuid"):
                self.header_interface(iface)
        h.append("")
        h.append("KORVI_END_DECLS")
        h.append("")
        h.append("#endif")
        return "\n".join(h) + "\n"

    def export(self, t, op):
        if op == "print" or t.public:
            return True
        return False

    def header_type(self, t):
        h = self.hdr
        if isinstance(t, EnumType):
            vals = self.enum_values(t)
            # Wire values outside the named ones are kept as they come; a
            # fixed 32-bit base makes holding them defined behaviour in C++
            # while keeping the layout of the C enum.
            base = "int32_t" if any(v.lstrip("( ").startswith("-") for _, v in vals) else "uint32_t"
            h.append("enum %s" % t.name)
            h.append("#ifdef __cplusplus")
            h.append("\t: %s" % base)
            h.append("#endif")
            h.append("{")
            h.append(",\n".join("\t%s = %s" % (n, v) for n, v in vals))
            h.append("};")
            h.append("")
        elif isinstance(t, BitmapType):
            for n, v in t.elements:
                h.append("#define %s ( %s )" % (n, v))
            h.append("")
        elif isinstance(t, RecordType) and not t.external:
            g = t.attrs.arg("guard")
            if g:
                h.append("#ifndef %s" % g)
                h.append("#define %s" % g)
            h.append("%s {" % t.ctype())
            n = 0
            seen = set()
            for m in t.members:
                # union arms of one name share their storage
                if m is None or m.name in seen:
                    continue
                seen.add(m.name)
                h.append("\t%s;" % self.decl(m))
                n += 1
            if n == 0:
                h.append("\tchar _empty_;")
            h.append("}%s;" % (" __attribute__((aligned(%s)))" % t.attrs.arg("ctype_align")
                               if t.attrs.has("ctype_align") else ""))
            if g:
                h.append("#endif")
            h.append("")
        self.header_protos(t)

    def protos(self, t):
        """(op, prototype) of the type's routines."""
        out = []
        if isinstance(t, (EnumType, BitmapType)):
            ct = t.ctype()
            out.append(("push", "enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int ndr_flags, %s r)" % (t.name, ct)))
            out.append(("pull", "enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int ndr_flags, %s *r)" % (t.name, ct)))
            out.append(("print", "void ndr_print_%s(struct ndr_print *ndr, const char *name, %s r)" % (t.name, ct)))
        elif isinstance(t, RecordType) and not t.external:
            ct = t.ctype()
            out.append(("push", "enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int ndr_flags, const %s *r)" % (t.name, ct)))
            out.append(("pull", "enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int ndr_flags, %s *r)" % (t.name, ct)))
            out.append(("print", "void ndr_print_%s(struct ndr_print *ndr, const char *name, const %s *r)" % (t.name, ct)))
            if t.attrs.has("gensize"):
                if t.kind == "union":
                    out.append(("size", "size_t ndr_size_%s(const %s *r, uint32_t level, uint32_t flags)" % (t.name, ct)))
                else:
                    out.append(("size", "size_t ndr_size_%s(const %s *r, uint32_t flags)" % (t.name, ct)))
        return out

    def header_protos(self, t):
        for op, proto in self.protos(t):
            if op == "size" or self.export(t, op):
                self.hdr.append("KORVI_EXPORT %s KORVI_NOEXCEPT;" % proto)
            else:
                self.internal.append("%s noexcept;" % proto)
        self.hdr.append("")

    def enum_values(self, t):
        vals = []
        prev = None
        for n, v in t.elements:
            if v is None:
                v = "0" if prev is None else "%s + 1" % prev
            vals.append((n, v))
            prev = n
        return vals

    def header_interface(self, iface):
        h = self.hdr
        up = iface.name.upper()
        if iface.uuid:
            h.append("#define NDR_%s_UUID %s" % (up, c_string(iface.uuid)))
            h.append("#define NDR_%s_VERSION %s" % (up, iface.version_word))
            h.append("#define NDR_%s_NAME %s" % (up, c_string(iface.name)))
            if iface.helpstring:
                h.append("#define NDR_%s_HELPSTRING %s" % (up, c_string(iface.helpstring)))
        h.append("KORVI_EXPORT extern const struct ndr_interface_table ndr_table_%s;" % iface.name)
        for c in iface.calls:
            h.append("#define NDR_%s (0x%02x)" % (c.name.upper(), c.opnum))
        h.append("#define NDR_%s_CALL_COUNT (%d)" % (up, len(iface.calls)))
        h.append("")
        for c in iface.calls:
            h.append("struct %s {" % c.name)
            ins = c.ins()
            outs = c.outs()
            in_only = [p for p in ins if "out" not in p.direction]
            inout = [p for p in ins if "out" in p.direction]
            out_only = [p for p in outs if "in" not in p.direction]
            if ins:
                h.append("\tstruct {")
                for p in in_only + inout:
                    h.append("\t\t%s;" % self.decl(p))
                h.append("\t} in;")
                h.append("")
            if outs or c.result:
                h.append("\tstruct {")
                for p in out_only + inout:
                    h.append("\t\t%s;" % self.decl(p))
                if c.result:
                    h.append("\t\t%s result;" % c.result.ctype())
                h.append("\t} out;")
                h.append("")
            if not ins and not outs and not c.result:
                h.append("\tint _dummy_element;")
            h.append("};")
            h.append("")
            h.append("KORVI_EXPORT enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int flags, const struct %s *r) KORVI_NOEXCEPT;" % (c.name, c.name))
            h.append("KORVI_EXPORT enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int flags, struct %s *r) KORVI_NOEXCEPT;" % (c.name, c.name))
            h.append("KORVI_EXPORT void ndr_print_%s(struct ndr_print *ndr, const char *name, int flags, const struct %s *r) KORVI_NOEXCEPT;" % (c.name, c.name))
            h.append("")
            # Client stubs (dcerpc_<iface>_<call>_send/_recv/_r) are emitted
            # here by stubs_header() once the binding-handle layer exists.
            self.stubs_header(iface, c)

    def stubs_header(self, iface, call):
        """Hook for the client-stub family; nothing until the binding-handle
        layer (struct dcerpc_binding_handle) exists."""
        return

    # ------------------------------------------------------------------
    # sources

    def emit_source(self):
        s = self.src
        s.append("// Generated from %s.idl by tools/ndrgen; do not edit." % self.base)
        s.append('#include "ndr/ndr_gen.h"')
        s.append('#include "ndr/gen_support/gen_support.h"')
        s.append("#include %s" % self.header_include)
        s.append('#include "ndr/ndr_%s_int.h"' % self.base)
        for imp in self.imports:
            s.append('#include "ndr/ndr_%s_int.h"' % imp)
        s.append("")
        for t in self.m.own_types:
            if isinstance(t, EnumType):
                self.enum_routines(t)
            elif isinstance(t, BitmapType):
                self.bitmap_routines(t)
            elif isinstance(t, RecordType) and not t.external:
                if t.kind == "struct":
                    self.struct_routines(t)
                else:
                    self.union_routines(t)
                if t.attrs.has("gensize"):
                    self.size_routine(t)
        for iface in self.m.interfaces:
            for c in iface.calls:
                self.call_routines(iface, c)
            if iface.calls or iface.uuid:
                self.table(iface)
        return "\n".join(s) + "\n"

    def emit_internal(self):
        out = ["/* Generated from %s.idl by tools/ndrgen; do not edit. */" % self.base,
               "#pragma once", "", "#include %s" % self.header_include, ""]
        out += self.internal
        return "\n".join(out) + "\n"

    def function(self, proto, body, static=False, hooked=False):
        s = self.src
        if hooked:
            return
        s.append(("static " if static else "") + proto + " noexcept")
        s.append("{")
        s.extend(body.render())
        s.append("}")
        s.append("")

    def proto_of(self, t, op):
        for o, p in self.protos(t):
            if o == op:
                return p
        raise KeyError(op)

    def flags_enter(self, b, flags, side, tag):
        if not flags:
            return None
        name = "_flags_save_%s" % tag
        b.local("uint32_t", name)
        b.o("%s = ndr->flags;" % name)
        b.o("ndr_set_flags(&ndr->flags, %s);" % flags_expr(flags))
        return name

    def flags_leave(self, b, save):
        if save:
            b.o("ndr->flags = %s;" % save)

    # -- enums and bitmaps

    def enum_routines(self, t):
        w = t.width
        b = Body()
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "push", "ENUM")
        b.o("NDR_CHECK(ndr_push_enum_%s(ndr, NDR_SCALARS, (%s)r));" % (w, t.wctype))
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))

        b = Body()
        b.local(t.wctype, "v")
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "pull", "ENUM")
        b.o("NDR_CHECK(ndr_pull_enum_%s(ndr, NDR_SCALARS, &v));" % w)
        b.o("*r = (%s)v;" % t.ctype())
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))

        b = Body()
        b.local("const char *", "val", "NULL")
        save = self.flags_enter(b, t.flags, "print", "ENUM")
        b.block("switch (r)")
        for n, _ in t.elements:
            b.o("case %s: val = %s; break;" % (n, c_string(n)))
        b.end()
        b.o("ndr_print_enum(ndr, name, \"ENUM\", val, r);")
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    def bitmap_routines(self, t):
        stem = {"uint8": "uint8", "uint16": "uint16", "uint32": "uint32", "hyper": "hyper"}[t.width]
        b = Body()
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "push", "BITMAP")
        b.o("NDR_CHECK(ndr_push_%s(ndr, NDR_SCALARS, r));" % stem)
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))
        b = Body()
        b.local(t.wctype, "v")
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "pull", "BITMAP")
        b.o("NDR_CHECK(ndr_pull_%s(ndr, NDR_SCALARS, &v));" % stem)
        b.o("*r = v;")
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))
        b = Body()
        save = self.flags_enter(b, t.flags, "print", "BITMAP")
        b.o("ndr_print_%s(ndr, name, r);" % stem)
        b.o("ndr->depth++;")
        for n, _ in t.elements:
            b.o("ndr_print_bitmap_flag(ndr, sizeof(%s), %s, %s, r);" % (t.wctype, c_string(n), n))
        b.o("ndr->depth--;")
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    # -- structs

    def struct_env(self, t):
        return Env({m.name: "r->" + m.name for m in t.members if m is not None})

    def conformance(self, t):
        """The C lvalue of the trailing conformant array that t's size comes
        from (nested records included), its member and the names of the
        record that holds it."""
        chain = t.conformant_chain()
        if not chain:
            return None
        path = "r->" + ".".join(m.name for m in chain)
        holder = chain[-2].data_type() if len(chain) > 1 else t
        prefix = "r->" + "".join(m.name + "." for m in chain[:-1])
        env = Env({m.name: prefix + m.name for m in holder.members if m is not None})
        return path, chain[-1], env

    def conformance_enter(self, b, t):
        if t.conformant_chain():
            b.local("bool", "_conformance_done", "(ndr_flags & korvi::ndr::gen::CONFORMANCE_DONE) != 0")
            b.o("ndr_flags &= ~korvi::ndr::gen::CONFORMANCE_DONE;")

    def struct_routines(self, t):
        env = self.struct_env(t)
        cm = t.conformant_member()
        conf = self.conformance(t)
        align = t.align
        relbase = t.attrs.has("relative_base")

        # push
        b = Body()
        save = self.flags_enter(b, t.flags, "push", "STRUCT")
        self.conformance_enter(b, t)
        b.o("NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);")
        b.block("if (ndr_flags & NDR_SCALARS)")
        for m in t.members:
            if m.levels[0].kind == "ptr" and m.levels[0].ptr_kind == "ref" and not m.skip:
                b.block("if (r->%s == NULL)" % m.name)
                b.o('return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");')
                b.end()
        if conf is not None:
            path, am, aenv = conf
            b.block("if (!_conformance_done)")
            b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % self.array_size_push(am, 0, path, aenv))
            b.end()
        b.o("NDR_CHECK(ndr_push_align(ndr, %d));" % align)
        if relbase:
            b.o("NDR_CHECK(ndr_push_setup_relative_base_offset1(ndr, r, ndr->offset));")
        for m in t.members:
            self.push_member(b, m, "r->" + m.name, env, True, False, hoisted=(m is cm))
        b.o("NDR_CHECK(ndr_push_trailer_align(ndr, %d));" % align)
        b.end()
        b.block("if (ndr_flags & NDR_BUFFERS)")
        if t.has_buffers():
            if relbase:
                b.local("uint32_t", "_save_relative_base_offset")
                b.o("_save_relative_base_offset = ndr_push_get_relative_base_offset(ndr);")
                b.o("NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));")
            for m in t.members:
                if m.has_buffers():
                    self.push_member(b, m, "r->" + m.name, env, False, True)
            if relbase:
                b.o("ndr_push_restore_relative_base_offset(ndr, _save_relative_base_offset);")
        b.end()
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))

        # pull
        b = Body()
        save = self.flags_enter(b, t.flags, "pull", "STRUCT")
        self.conformance_enter(b, t)
        b.o("NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);")
        b.block("if (ndr_flags & NDR_SCALARS)")
        if conf is not None:
            b.block("if (!_conformance_done)")
            b.o("NDR_CHECK(ndr_pull_array_size(ndr, &%s));" % conf[0])
            b.end()
        b.o("NDR_CHECK(ndr_pull_align(ndr, %d));" % align)
        if relbase:
            b.o("NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, ndr->offset));")
        # size and length checks run once the phase has pulled every
        # member, in member order
        self.deferred = []
        for m in t.members:
            self.pull_member(b, m, "r->" + m.name, env, True, False, hoisted=(m is cm))
        b.o("NDR_CHECK(ndr_pull_trailer_align(ndr, %d));" % align)
        checks, self.deferred = self.deferred, None
        self.emit_deferred(b, checks)
        b.end()
        b.block("if (ndr_flags & NDR_BUFFERS)")
        if t.has_buffers():
            if relbase:
                b.local("uint32_t", "_save_relative_base_offset")
                b.o("_save_relative_base_offset = ndr_pull_get_relative_base_offset(ndr);")
                b.o("NDR_CHECK(ndr_pull_setup_relative_base_offset2(ndr, r));")
            self.deferred = []
            for m in t.members:
                if m.has_buffers():
                    self.pull_member(b, m, "r->" + m.name, env, False, True)
            checks, self.deferred = self.deferred, None
            if relbase:
                b.o("ndr_pull_restore_relative_base_offset(ndr, _save_relative_base_offset);")
            self.emit_deferred(b, checks)
        b.end()
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))

        # print
        b = Body()
        b.o("ndr_print_struct(ndr, name, %s);" % c_string(t.name))
        b.block("if (r == NULL)")
        b.o("ndr_print_null(ndr);")
        b.o("return;")
        b.end()
        save = self.flags_enter(b, t.flags, "print", "STRUCT")
        b.o("ndr->depth++;")
        for m in t.members:
            self.print_member(b, m, "r->" + m.name, env)
        b.o("ndr->depth--;")
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    # -- unions

    def union_routines(self, t):
        env = Env({})
        align = t.align
        encap = not t.attrs.has("nodiscriminant")
        st = t.switch_type()
        has_default = any(d.attrs.has("default") for d, _ in t.arms)

        def cases(b, phase_fn):
            for d, m in t.arms:
                if d.attrs.has("default"):
                    b.o("default: {")
                else:
                    b.o(" ".join("case %s:" % c for c in d.attrs.args("case")) + " {")
                b.depth += 1
                if m is not None:
                    phase_fn(m)
                b.o("break;")
                b.depth -= 1
                b.o("}")

        for side in ("push", "pull"):
            b = Body()
            b.local("uint32_t", "level")
            save = self.flags_enter(b, t.flags, side, "UNION")
            b.o("level = ndr_%s_get_switch_value(ndr, r);" % side)
            b.o("NDR_%s_CHECK_FLAGS(ndr, ndr_flags);" % side.upper())
            err = "ndr_%s_error(ndr, NDR_ERR_BAD_SWITCH, \"Bad switch value %%u at %%s\", level, __location__)" % side
            b.block("if (ndr_flags & NDR_SCALARS)")
            b.o("NDR_CHECK(ndr_%s_union_align(ndr, %d));" % (side, align))
            if encap:
                if side == "push":
                    if isinstance(st, EnumType):
                        b.o("NDR_CHECK(ndr_push_%s(ndr, NDR_SCALARS, (%s)level));" % (st.name, st.ctype()))
                    else:
                        b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, (%s)level));" % (self.fn("push", st), st.ctype()))
                else:
                    wstem, wct = self.switch_wire(st)
                    b.local(wct, "_level")
                    b.o("NDR_CHECK(ndr_pull_%s(ndr, NDR_SCALARS, &_level));" % wstem)
                    b.block("if (_level != level)")
                    b.o('return ndr_pull_error(ndr, NDR_ERR_BAD_SWITCH, "Bad switch value %u for r at %s", (unsigned)_level, __location__);')
                    b.end()
                if t.attrs.has("plain_switch_align"):
                    # the arm's padding after the discriminant, NDR or NDR64
                    b.o("NDR_CHECK(ndr_%s_align(ndr, %d));" % (side, align))
                else:
                    b.o("NDR_CHECK(ndr_%s_union_align(ndr, %d));" % (side, align))
            b.block("switch (level)")
            if side == "push":
                cases(b, lambda m: self.push_member(b, m, "r->" + m.name, env, True, False))
            else:
                cases(b, lambda m: self.pull_member(b, m, "r->" + m.name, env, True, False))
            if not has_default:
                b.o("default:")
                b.o("\treturn %s;" % err)
            b.end()
            b.end()
            b.block("if (ndr_flags & NDR_BUFFERS)")
            if t.has_buffers():
                b.block("switch (level)")
                if side == "push":
                    cases(b, lambda m: m.has_buffers() and self.push_member(b, m, "r->" + m.name, env, False, True))
                else:
                    cases(b, lambda m: m.has_buffers() and self.pull_member(b, m, "r->" + m.name, env, False, True))
                if not has_default:
                    b.o("default:")
                    b.o("\treturn %s;" % err)
                b.end()
            elif not has_default:
                # no arm defers anything, but a level without an arm is
                # refused in this phase too
                b.block("switch (level)")
                labels = [c for d, _ in t.arms for c in d.attrs.args("case")]
                if labels:
                    b.o(" ".join("case %s:" % c for c in labels))
                    b.o("\tbreak;")
                b.o("default:")
                b.o("\treturn %s;" % err)
                b.end()
            b.end()
            self.flags_leave(b, save)
            b.o("return NDR_ERR_SUCCESS;")
            self.function(self.proto_of(t, side), b, hooked=t.attrs.has("no" + side))

        b = Body()
        b.local("uint32_t", "level")
        b.o("level = ndr_print_get_switch_value(ndr, r);")
        save = self.flags_enter(b, t.flags, "print", "UNION")
        b.o("ndr_print_union(ndr, name, level, %s);" % c_string(t.name))
        b.block("switch (level)")
        cases(b, lambda m: self.print_member(b, m, "r->" + m.name, env))
        if not has_default:
            b.o("default:")
            b.o("\tndr_print_bad_level(ndr, name, level);")
        b.end()
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    def switch_wire(self, st):
        if isinstance(st, EnumType):
            return {"uint8": ("uint8", "uint8_t"), "uint16": ("uint16", "uint16_t"),
                    "uint1632": ("uint1632", "uint16_t"), "uint32": ("uint32", "uint32_t")}[st.width]
        return st.stem, st.ctype()

    def size_routine(self, t):
        fname = "ndr_push_%s_fn_" % t.name
        s = self.src
        s.append("static enum ndr_err_code %s(struct ndr_push *ndr, int ndr_flags, const void *r) noexcept" % fname)
        s.append("{")
        s.append("\treturn ndr_push_%s(ndr, ndr_flags, (const %s *)r);" % (t.name, t.ctype()))
        s.append("}")
        s.append("")
        s.append(self.proto_of(t, "size") + " noexcept")
        s.append("{")
        if t.kind == "union":
            s.append("\treturn ndr_size_union(r, flags, level, %s);" % fname)
        else:
            s.append("\treturn ndr_size_struct(r, flags, %s);" % fname)
        s.append("}")
        s.append("")

    # ------------------------------------------------------------------
    # members: push

    def array_count(self, m, i, env):
        lv = m.levels[i]
        if lv.fixed:
            return lv.fixed
        if lv.inline_count:
            return "(uint32_t)(%s)" % env.translate(lv.inline_count)
        return "(uint32_t)(%s)" % env.translate(lv.size_is)

    def array_length(self, m, i, env):
        lv = m.levels[i]
        if lv.length_is:
            return "(uint32_t)(%s)" % env.translate(lv.length_is)
        return self.array_count(m, i, env)

    def array_size_push(self, m, i, var, env):
        lv = m.levels[i]
        if lv.string:
            return "ndr_charset_length(%s, %s)" % (var, lv.charset)
        return self.array_count(m, i, env)

    def push_member(self, b, m, var, env, scalars, buffers, hoisted=False):
        if m.skip:
            return True
        save = None
        if m.flags:
            save = self.flags_enter(b, m.flags, "push", m.name + ("_s" if scalars else "_b"))
        if m.subcontext is not None and not self.sub_on_target(m):
            if scalars:
                self.push_subcontext(b, m, var, env)
        else:
            self.push_level(b, m, 0, var, env, scalars, buffers, hoisted)
        self.flags_leave(b, save)
        return True

    def sub_on_target(self, m):
        """A sub-context on a pointer member wraps the target: the referent
        id stays among the scalars, the header and bytes go with the
        buffers."""
        lv = m.levels[0]
        return lv.kind == "ptr" and lv.ptr_kind in ("unique", "full", "ref")

    def compression_args(self, m, env):
        if not m.compression or len(m.compression) != 2:
            raise IdlError(self.m.filename, m.decl.line, "compression(algorithm, decompressed length) of %s" % m.name)
        return env.translate(m.compression[0]), "(ssize_t)(%s)" % env.translate(m.compression[1])

    def push_subcontext(self, b, m, var, env, level=0):
        sub = b.local("struct ndr_push *", "_ndr_%s" % m.name)
        size = env.translate(m.subcontext_size) if m.subcontext_size else "-1"
        b.block("")
        b.o("NDR_CHECK(ndr_push_subcontext_start(ndr, &%s, %s, %s));" % (sub, m.subcontext, size))
        inner = sub
        if m.compression:
            alg, dlen = self.compression_args(m, env)
            inner = b.local("struct ndr_push *", "_ndr_%s_plain" % m.name)
            b.o("NDR_CHECK(ndr_push_compression_start(%s, &%s, %s, %s));" % (sub, inner, alg, dlen))
        b.o("{")
        b.depth += 1
        b.o("struct ndr_push *_outer_ndr = ndr;")
        b.o("ndr = %s;" % inner)
        b.o("(void)_outer_ndr;")
        self.push_level(b, m, level, var, env, True, True, False)
        b.o("ndr = _outer_ndr;")
        b.depth -= 1
        b.o("}")
        if m.compression:
            b.o("NDR_CHECK(ndr_push_compression_end(%s, %s, %s, %s));" % (sub, inner, alg, dlen))
        b.o("NDR_CHECK(ndr_push_subcontext_end(ndr, %s, %s, %s));" % (sub, m.subcontext, size))
        b.end()

    def push_level(self, b, m, i, var, env, scalars, buffers, hoisted=False):
        lv = m.levels[i]
        if lv.kind == "ptr":
            k = lv.ptr_kind
            if scalars:
                if k == "unique":
                    b.o("NDR_CHECK(ndr_push_unique_ptr(ndr, %s));" % var)
                elif k == "full":
                    b.o("NDR_CHECK(ndr_push_full_ptr(ndr, %s));" % var)
                elif k == "ref":
                    b.o("NDR_CHECK(ndr_push_ref_ptr(ndr));")
                elif k == "relative":
                    b.o("NDR_CHECK(ndr_push_relative_ptr1(ndr, %s));" % var)
                elif k == "relative_short":
                    b.o("NDR_CHECK(ndr_push_short_relative_ptr1(ndr, %s));" % var)
                elif k == "ignore":
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
            if buffers and k != "ignore":
                inner = self.next_var(m, i, var)
                if k == "top_ref":
                    self.push_level(b, m, i + 1, inner, env, True, True)
                    return
                b.block("if (%s)" % var)
                shared = self.full_shared(m, i)
                if shared:
                    first = b.local("bool", "_full_first_%s_%d" % (m.name, i))
                    b.o("NDR_CHECK(korvi::ndr::gen::full_ptr_claim(ndr, %s, &%s));" % (var, first))
                    b.block("if (%s)" % first)
                if k == "relative":
                    b.o("NDR_CHECK(ndr_push_relative_ptr2_start(ndr, %s));" % var)
                elif k == "relative_short":
                    b.o("NDR_CHECK(ndr_push_short_relative_ptr2(ndr, %s));" % var)
                if m.subcontext is not None and i == 0:
                    self.push_subcontext(b, m, inner, env, i + 1)
                else:
                    self.push_level(b, m, i + 1, inner, env, True, True)
                if k == "relative":
                    b.o("NDR_CHECK(ndr_push_relative_ptr2_end(ndr, %s));" % var)
                if shared:
                    b.end()
                b.end()
            return
        if lv.kind == "array":
            et = m.levels[i + 1].type if i + 1 < len(m.levels) else None
            if lv.string:
                if scalars:
                    ln = "ndr_charset_length(%s, %s)" % (var, lv.charset)
                    if not hoisted:
                        b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % ln)
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % ln)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, ln, lv.elem_size, lv.charset))
                return
            if lv.fixed and lv.charset:
                if scalars:
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, lv.fixed, lv.elem_size, lv.charset))
                return
            count = self.array_count(m, i, env)
            length = self.array_length(m, i, env)
            cntr = b.local("uint32_t", "cntr_%s_%d" % (m.name, i))
            elem_var = "%s[%s]" % (index_base(var), cntr)
            if scalars:
                if lv.conformant and not hoisted:
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % count)
                if lv.varying:
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % length)
                if self.is_byte_elem(m, i):
                    b.o("NDR_CHECK(ndr_push_array_uint8(ndr, NDR_SCALARS, %s, %s));" % (var, length))
                else:
                    b.block("for (%s = 0; %s < (%s); %s++)" % (cntr, cntr, length, cntr))
                    self.push_level(b, m, i + 1, elem_var, env, True, False)
                    b.end()
            if buffers and self.level_has_buffers(m, i + 1):
                b.block("for (%s = 0; %s < (%s); %s++)" % (cntr, cntr, length, cntr))
                self.push_level(b, m, i + 1, elem_var, env, False, True)
                b.end()
            return
        # data
        t = lv.type
        if isinstance(t, RecordType):
            self.record_level(b, "push", m, t, var, env, scalars, buffers, hoisted)
            return
        if not scalars:
            return
        val = var
        if m.value is not None and i == 0:
            val = "(%s)(%s)" % (t.ctype(), env.translate(m.value))
        b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, %s));" % (self.fn("push", t), val))

    def full_shared(self, m, i):
        """A full pointer whose target other full pointers may share: the
        target goes once. Arrays and strings behind full pointers are
        written per pointer (their storage is replaced while pulled)."""
        return m.levels[i].ptr_kind == "full" and m.levels[i + 1].kind == "data"

    def full_type_name(self, m, i):
        t = m.levels[i + 1].type
        return t.ctype() if t is not None else "?"

    def is_byte_elem(self, m, i):
        nxt = m.levels[i + 1]
        return nxt.kind == "data" and isinstance(nxt.type, ScalarType) and nxt.type.stem == "uint8"

    def level_has_buffers(self, m, i):
        for lv in m.levels[i:]:
            if lv.kind == "ptr" and lv.ptr_kind != "ignore":
                return True
        return m.data_type().has_buffers()

    def record_level(self, b, op, m, t, var, env, scalars, buffers, hoisted):
        """A struct or union level: one call to the record's own push or pull."""
        fl = self.elem_flags(t, scalars, buffers)
        if fl is None:
            return
        if t.kind == "union" and m.switch_is:
            b.o("NDR_CHECK(ndr_%s_set_switch_value(ndr, %s, %s));" % (op, addr(var), env.translate(m.switch_is)))
        if hoisted and scalars:
            fl += "|korvi::ndr::gen::CONFORMANCE_DONE"
        b.o("NDR_CHECK(ndr_%s_%s(ndr, %s, %s));" % (op, t.name, fl, addr(var)))

    def elem_flags(self, t, scalars, buffers):
        if scalars and buffers:
            return "NDR_SCALARS|NDR_BUFFERS" if t.has_buffers() else "NDR_SCALARS"
        if scalars:
            return "NDR_SCALARS"
        return "NDR_BUFFERS" if t.has_buffers() else None

    # ------------------------------------------------------------------
    # members: pull

    def pull_member(self, b, m, var, env, scalars, buffers, hoisted=False):
        if m.skip:
            return True
        save = None
        if m.flags:
            save = self.flags_enter(b, m.flags, "pull", m.name + ("_s" if scalars else "_b"))
        if m.subcontext is not None and not self.sub_on_target(m):
            if scalars:
                self.pull_subcontext(b, m, var, env)
        else:
            self.pull_level(b, m, 0, var, env, scalars, buffers, hoisted)
        self.flags_leave(b, save)
        return True

    def pull_subcontext(self, b, m, var, env, level=0):
        sub = b.local("struct ndr_pull *", "_ndr_%s" % m.name)
        size = env.translate(m.subcontext_size) if m.subcontext_size else "-1"
        b.block("")
        b.o("NDR_CHECK(ndr_pull_subcontext_start(ndr, &%s, %s, %s));" % (sub, m.subcontext, size))
        inner = sub
        if m.compression:
            alg, dlen = self.compression_args(m, env)
            inner = b.local("struct ndr_pull *", "_ndr_%s_plain" % m.name)
            b.o("NDR_CHECK(ndr_pull_compression_start(%s, &%s, %s, %s));" % (sub, inner, alg, dlen))
        b.o("{")
        b.depth += 1
        b.o("struct ndr_pull *_outer_ndr = ndr;")
        b.o("ndr = %s;" % inner)
        b.o("(void)_outer_ndr;")
        # the sub-context holds its own array tokens: check them inside
        deferred, self.deferred = self.deferred, None
        self.pull_level(b, m, level, var, env, True, True, False)
        self.deferred = deferred
        b.o("ndr = _outer_ndr;")
        b.depth -= 1
        b.o("}")
        if m.compression:
            b.o("NDR_CHECK(ndr_pull_compression_end(%s, %s, %s, %s));" % (sub, inner, alg, dlen))
        b.o("NDR_CHECK(ndr_pull_subcontext_end(ndr, %s, %s, %s));" % (sub, m.subcontext, size))
        b.end()

    def range_check(self, b, m, expr):
        if not m.range:
            return
        lo, hi = m.range[0], m.range[1]
        signed = lo.strip().startswith("-")
        cast = "int64_t" if signed else "uint64_t"
        conds = []
        if const_int(lo) != 0:
            conds.append("(%s)(%s) < (%s)(%s)" % (cast, expr, cast, lo))
        conds.append("(%s)(%s) > (%s)(%s)" % (cast, expr, cast, hi))
        b.block("if (%s)" % " || ".join(conds))
        b.o('return ndr_pull_error(ndr, NDR_ERR_RANGE, "value out of range");')
        b.end()

    def pull_level(self, b, m, i, var, env, scalars, buffers, hoisted=False, top_alloc=True):
        lv = m.levels[i]
        tag = "%s_%d" % (m.name, i)
        if lv.kind == "ptr":
            k = lv.ptr_kind
            if scalars and k != "top_ref":
                pname = "_ptr_%s" % m.name if i == 0 else "_ptr_%s" % tag
                if k == "relative_short":
                    ptr = b.local("uint16_t", pname)
                else:
                    ptr = b.local("uint32_t", pname)
                if k in ("unique", "full"):
                    b.o("NDR_CHECK(korvi::ndr::gen::pull_generic_ptr(ndr, &%s));" % ptr)
                elif k == "ref":
                    b.o("NDR_CHECK(ndr_pull_ref_ptr(ndr, &%s));" % ptr)
                elif k == "relative":
                    b.o("NDR_CHECK(ndr_pull_uint32(ndr, NDR_SCALARS, &%s));" % ptr)
                elif k == "relative_short":
                    b.o("NDR_CHECK(ndr_pull_relative_ptr_short(ndr, &%s));" % ptr)
                elif k == "ignore":
                    b.o("NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &%s));" % ptr)
                    b.o("%s = NULL;" % var)
                string_target = m.levels[i + 1].kind == "array" and m.levels[i + 1].string and \
                    k in ("unique", "full", "ref")
                if k != "ignore":
                    b.block("if (%s)" % ptr)
                    if string_target:
                        b.o("%s = korvi::ndr::gen::pending_string;" % var)
                    elif self.full_shared(m, i):
                        # an id met before names the target made for it
                        tname = c_string(self.full_type_name(m, i))
                        b.o("NDR_CHECK(korvi::ndr::gen::full_ptr_find(ndr, %s, %s, &%s));" % (ptr, tname, var))
                        b.block("if (%s == NULL)" % var)
                        b.o(alloc_line(var))
                        b.o("NDR_CHECK(korvi::ndr::gen::full_ptr_remember(ndr, %s, %s, %s));" % (ptr, tname, var))
                        b.end()
                    else:
                        b.o(alloc_line(var))
                    if k in ("relative", "relative_short"):
                        b.o("NDR_CHECK(ndr_pull_relative_ptr1(ndr, %s, %s));" % (var, ptr))
                    b.end("} else {")
                    b.depth += 1
                    b.o("%s = NULL;" % var)
                    b.end()
            if buffers and k != "ignore":
                inner = self.next_var(m, i, var)
                if k == "top_ref":
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                    return
                if m.levels[i + 1].kind == "array" and m.levels[i + 1].string and \
                        k in ("unique", "full", "ref"):
                    # the text is the target itself: it goes under the
                    # current context, no placeholder to hang it below
                    b.block("if (%s)" % var)
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                    b.end()
                    return
                memsave = b.local("HPOOL_CTX *", "_mem_save_%s" % tag)
                b.block("if (%s)" % var)
                shared = self.full_shared(m, i)
                if shared:
                    first = b.local("bool", "_full_first_%s" % tag)
                    b.o("NDR_CHECK(korvi::ndr::gen::full_ptr_claim(ndr, %s, &%s));" % (var, first))
                    b.block("if (%s)" % first)
                if k in ("relative", "relative_short"):
                    rs = b.local("uint32_t", "_relative_save_offset_%s" % m.name)
                    b.o("%s = ndr->offset;" % rs)
                    b.o("NDR_CHECK(ndr_pull_relative_ptr2(ndr, %s));" % var)
                b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
                if m.subcontext is not None and i == 0:
                    self.pull_subcontext(b, m, inner, env, i + 1)
                else:
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
                if shared:
                    b.o("korvi::ndr::gen::full_ptr_done(ndr, %s);" % var)
                    b.end()
                if k in ("relative", "relative_short"):
                    b.block("if (ndr->offset > ndr->relative_highest_offset)")
                    b.o("ndr->relative_highest_offset = ndr->offset;")
                    b.end()
                    b.o("ndr->offset = %s;" % rs)
                b.end()
            return
        if lv.kind == "array":
            if lv.string:
                if scalars:
                    size = b.local("uint32_t", "size_%s" % tag)
                    length = b.local("uint32_t", "length_%s" % tag)
                    if i > 0:
                        b.o("NDR_CHECK(korvi::ndr::pull_string_counts(ndr, &%s, &%s));" % (size, length))
                    else:
                        if not hoisted:
                            b.o("NDR_CHECK(ndr_pull_array_size(ndr, &%s));" % var)
                        b.o("NDR_CHECK(ndr_pull_array_length(ndr, &%s));" % var)
                        b.o("%s = ndr_get_array_size(ndr, &%s);" % (size, var))
                        b.o("%s = ndr_get_array_length(ndr, &%s);" % (length, var))
                    self.range_check(b, m, size)
                    self.range_check(b, m, length)
                    self.length_check(b, size, length)
                    b.o("NDR_CHECK(ndr_check_string_terminator(ndr, %s, %d));" % (length, lv.elem_size))
                    b.o("NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, length, lv.elem_size, lv.charset))
                return
            if lv.fixed and lv.charset:
                if scalars:
                    b.o("NDR_CHECK(ndr_pull_charset_to_null(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, lv.fixed, lv.elem_size, lv.charset))
                return
            cntr = b.local("uint32_t", "cntr_%s" % tag)
            elem_var = "%s[%s]" % (index_base(var), cntr)
            size = b.local("uint32_t", "size_%s" % tag, "0")
            length = b.local("uint32_t", "length_%s" % tag, "0")
            memsave = b.local("HPOOL_CTX *", "_mem_save_%s" % tag)
            if scalars:
                if lv.conformant and not hoisted:
                    b.o("NDR_CHECK(ndr_pull_array_size(ndr, &%s));" % var)
                if lv.varying:
                    b.o("NDR_CHECK(ndr_pull_array_length(ndr, &%s));" % var)
            # the count is needed again in a separate buffers pass
            if lv.fixed:
                b.o("%s = %s;" % (size, lv.fixed))
            elif lv.inline_count:
                b.o("%s = %s;" % (size, self.array_count(m, i, env)))
            else:
                b.o("%s = ndr_get_array_size(ndr, &%s);" % (size, var))
            if lv.varying:
                b.o("%s = ndr_get_array_length(ndr, &%s);" % (length, var))
            else:
                b.o("%s = %s;" % (length, size))
            if scalars:
                if m.range:
                    self.range_check(b, m, size)
                    if lv.varying:
                        self.range_check(b, m, length)
                if lv.varying:
                    self.length_check(b, size, length)
                if not lv.fixed:
                    elem_min = self.elem_min_wire(m, i)
                    if top_alloc:
                        b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*%s), %d);" % (length, var, elem_min))
                        if lv.varying:
                            b.o("NDR_CHECK(korvi::ndr::gen::pull_varying_budget(ndr, %s, %s, sizeof(*%s)));" % (size, length, var))
                        b.o(alloc_line(var, size))
                    else:
                        self.bounded_store(b, m, i, var, env, size, length, elem_min)
                    b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
                if self.is_byte_elem(m, i):
                    b.o("NDR_CHECK(ndr_pull_array_uint8(ndr, NDR_SCALARS, %s, %s));" % (var, length))
                else:
                    b.block("for (%s = 0; %s < %s; %s++)" % (cntr, cntr, length, cntr))
                    self.pull_level(b, m, i + 1, elem_var, env, True, False)
                    b.end()
                if not lv.fixed:
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
            if buffers and self.level_has_buffers(m, i + 1):
                if not lv.fixed:
                    b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
                b.block("for (%s = 0; %s < %s; %s++)" % (cntr, cntr, length, cntr))
                self.pull_level(b, m, i + 1, elem_var, env, False, True)
                b.end()
                if not lv.fixed:
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
            if scalars or (buffers and i > 0):
                checks = []
                if lv.conformant and lv.size_is:
                    checks.append("NDR_CHECK(ndr_check_array_size(ndr, &%s, %s));" % (var, self.array_count(m, i, env)))
                if lv.varying and lv.length_is:
                    checks.append("NDR_CHECK(ndr_check_array_length(ndr, &%s, %s));" % (var, self.array_length(m, i, env)))
                if i > 0 and (lv.conformant or lv.varying):
                    checks.append("korvi::ndr::gen::drop_array_tokens(ndr, &%s);" % var)
                if checks and self.deferred is not None and "cntr_" not in var:
                    # a call parameter: its size and length members may
                    # come later in the half, so the checks wait for it
                    self.deferred.append((var, checks))
                else:
                    for c in checks:
                        b.o(c)
            return
        t = lv.type
        if isinstance(t, RecordType):
            self.record_level(b, "pull", m, t, var, env, scalars, buffers, hoisted)
            return
        if not scalars:
            return
        b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, %s));" % (self.fn("pull", t), addr(var)))
        if i == len(m.levels) - 1 or m.levels[0].kind != "array":
            self.range_check(b, m, var)

    def length_check(self, b, size, length):
        b.block("if (%s > %s)" % (length, size))
        b.o('return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %%u should exceed array length %%u", %s, %s);' % (size, length))
        b.end()

    def elem_min_wire(self, m, i):
        nxt = m.levels[i + 1]
        if nxt.kind == "ptr":
            return 2 if nxt.ptr_kind == "relative_short" else (0 if nxt.ptr_kind == "top_ref" else 4)
        if nxt.kind == "array":
            return 0
        return nxt.type.min_wire()

    def bounded_store(self, b, m, i, var, env, size, length, elem_min):
        """Fill of caller storage by an out-pull without NDR_FLAG_REF_ALLOC:
        the wire size must equal the size the caller sized the storage by,
        checked before any element is stored. A constant size is checked
        at once either way: nothing is read into a wrongly sized array."""
        count = self.array_count(m, i, env)
        if const_int(m.levels[i].size_is) is not None:
            b.o("NDR_CHECK(ndr_check_array_size(ndr, &%s, %s));" % (var, count))
        b.block("if ((ndr->flags & NDR_FLAG_REF_ALLOC) || %s == NULL)" % var)
        b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*%s), %d);" % (length, var, elem_min))
        if m.levels[i].varying:
            b.o("NDR_CHECK(korvi::ndr::gen::pull_varying_budget(ndr, %s, %s, sizeof(*%s)));" % (size, length, var))
        b.o(alloc_line(var, size))
        b.end("} else {")
        b.depth += 1
        if self.names_in(m.levels[i].size_is) & self.unpulled:
            # the size member is still to come in this half: the storage's
            # capacity is its value now; a smaller array is stored, and the
            # equality check at the end of the half sees the pulled member
            b.block("if (%s > %s)" % (size, count))
            b.o('return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size - got %%u expected %%u\\n", %s, %s);'
                % (size, count))
            b.end()
        else:
            b.o("NDR_CHECK(ndr_check_array_size(ndr, &%s, %s));" % (var, count))
        b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*%s), %d);" % (length, var, elem_min))
        b.end()

    @staticmethod
    def names_in(expr):
        if not expr:
            return set()
        return {t.text for t in tokenize(expr)[:-1] if t.kind == "ident"}

    # ------------------------------------------------------------------
    # members: print

    def print_member(self, b, m, var, env, top_ref_null=False):
        if m.skip or m.noprint:
            return True
        name = c_string(m.name)
        if m.secret:
            lv = m.levels[0]
            if lv.kind == "ptr":
                b.o("ndr_print_ptr(ndr, %s, %s);" % (name, var))
                b.block("if (%s)" % var)
                b.o("ndr->depth++;")
                b.o('ndr->print(ndr, "%%-25s: %s", %s);' % (SECRET_MARKER, name))
                b.o("ndr->depth--;")
                b.end()
            else:
                b.o('ndr->print(ndr, "%%-25s: %s", %s);' % (SECRET_MARKER, name))
            return True
        self.print_level(b, m, 0, var, env)
        return True

    def print_level(self, b, m, i, var, env):
        lv = m.levels[i]
        name = c_string(m.name)
        if lv.kind == "ptr":
            b.o("ndr_print_ptr(ndr, %s, %s);" % (name, var))
            if lv.ptr_kind == "ignore":
                return
            b.o("ndr->depth++;")
            if lv.ptr_kind == "top_ref":
                b.block("if (%s == NULL)" % var)
                b.o("ndr_print_null(ndr);")
                b.end("} else {")
                b.depth += 1
            else:
                b.block("if (%s)" % var)
            self.print_level(b, m, i + 1, self.next_var(m, i, var), env)
            b.end()
            b.o("ndr->depth--;")
            return
        if lv.kind == "array":
            if lv.string or (lv.fixed and lv.charset):
                b.o("ndr_print_string(ndr, %s, %s);" % (name, var))
                return
            count = self.array_length(m, i, env)
            if self.is_byte_elem(m, i):
                b.o("ndr_print_array_uint8(ndr, %s, %s, %s);" % (name, var, count))
                return
            cntr = b.local("uint32_t", "cntr_%s_%d" % (m.name, i))
            if lv.fixed:
                b.o('ndr->print(ndr, "%%s: ARRAY(%%d)", %s, (int)%s);' % (name, count))
            else:
                b.block("if (%s == NULL)" % var)
                b.o('ndr->print(ndr, "%%s: ARRAY(%%d) : NULL", %s, (int)%s);' % (name, count))
                b.end("} else {")
                b.depth += 1
                b.o('ndr->print(ndr, "%%s: ARRAY(%%d)", %s, (int)%s);' % (name, count))
            b.o("ndr->depth++;")
            b.block("for (%s = 0; %s < (%s); %s++)" % (cntr, cntr, count, cntr))
            self.print_level(b, m, i + 1, "%s[%s]" % (index_base(var), cntr), env)
            b.end()
            b.o("ndr->depth--;")
            if not lv.fixed:
                b.end()
            return
        t = lv.type
        if isinstance(t, RecordType):
            if t.kind == "union" and m.switch_is:
                b.o("ndr_print_set_switch_value(ndr, %s, %s);" % (addr(var), env.translate(m.switch_is)))
            b.o("ndr_print_%s(ndr, %s, %s);" % (t.name, name, addr(var)))
            return
        val = var
        if m.value is not None and i == 0:
            val = "(ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? (%s)(%s) : %s" % (t.ctype(), env.translate(m.value), var)
        b.o("%s(ndr, %s, %s);" % (self.fn("print", t), name, val))

    # ------------------------------------------------------------------
    # calls

    def call_env(self, c, half):
        names = {}
        for p in c.params:
            if half == "in":
                if "in" in p.direction:
                    names[p.name] = "r->in." + p.name
            else:
                names[p.name] = ("r->in." if "in" in p.direction else "r->out.") + p.name
        return Env(names)

    def call_routines(self, iface, c):
        # push
        b = Body()
        b.o("NDR_PUSH_CHECK_FN_FLAGS(ndr, flags);")
        if not c.params and not c.result:
            b.o("(void)r;")
        for half in ("in", "out"):
            params = c.ins() if half == "in" else c.outs()
            env = self.call_env(c, half)
            b.block("if (flags & NDR_%s)" % half.upper())
            for p in params:
                if p.levels[0].kind == "ptr" and p.levels[0].ptr_kind == "top_ref":
                    b.block("if (r->%s.%s == NULL)" % (half, p.name))
                    b.o('return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");')
                    b.end()
            for p in params:
                self.push_member(b, p, "r->%s.%s" % (half, p.name), env, True, True)
            if half == "out" and c.result:
                b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, r->out.result));" % self.fn("push", c.result))
            b.end()
        b.o("return NDR_ERR_SUCCESS;")
        self.function("enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int flags, const struct %s *r)" % (c.name, c.name), b,
                      hooked=c.attrs.has("nopush"))

        # pull
        b = Body()
        b.o("NDR_PULL_CHECK_FN_FLAGS(ndr, flags);")
        if not c.params and not c.result:
            b.o("(void)r;")
        env_in = self.call_env(c, "in")
        env_out = self.call_env(c, "out")
        b.block("if (flags & NDR_IN)")
        if c.outs():
            b.o("memset(&r->out, 0, sizeof(r->out));")
        self.deferred = []
        ins = c.ins()
        for k, p in enumerate(ins):
            self.unpulled = {q.name for q in ins[k:]}
            self.pull_param(b, p, "in", env_in)
        self.unpulled = set()
        in_checks, self.deferred = self.deferred, None
        out_only = {q.name for q in c.outs() if "in" not in q.direction}
        for p in c.outs():
            lv = p.levels[0]
            if lv.kind != "ptr" or lv.ptr_kind != "top_ref":
                continue
            nxt = p.levels[1]
            if nxt.kind == "array" and not nxt.string:
                if self.names_in(nxt.size_is) & out_only:
                    # sized by what the reply brings: nothing to size it by
                    # yet (and the member may not even be allocated)
                    cnt = "0"
                else:
                    cnt = self.array_count(p, 1, env_in if "in" in p.direction else env_out)
                b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*r->out.%s), 0);" % (cnt, p.name))
                b.o("NDR_PULL_ALLOC_N(ndr, r->out.%s, %s);" % (p.name, cnt))
                if "in" in p.direction:
                    b.block("if (r->in.%s != NULL)" % p.name)
                    b.o("memcpy(r->out.%s, r->in.%s, (size_t)(%s) * sizeof(*r->in.%s));" % (p.name, p.name, cnt, p.name))
                    b.end()
            else:
                b.o("NDR_PULL_ALLOC(ndr, r->out.%s);" % p.name)
                if "in" in p.direction:
                    b.o("*r->out.%s = *r->in.%s;" % (p.name, p.name))
        self.emit_deferred(b, in_checks)
        b.end()
        b.block("if (flags & NDR_OUT)")
        self.deferred = []
        outs = c.outs()
        for k, p in enumerate(outs):
            self.unpulled = {q.name for q in outs[k:] if "in" not in q.direction}
            self.pull_param(b, p, "out", env_out)
        self.unpulled = set()
        out_checks, self.deferred = self.deferred, None
        if c.result:
            b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, &r->out.result));" % self.fn("pull", c.result))
        self.emit_deferred(b, out_checks)
        b.end()
        b.o("return NDR_ERR_SUCCESS;")
        self.function("enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int flags, struct %s *r)" % (c.name, c.name), b,
                      hooked=c.attrs.has("nopull"))

        # print
        b = Body()
        b.o("ndr_print_struct(ndr, name, %s);" % c_string(c.name))
        b.block("if (r == NULL)")
        b.o("ndr_print_null(ndr);")
        b.o("return;")
        b.end()
        b.o("ndr->depth++;")
        b.block("if (flags & NDR_SET_VALUES)")
        b.o("ndr->flags |= NDR_FLAG_PRINT_SET_VALUES;")
        b.end()
        for half in ("in", "out"):
            params = c.ins() if half == "in" else c.outs()
            env = self.call_env(c, half)
            b.block("if (flags & NDR_%s)" % half.upper())
            b.o("ndr_print_struct(ndr, %s, %s);" % (c_string(half), c_string(c.name)))
            b.o("ndr->depth++;")
            for p in params:
                self.print_member(b, p, "r->%s.%s" % (half, p.name), env)
            if half == "out" and c.result:
                b.o("%s(ndr, \"result\", r->out.result);" % self.fn("print", c.result))
            b.o("ndr->depth--;")
            b.end()
        b.o("ndr->depth--;")
        self.function("void ndr_print_%s(struct ndr_print *ndr, const char *name, int flags, const struct %s *r)" % (c.name, c.name), b,
                      hooked=c.attrs.has("noprint"))

    def emit_deferred(self, b, checks):
        for var, lines in checks:
            b.block("if (%s)" % self.null_guard(var))
            for line in lines:
                b.o(line)
            b.end()

    @staticmethod
    def null_guard(var):
        """var != NULL, and so every pointer that var goes through."""
        conds = []
        v = var
        while True:
            conds.append("%s != NULL" % v)
            if v.startswith("*("):
                v = v[2:-1]
            elif v.startswith("*"):
                v = v[1:]
            else:
                break
        return " && ".join(reversed(conds))

    def pull_param(self, b, p, half, env):
        var = "r->%s.%s" % (half, p.name)
        lv = p.levels[0]
        if p.flags:
            save = self.flags_enter(b, p.flags, "pull", "%s_%s" % (half, p.name))
        else:
            save = None
        if lv.kind == "ptr" and lv.ptr_kind == "top_ref":
            nxt = p.levels[1]
            memsave = b.local("HPOOL_CTX *", "_mem_save_%s_%s" % (p.name, half))
            if nxt.kind == "array" and not nxt.string:
                # the array itself is the target: sized by the wire, stored
                # into caller memory only within its capacity
                self.pull_level(b, p, 1, var, env, True, True, top_alloc=False)
            elif nxt.kind == "array":
                self.pull_level(b, p, 1, var, env, True, True)
            else:
                b.block("if ((ndr->flags & NDR_FLAG_REF_ALLOC) || %s == NULL)" % var)
                b.o(alloc_line(var))
                b.end()
                b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                b.block("if (ndr->flags & NDR_FLAG_REF_ALLOC)")
                b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
                b.end()
                self.pull_level(b, p, 1, self.next_var(p, 0, var), env, True, True)
                b.block("if (ndr->flags & NDR_FLAG_REF_ALLOC)")
                b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
                b.end()
        else:
            self.pull_level(b, p, 0, var, env, True, True)
        self.flags_leave(b, save)

    # ------------------------------------------------------------------
    # interface tables

    def table(self, iface):
        s = self.src
        n = iface.name
        for c in iface.calls:
            s.append("static enum ndr_err_code ndr_push_%s_fn_(struct ndr_push *ndr, int flags, const void *r)" % c.name)
            s.append("{\n\treturn ndr_push_%s(ndr, flags, (const struct %s *)r);\n}\n" % (c.name, c.name))
            s.append("static enum ndr_err_code ndr_pull_%s_fn_(struct ndr_pull *ndr, int flags, void *r)" % c.name)
            s.append("{\n\treturn ndr_pull_%s(ndr, flags, (struct %s *)r);\n}\n" % (c.name, c.name))
            s.append("static void ndr_print_%s_fn_(struct ndr_print *ndr, const char *name, int flags, const void *r)" % c.name)
            s.append("{\n\tndr_print_%s(ndr, name, flags, (const struct %s *)r);\n}\n" % (c.name, c.name))
        s.append("static const struct ndr_interface_call %s_calls[] = {" % n)
        for c in iface.calls:
            s.append("\t{ %s, sizeof(struct %s), ndr_push_%s_fn_, ndr_pull_%s_fn_, ndr_print_%s_fn_, { 0, NULL }, { 0, NULL } }," %
                     (c_string(c.name), c.name, c.name, c.name, c.name))
        s.append("\t{ NULL, 0, NULL, NULL, NULL, { 0, NULL }, { 0, NULL } }")
        s.append("};")
        s.append("")
        for what, vals in (("endpoint", iface.endpoints), ("authservice", iface.authservices)):
            s.append("static const char *const %s_%s_strings[] = {" % (n, what))
            s.append("\t" + ", ".join(c_string(v) for v in vals) if vals else "\tNULL")
            s.append("};")
            s.append("static const struct ndr_interface_string_array %s_%ss = { %d, %s_%s_strings };" % (n, what, len(vals), n, what))
            s.append("")
        g = iface.guid_fields
        s.append("const struct ndr_interface_table ndr_table_%s = {" % n)
        s.append("\t%s," % c_string(n))
        s.append("\t{ { 0x%08x, 0x%04x, 0x%04x, { 0x%02x, 0x%02x }, { %s } }, %s }," %
                 (g[0], g[1], g[2], g[3], g[4], ", ".join("0x%02x" % x for x in g[5:]), iface.version_word))
        s.append("\t%s," % (c_string(iface.helpstring) if iface.helpstring else "NULL"))
        s.append("\t%d," % len(iface.calls))
        s.append("\t%s_calls," % n)
        s.append("\t&%s_endpoints," % n)
        s.append("\t&%s_authservices" % n)
        s.append("};")
        s.append("")


def parse_uuid(text, filename, line):
    m = re.fullmatch(r'([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{2})([0-9a-fA-F]{2})-([0-9a-fA-F]{12})', text)
    if not m:
        raise IdlError(filename, line, "bad uuid %s" % text)
    node = m.group(6)
    return [int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
            int(m.group(5), 16)] + [int(node[k:k + 2], 16) for k in range(0, 12, 2)]
