"""Print emission: the print routines of enums, bitmaps, structs and
unions, and the print of one member level by level (secrets redacted,
values shown as pushed under PRINT_SET_VALUES)."""

from gen_common import Body, SECRET_MARKER, addr, c_string, index_base, value_cast
from gen_push import FIXED_INTS, is_constant
from model import RecordType, const_int

# Print depth beyond which a record's link to one of its own type is not
# followed (each element of a chain adds two levels).
CHAIN_PRINT_DEPTH = 128


class PrintGen:
    """Emitter methods for the print side; mixed into Gen."""

    def enum_print(self, t):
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

    def bitmap_print(self, t, stem):
        b = Body()
        save = self.flags_enter(b, t.flags, "print", "BITMAP")
        b.o("ndr_print_%s(ndr, name, r);" % stem)
        b.o("ndr->depth++;")
        for n, _ in t.elements:
            b.o("ndr_print_bitmap_flag(ndr, sizeof(%s), %s, %s, r);" % (t.wctype, c_string(n), n))
        b.o("ndr->depth--;")
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    def print_head(self, b, type_name):
        """The record line, and a NULL record printed as such."""
        b.o("ndr_print_struct(ndr, name, %s);" % c_string(type_name))
        b.block("if (r == NULL)")
        b.o("ndr_print_null(ndr);")
        b.o("return;")
        b.end()

    def struct_print(self, t, env):
        b = Body()
        self.print_head(b, t.name)
        save = self.flags_enter(b, t.flags, "print", "STRUCT")
        b.o("ndr->depth++;")
        for m in t.members:
            self.print_member(b, m, "r->" + m.name, env)
        b.o("ndr->depth--;")
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    def union_print(self, t, env, cases, has_default):
        b = Body()
        b.local("uint32_t", "level")
        b.o("level = ndr_print_get_switch_value(ndr, r);")
        save = self.flags_enter(b, t.flags, "print", "UNION")
        b.o("ndr_print_union(ndr, name, level, %s);" % c_string(t.name))
        b.block("switch (level)")
        cases(b, lambda m: self.print_member(b, m, "r->" + m.name, env))
        if not has_default:
            b.o("default:")
            # the line shows the level's low 16 bits, as the print is defined
            b.o("\tndr_print_bad_level(ndr, name, korvi::low_bits<uint16_t>(level));")
        b.end()
        self.flags_leave(b, save)
        self.function(self.proto_of(t, "print"), b, hooked=t.attrs.has("noprint"))

    def print_member(self, b, m, var, env, top_ref_null=False):
        if m.skip or m.noprint:
            return True
        name = c_string(m.name)
        if m.secret:
            # in full only for a tool that asked for it on its print context
            b.block("if (ndr->print_secrets)")
            self.print_level(b, m, 0, var, env)
            b.end("} else {")
            b.depth += 1
            self.print_redacted(b, m, name, var)
            b.end()
            return True
        self.print_level(b, m, 0, var, env)
        return True

    def print_redacted(self, b, m, name, var):
        lv = m.levels[0]
        if lv.kind == "ptr":
            b.o("ndr_print_ptr(ndr, %s, %s);" % (name, var))
            b.block("if (%s)" % var)
            b.o("ndr->depth++;")
            b.o('ndr->print(ndr, "%%-25s: %s", %s);' % (SECRET_MARKER, name))
            b.o("ndr->depth--;")
            b.end()
        elif getattr(lv, "type", None) is not None and lv.type.name == "DATA_BLOB":
            # the length says what kind of token it is, the bytes stay out
            b.o('ndr->print(ndr, "%%-25s: DATA_BLOB length=%%zu %s", %s, %s.length);'
                % (SECRET_MARKER, name, var))
        else:
            b.o('ndr->print(ndr, "%%-25s: %s", %s);' % (SECRET_MARKER, name))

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
            elif i == 0 and len(m.levels) == 2 and m.levels[1].type is m.owner:
                # A record linking to one of its own type: a long chain
                # would indent each line deeper and deeper, so the print
                # stops descending at a fixed depth.
                b.block("if (%s && ndr->depth > %d)" % (var, CHAIN_PRINT_DEPTH))
                b.o('ndr->print(ndr, "%%-25s: <further records not printed>", %s);' % name)
                b.end("} else if (%s) {" % var)
                b.depth += 1
            else:
                b.block("if (%s)" % var)
            self.print_level(b, m, i + 1, self.next_var(m, i, var), env)
            b.end()
            b.o("ndr->depth--;")
            return
        if lv.kind == "array":
            if lv.string or lv.charset:
                if m.value is not None and i == 0 and lv.fixed:
                    var = "(ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? (%s) : %s" % (env.translate(m.value), var)
                b.o("ndr_print_string(ndr, %s, %s);" % (name, var))
                return
            count = self.array_length(m, i, env)
            # a count held signed or wider than 32 bits (an int32 of -1)
            # would walk far past the array as its low bits
            raws = [] if lv.fixed else [r for r in dict.fromkeys((self.array_count(m, i, env, raw=True),
                                                                   self.array_length(m, i, env, raw=True)))
                                        if const_int(r) is None]
            if raws:
                b.block("if (%s)" % " || ".join("!korvi::ndr::gen::value_fits<uint32_t>(%s)" % r for r in raws))
                b.o('ndr->print(ndr, "%%s: ARRAY(%%lld) : count out of range", %s, (long long)(%s));' % (name, raws[-1]))
                b.end("} else {")
                b.depth += 1
            if self.is_byte_elem(m, i):
                b.o("ndr_print_array_uint8(ndr, %s, %s, %s);" % (name, var, count))
                if raws:
                    b.end()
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
            if raws:
                b.end()
            return
        t = lv.type
        if isinstance(t, RecordType):
            if t.kind == "union" and m.switch_is:
                b.o("ndr_print_set_switch_value(ndr, %s, %s);" % (addr(var), env.translate(m.switch_is)))
            b.o("%s(ndr, %s, %s);" % (self.print_fn(t), name, addr(var)))
            return
        val = var
        if m.value is not None and i == 0:
            expr = env.translate(m.value)
            if t.ctype() in FIXED_INTS and not m.low_bits and not is_constant(m.value):
                # a computed value the field may not hold is shown whole
                # and marked, as the push refuses it
                b.block("if (ndr->flags & NDR_FLAG_PRINT_SET_VALUES)")
                b.o("korvi::ndr::gen::print_value<%s>(ndr, %s, (%s), %s);" % (t.ctype(), name, expr, self.fn("print", t)))
                b.end("} else {")
                b.depth += 1
                b.o("%s(ndr, %s, %s);" % (self.fn("print", t), name, var))
                b.end()
                return
            val = "(ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? %s : %s" % (value_cast(m, t, expr), var)
        b.o("%s(ndr, %s, %s);" % (self.fn("print", t), name, val))
