"""C++ source and C header emission: push, pull, print and size routines
for every type, call records and routines, and interface tables.

Everything that is fixed for the pattern (the order of steps, error codes
and messages, allocation expressions, print layout) is written once, in
the module of its concern: gen_header (both headers), gen_push, gen_pull
and gen_print (the three routines of a type and of a member), gen_calls
(call routines and interface tables). This module holds the generator
object and what the sides share: names and C types of levels, flags,
records' conformance, the union and sub-context emitters that push and
pull have in common, and the size routines."""

import re
from idl import tokenize
from gen_common import Env, Body, SCALARS_BUILTIN, addr, deref
from gen_header import HeaderGen
from gen_push import PushGen
from gen_pull import PullGen
from gen_print import PrintGen
from gen_calls import CallGen
from gen_stubs import StubGen, has_stubs
from idl import IdlError
from model import (ScalarType, EnumType, BitmapType, RecordType, flags_expr)


# the discriminants narrower than the 32-bit level a union is switched by
NARROW_SWITCH = ("uint8_t", "uint16_t", "int8_t", "int16_t")


class Gen(HeaderGen, PushGen, PullGen, PrintGen, CallGen, StubGen):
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
        if op == "print":
            return self.print_fn(t)
        return "ndr_%s_%s" % (op, t.stem if isinstance(t, ScalarType) else t.name)

    @staticmethod
    def print_fn(t):
        """The print routine of a type: [print_name(N)] names it ndr_print_N
        where a published name differs from the type's."""
        if isinstance(t, ScalarType):
            return "ndr_print_" + t.stem
        if t.attrs.has("print_name"):
            return "ndr_print_" + t.attrs.arg("print_name")
        return "ndr_print_" + t.name

    def level_ctype(self, m, i):
        """C type and declarator suffix of the value held at level i."""
        lv = m.levels[i]
        if lv.kind == "data":
            return lv.type.ctype(), ""
        if lv.kind == "array":
            if lv.string or lv.charset:
                return "const char *", ""
            elem, suffix = self.level_ctype(m, i + 1)
            if lv.fixed:
                return elem, "[%s]%s" % (lv.fixed, suffix)
            return elem + ("*" if elem.endswith("*") else " *"), suffix
        nxt = m.levels[i + 1]
        inner, suffix = self.level_ctype(m, i + 1)
        if (nxt.kind == "array" and not nxt.fixed) or m.relative_text(i):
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
            if (nxt.kind == "array" and not nxt.fixed) or m.relative_text(i):
                return var
            return deref(var)
        return None

    def arg_of(self, t, var):
        return var if t.by_value() else addr(var)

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
            if (iface.calls or iface.uuid) and not iface.attrs.has("notable"):
                self.table(iface)
            for c in iface.calls:
                self.stub_routines(iface, c)
        return "\n".join(s) + "\n"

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

    # ------------------------------------------------------------------
    # the routines of one type: push, pull and print (gen_push, gen_pull,
    # gen_print), in that order

    def enum_routines(self, t):
        self.enum_push(t)
        self.enum_pull(t)
        self.enum_print(t)

    def bitmap_routines(self, t):
        stem = {"uint8": "uint8", "uint16": "uint16", "uint32": "uint32", "hyper": "hyper"}[t.width]
        self.bitmap_push(t, stem)
        self.bitmap_pull(t, stem)
        self.bitmap_print(t, stem)

    def struct_routines(self, t):
        env = self.struct_env(t)
        cm = t.conformant_member()
        conf = self.conformance(t)
        self.struct_push(t, env, cm, conf)
        self.struct_pull(t, env, cm, conf)
        self.struct_print(t, env)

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

    # -- unions: push and pull share one emitter, print is in gen_print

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

        relbase = t.attrs.has("relative_base")
        # [armed_base]: only a level with an arm takes its base back, so a
        # level without one marshals nothing and succeeds in both phases
        armed = relbase and t.attrs.has("armed_base")

        def arm_base(b, side, m):
            # each arm's relative pointers count from the arm's first byte
            if relbase:
                b.o("NDR_CHECK(ndr_%s_align(ndr, %d));" % (side, m.align()))
                b.o("NDR_CHECK(ndr_%s_setup_relative_base_offset1(ndr, r, ndr->offset));" % side)

        def arm_base2(b, side, m):
            if armed:
                b.o("NDR_CHECK(ndr_%s_setup_relative_base_offset2(ndr, r));" % side)

        for side in ("push", "pull"):
            b = Body()
            b.local("uint32_t", "level")
            if relbase:
                b.local("uint32_t", "_save_relative_base_offset")
                b.o("_save_relative_base_offset = ndr_%s_get_relative_base_offset(ndr);" % side)
            save = self.flags_enter(b, t.flags, side, "UNION")
            b.o("level = ndr_%s_get_switch_value(ndr, r);" % side)
            b.o("NDR_%s_CHECK_FLAGS(ndr, ndr_flags);" % side.upper())
            err = "ndr_%s_error(ndr, NDR_ERR_BAD_SWITCH, \"Bad switch value %%u at %%s\", level, __location__)" % side
            b.block("if (ndr_flags & NDR_SCALARS)")
            b.o("NDR_CHECK(ndr_%s_union_align(ndr, %d));" % (side, align))
            if encap:
                if side == "push":
                    if isinstance(st, EnumType):
                        # the enum's push refuses a level its wire width
                        # cannot hold; a negative one was kept as its word
                        lv = "(int32_t)level" if self.enum_base(st) == "int32_t" else "level"
                        b.o("NDR_CHECK(ndr_push_%s(ndr, NDR_SCALARS, (%s)%s));" % (st.name, st.ctype(), lv))
                    elif st.ctype() in NARROW_SWITCH:
                        # a level past the discriminant's width would go
                        # out cut as another arm's, with this arm behind it
                        wl = b.local(st.ctype(), "_level")
                        b.block("if (!korvi::narrow_to(level, &%s))" % wl)
                        b.o("return %s;" % err)
                        b.end()
                        b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, %s));" % (self.fn("push", st), wl))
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
                cases(b, lambda m: arm_base(b, "push", m) or self.member(b, "push", m, "r->" + m.name, env, True, False))
            else:
                cases(b, lambda m: arm_base(b, "pull", m) or self.member(b, "pull", m, "r->" + m.name, env, True, False))
            if not has_default:
                b.o("default:")
                b.o("\treturn %s;" % err)
            b.end()
            b.end()
            b.block("if (ndr_flags & NDR_BUFFERS)")
            if relbase and not armed:
                # whatever the level: one that noted no base is refused here
                b.o("NDR_CHECK(ndr_%s_setup_relative_base_offset2(ndr, r));" % side)
            if t.has_buffers() or armed:
                b.block("switch (level)")
                if side == "push":
                    cases(b, lambda m: arm_base2(b, "push", m) or (m.has_buffers() and self.member(b, "push", m, "r->" + m.name, env, False, True)))
                else:
                    cases(b, lambda m: arm_base2(b, "pull", m) or (m.has_buffers() and self.member(b, "pull", m, "r->" + m.name, env, False, True)))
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
            if relbase:
                b.o("ndr_%s_restore_relative_base_offset(ndr, _save_relative_base_offset);" % side)
            b.o("return NDR_ERR_SUCCESS;")
            self.function(self.proto_of(t, side), b, hooked=t.attrs.has("no" + side))

        self.union_print(t, env, cases, has_default)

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
    # members: what push, pull and print share

    def array_count(self, m, i, env, raw=False):
        """The element count of array level i as a uint32_t, or with raw,
        as the expression's own type (to be compared by value)."""
        lv = m.levels[i]
        if lv.fixed:
            return lv.fixed
        if lv.inline_count:
            return ("%s" if raw else "(uint32_t)(%s)") % env.translate(lv.inline_count)
        return self.sized_by(m, lv.size_is, env, raw)

    def array_length(self, m, i, env, raw=False):
        lv = m.levels[i]
        if lv.length_is:
            return self.sized_by(m, lv.length_is, env, raw)
        return self.array_count(m, i, env, raw)

    @staticmethod
    def optional_size(m, expr):
        """The unique pointer that a size or length expression `*p`
        dereferences, or None: such a count is 0 while the pointer is NULL,
        and a pulled array whose count pointer stayed NULL is refused."""
        found = re.fullmatch(r"\s*\*\s*([A-Za-z_][A-Za-z0-9_]*)\s*", expr or "")
        if not found:
            return None
        sibs = m.owner.members if m.owner is not None else getattr(m, "siblings", [])
        for s in sibs:
            if s is not None and s.name == found.group(1) and s.levels[0].kind == "ptr" and \
                    s.levels[0].ptr_kind in ("unique", "full"):
                return found.group(1)
            # an out parameter sized by an in-only [ref] one: the record of a
            # reply may come without the request's half, so that pointer is
            # as optional there as a unique one
            if s is not None and s.name == found.group(1) and s.levels[0].kind == "ptr" and \
                    s.levels[0].ptr_kind == "top_ref" and "out" in m.direction and \
                    "out" not in s.direction:
                return found.group(1)
        return None

    def sized_by(self, m, expr, env, raw=False):
        name = self.optional_size(m, expr)
        if name is not None:
            ptr = env.translate(name)
            return ("(%s ? *%s : 0)" if raw else "(uint32_t)(%s ? *%s : 0)") % (ptr, ptr)
        if raw:
            return env.translate(expr, wide=True)
        return "(uint32_t)(%s)" % env.translate(expr)

    def null_size_check(self, m, expr, env, what):
        """The refusal of a count pointer left NULL, before the count check."""
        name = self.optional_size(m, expr)
        if name is None:
            return []
        return ['if (%s == NULL) {' % env.translate(name),
                '\treturn ndr_pull_error(ndr, NDR_ERR_INVALID_POINTER, "NULL Pointer for %s()");' % what,
                '}']

    def chain_member(self, t, cm=None, conf=None):
        """The unique pointer through which a struct links to the next
        record of its own type, when following it is the last thing the
        buffers step does: push and pull then walk the chain in a loop
        instead of one nested call per element, so a long chain cannot
        exhaust the stack."""
        if t.flags or t.attrs.has("relative_base") or cm is not None or conf is not None:
            return None
        with_buffers = [m for m in t.members
                        if m.has_buffers() and not (m.levels[0].kind == "ptr" and m.levels[0].ptr_kind == "ignore")]
        if not with_buffers:
            return None
        m = with_buffers[-1]
        lv = m.levels
        if (len(lv) != 2 or lv[0].kind != "ptr" or lv[0].ptr_kind != "unique" or lv[1].kind != "data"
                or lv[1].type is not t or m.flags or m.subcontext is not None or m.skip):
            return None
        return m

    def chain_step(self, b, cm, side):
        """The end of one turn of a chain loop: on to the next record with
        both phases. A pulled chain's records from the second on all hang
        under that second one, not one under another, so freeing a long
        chain does not recurse as deep as it is long."""
        b.block("if (!(ndr_flags & NDR_BUFFERS) || r->%s == NULL)" % cm.name)
        b.o("break;")
        b.end()
        if side == "pull":
            b.block("if (_chain_mem == NULL)")
            b.o("_chain_mem = NDR_PULL_GET_MEM_CTX(ndr);")
            b.o("_chain_owner = r->%s;" % cm.name)
            b.end()
            b.o("NDR_PULL_SET_MEM_CTX(ndr, _chain_owner);")
        b.o("r = r->%s;" % cm.name)
        b.o("ndr_flags = NDR_SCALARS | NDR_BUFFERS;")

    def member(self, b, side, m, var, env, scalars, buffers, hoisted=False):
        """One member's push or pull in the phases asked for, under its own
        flags; a sub-context on the member itself goes with the scalars."""
        if m.skip:
            return True
        save = None
        if m.flags:
            save = self.flags_enter(b, m.flags, side, m.name + ("_s" if scalars else "_b"))
        if m.subcontext is not None and not self.sub_on_target(m):
            if scalars:
                self.subcontext(b, side, m, var, env)
        else:
            level = self.push_level if side == "push" else self.pull_level
            level(b, m, 0, var, env, scalars, buffers, hoisted)
        self.flags_leave(b, save)
        return True

    def sub_on_target(self, m):
        """A sub-context on a pointer member wraps the target: the referent
        id stays among the scalars, the header and bytes go with the
        buffers."""
        return self.sub_level(m) is not None

    def sub_level(self, m):
        """The level of the pointer whose target a sub-context wraps: the
        first one with a wire id or offset, behind a call parameter's
        top-level [ref] (which has none); None when it wraps the member."""
        i = 0
        while i < len(m.levels) - 1 and m.levels[i].kind == "ptr" and m.levels[i].ptr_kind == "top_ref":
            i += 1
        lv = m.levels[i]
        if lv.kind == "ptr" and lv.ptr_kind in ("unique", "full", "ref", "relative", "relative_short"):
            return i
        return None

    def compression_args(self, m, env):
        if not m.compression or len(m.compression) != 2:
            raise IdlError(self.m.filename, m.decl.line, "compression(algorithm, decompressed length) of %s" % m.name)
        return env.translate(m.compression[0]), "(ssize_t)(%s)" % env.translate(m.compression[1])

    @staticmethod
    def difference(expr):
        """(a, b) when expr is a - b, one binary minus at its top level and
        no other operator there, else None."""
        toks = [t.text for t in tokenize(expr)[:-1]]
        depth, cut = 0, None
        for k, t in enumerate(toks):
            if t in ("(", "["):
                depth += 1
            elif t in (")", "]"):
                depth -= 1
            elif depth == 0 and t in ("+", "*", "/", "%", "<<", ">>", "?", ":", "&", "|", "^", "&&", "||"):
                return None
            elif depth == 0 and t == "-" and k > 0 and toks[k - 1] not in ("(", "-", "+", "*", "/"):
                if cut is not None:
                    return None
                cut = k
        if cut is None:
            return None
        return " ".join(toks[:cut]), " ".join(toks[cut + 1:])

    def subcontext(self, b, side, m, var, env, level=0):
        """A member marshalled into a sub-context of its own: start, the
        member's levels from level on into the inner context (through the
        compression pair when the member is compressed), end. Pulls keep
        the array checks of the inner context inside it."""
        sub = b.local("struct ndr_%s *" % side, "_ndr_%s" % m.name)
        expr = m.subcontext_push_size if side == "push" and m.subcontext_push_size else m.subcontext_size
        size = env.translate(expr) if expr else "-1"
        b.block("")
        diff = self.difference(expr) if expr else None
        if diff is not None:
            # a size written as a difference: the other way round it would
            # wrap in its 32 bits to a size of nearly all of them
            b.block("if (%s > %s)" % (env.translate(diff[1]), env.translate(diff[0])))
            b.o('return ndr_%s_error(ndr, NDR_ERR_RANGE, "value out of range");' % side)
            b.end()
        if m.subcontext_size:
            # the engine delimits sub-contexts with signed 32-bit sizes: a
            # larger one would wrap (push: a huge zero fill) instead of
            # failing, and a negative one would ask for no size at all. The
            # size is taken once, so start and end delimit the same bytes.
            sized = b.local("int32_t", "_size_%s" % m.name)
            b.block("if (!korvi::narrow_to(%s, &%s) || %s < 0)" % (size, sized, sized))
            b.o('return ndr_%s_error(ndr, NDR_ERR_RANGE, "value out of range");' % side)
            b.end()
            size = sized
        b.o("NDR_CHECK(ndr_%s_subcontext_start(ndr, &%s, %s, %s));" % (side, sub, m.subcontext, size))
        inner = sub
        if m.compression:
            alg, dlen = self.compression_args(m, env)
            inner = b.local("struct ndr_%s *" % side, "_ndr_%s_plain" % m.name)
            b.o("NDR_CHECK(ndr_%s_compression_start(%s, &%s, %s, %s));" % (side, sub, inner, alg, dlen))
        b.o("{")
        b.depth += 1
        b.o("struct ndr_%s *_outer_ndr = ndr;" % side)
        b.o("ndr = %s;" % inner)
        b.o("(void)_outer_ndr;")
        if side == "push":
            self.push_level(b, m, level, var, env, True, True, False)
        else:
            # the sub-context holds its own array tokens: check them inside
            deferred, self.deferred = self.deferred, None
            self.pull_level(b, m, level, var, env, True, True, False)
            self.deferred = deferred
        b.o("ndr = _outer_ndr;")
        b.depth -= 1
        b.o("}")
        if m.compression:
            b.o("NDR_CHECK(ndr_%s_compression_end(%s, %s, %s, %s));" % (side, sub, inner, alg, dlen))
        b.o("NDR_CHECK(ndr_%s_subcontext_end(ndr, %s, %s, %s));" % (side, sub, m.subcontext, size))
        b.end()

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
