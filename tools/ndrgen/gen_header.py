"""Header emission: the public C header (type layouts, prototypes of the
exported routines, interface defines and call records) and the internal
header with the prototypes of the routines that are not exported."""

import re

from gen_common import c_string
from gen_stubs import has_stubs, has_argument_stubs
from model import EnumType, BitmapType, RecordType


def literal(v):
    """The value of an integer literal, None for an expression."""
    try:
        return int(v.strip(), 0)
    except ValueError:
        return None


class HeaderGen:
    """Emitter methods for the two headers; mixed into Gen."""

    u32_enum_macro = False

    def emit_header(self):
        h = self.hdr
        self.exports = []
        guard = "KORVI_GEN_NDR_%s_H" % self.base.upper()
        h.append("/* Generated from %s.idl by tools/ndrgen; do not edit. */" % self.base)
        h.append("#ifndef %s" % guard)
        h.append("#define %s" % guard)
        h.append("")
        h.append("#include <korvi/ndr.h>")
        if any(has_stubs(i, c) for i in self.m.interfaces for c in i.calls):
            h.append("#include <korvi/dcerpc_binding_handle.h>")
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
        # a size routine follows its type's push: exported for public types,
        # internal like the push for the others
        if op == "print" or t.public:
            return True
        # [public_push]: a push published without its pull
        return op == "push" and t.attrs.has("public_push")

    def export_decl(self, proto):
        """Declares proto exported in the public header. Every exported
        name passes here once, so the list the linker exports (exports())
        is the header's own."""
        self.hdr.append("KORVI_EXPORT %s KORVI_NOEXCEPT;" % proto)
        self.exports.append(re.match(r"[^(]*?([A-Za-z_][A-Za-z0-9_]*)\s*\(", proto).group(1))

    def emit_exports(self):
        """The names the public header declares exported, one a line: the
        generated share of the library's version script."""
        return "".join("%s\n" % n for n in self.exports)

    def call_export(self, iface, c, op):
        # [private_calls]: the interface is reached through its table, so
        # only the prints and the push and pull of [public] calls get a name
        if op == "print" or not iface.attrs.has("private_calls"):
            return True
        return c.attrs.has("public")

    def call_protos(self, c):
        return [("push", "enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int flags, const struct %s *r)" % (c.name, c.name)),
                ("pull", "enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int flags, struct %s *r)" % (c.name, c.name)),
                ("print", "void ndr_print_%s(struct ndr_print *ndr, const char *name, int flags, const struct %s *r)" % (c.name, c.name))]

    def enum_base(self, t):
        """The C++ base of an enum's C type: int32_t where a value is
        negative, uint32_t otherwise (the C enum's own size either way)."""
        vals = self.enum_values(t)
        return "int32_t" if any(v.lstrip("( ").startswith("-") for _, v in vals) else "uint32_t"

    def header_type(self, t):
        h = self.hdr
        if isinstance(t, EnumType):
            vals = self.enum_values(t)
            # Wire values outside the named ones are kept as they come; a
            # fixed 32-bit base makes holding them defined behaviour in C++
            # while keeping the layout of the C enum.
            base = self.enum_base(t)
            # ISO C allows only int enumerators: a value from 2^31 up is
            # written as the int of the same bits in C (C++ keeps the
            # unsigned value of its uint32_t base)
            big = {n for n, v in vals if base == "uint32_t" and literal(v) is not None and literal(v) > 0x7fffffff}
            if big and not self.u32_enum_macro:
                self.u32_enum_macro = True
                h.append("#ifndef KORVI_GEN_U32_ENUM")
                h.append("#ifdef __cplusplus")
                h.append("#define KORVI_GEN_U32_ENUM(v) (v)")
                h.append("#else")
                h.append("#define KORVI_GEN_U32_ENUM(v) ((int)(v))")
                h.append("#endif")
                h.append("#endif")
                h.append("")
            vals = [(n, "KORVI_GEN_U32_ENUM(%s)" % v if n in big else v) for n, v in vals]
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
            self.record_comment(t)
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
            out.append(("print", "void %s(struct ndr_print *ndr, const char *name, %s r)" % (self.print_fn(t), ct)))
        elif isinstance(t, RecordType) and not t.external:
            ct = t.ctype()
            out.append(("push", "enum ndr_err_code ndr_push_%s(struct ndr_push *ndr, int ndr_flags, const %s *r)" % (t.name, ct)))
            out.append(("pull", "enum ndr_err_code ndr_pull_%s(struct ndr_pull *ndr, int ndr_flags, %s *r)" % (t.name, ct)))
            out.append(("print", "void %s(struct ndr_print *ndr, const char *name, const %s *r)" % (self.print_fn(t), ct)))
            if t.attrs.has("gensize"):
                if t.kind == "union":
                    out.append(("size", "size_t ndr_size_%s(const %s *r, uint32_t level, uint32_t flags)" % (t.name, ct)))
                else:
                    out.append(("size", "size_t ndr_size_%s(const %s *r, uint32_t flags)" % (t.name, ct)))
        return out

    def header_protos(self, t):
        for op, proto in self.protos(t):
            if self.export(t, op):
                self.export_decl(proto)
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
        if not iface.attrs.has("notable"):
            h.append("KORVI_EXPORT extern const struct ndr_interface_table ndr_table_%s;" % iface.name)
            self.exports.append("ndr_table_%s" % iface.name)
            for c in iface.calls:
                h.append("#define NDR_%s (0x%02x)" % (c.name.upper(), c.opnum))
            h.append("#define NDR_%s_CALL_COUNT (%d)" % (up, len(iface.calls)))
        h.append("")
        for c in iface.calls:
            self.call_comment(iface, c)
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
            for op, proto in self.call_protos(c):
                if self.call_export(iface, c, op):
                    self.export_decl(proto)
                else:
                    self.internal.append("%s noexcept;" % proto)
            h.append("")
            self.stubs_header(iface, c)

    def record_comment(self, t):
        """A short note above a type's layout: where it comes from and who
        owns what a pull of it allocates."""
        kind = "union (the arm is chosen by the level)" if t.kind == "union" else t.kind
        lines = ["%s %s of %s.idl." % (t.name, kind, self.base)]
        if t.public:
            lines.append("ndr_push_%s/ndr_pull_%s marshal it alone (ndr_push_struct_blob, ndr_pull_struct_blob);"
                         % (t.name, t.name))
            lines.append("what a pull points it at is allocated under the pull's memory context.")
        else:
            lines.append("Marshalled as part of the calls and records that hold it; their memory context owns")
            lines.append("what a pull points it at.")
        self.comment(lines)

    def call_comment(self, iface, c):
        """A short note above a call record: interface, opnum, the members
        each way, how to make the call and which memory context owns the
        results."""
        def names(ps):
            return ", ".join(p.name for p in ps) or "none"
        outs = names(c.outs())
        if c.result:
            outs = (outs + ", " if c.outs() else "") + "result (%s)" % c.result.ctype()
        lines = ["%s: interface %s, opnum %d%s." % (
            c.name, iface.name, c.opnum, "" if iface.attrs.has("notable") else " (NDR_%s)" % c.name.upper())]
        lines.append("  in:  %s" % names(c.ins()))
        lines.append("  out: %s" % outs)
        if iface.attrs.has("notable"):
            lines.append("No interface table: marshalled with ndr_push_%s/ndr_pull_%s only." % (c.name, c.name))
        else:
            if has_stubs(iface, c):
                lines.append("Client calls: dcerpc_%s_r(h, mem_ctx, &r) with this record," % c.name)
                if has_argument_stubs(iface, c):
                    lines.append("dcerpc_%s(h, mem_ctx, ...) with the members as arguments," % c.name)
                lines.append("their _send/_recv forms, or the table:")
            else:
                lines.append("No client call is generated: call it through the table,")
            lines.append("  dcerpc_binding_handle_call(h, NULL, &ndr_table_%s, NDR_%s, mem_ctx, &r);"
                         % (iface.name, c.name.upper()))
            # One rule for every record call: the binding handles allocate
            # the outs, so a caller's own storage is never written.
            if not c.outs():
                if c.result:
                    lines.append("The call's own result comes back in r.out.result.")
            elif has_stubs(iface, c):
                lines.append("A record call (dcerpc_%s_r, the table, their _send forms) points every r.out"
                             % c.name)
                lines.append("member anew at what it allocates under mem_ctx (the one given to _recv) and")
            else:
                lines.append("The call points every r.out member anew at what it allocates under mem_ctx and")
            if c.outs():
                lines.append("never writes what the members pointed at before: read the results through r.out.")
            if has_argument_stubs(iface, c) and c.outs():
                lines.append("dcerpc_%s(h, mem_ctx, ...) copies them into the variables its arguments"
                             % c.name)
                lines.append("point at.")
        self.comment(lines)

    def comment(self, lines):
        self.hdr.append("/* " + lines[0])
        for ln in lines[1:]:
            self.hdr.append(" * " + ln)
        self.hdr[-1] += " */"

    def emit_internal(self):
        out = ["/* Generated from %s.idl by tools/ndrgen; do not edit. */" % self.base,
               "#pragma once", "", "#include %s" % self.header_include, ""]
        out += self.internal
        return "\n".join(out) + "\n"
