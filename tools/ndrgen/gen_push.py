"""Push emission: the push routines of enums, bitmaps and structs, and the
push of one member, level by level (pointers, arrays, strings, data)."""

import re

from gen_common import Body, Env, index_base, value_cast
from idl import tokenize
from model import RecordType, ScalarType, const_int

# the C types of the integer fields a computed value() is checked against
FIXED_INTS = {"int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t"}


def is_constant(expr):
    """Whether a [value()] expression names no member and calls nothing:
    numbers and upper-case constants only."""
    toks = tokenize(expr)[:-1]
    for k, t in enumerate(toks):
        if t.kind == "ident":
            if not re.fullmatch(r"[A-Z][A-Z0-9_]*", t.text):
                return False
            if k + 1 < len(toks) and toks[k + 1].text == "(":
                return False
    return True


class PushGen:
    """Emitter methods for the push side; mixed into Gen."""

    def enum_push(self, t):
        b = Body()
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "push", "ENUM")
        if t.wctype == "uint32_t":
            # the word of the enum's own 32 bits, a negative value as its
            # two's complement
            b.o("NDR_CHECK(ndr_push_enum_%s(ndr, NDR_SCALARS, (uint32_t)r));" % t.width)
        else:
            # a caller's value past the wire's width is refused, not cut
            # into another value of the enum
            v = b.local(t.wctype, "v")
            b.block("if (!korvi::narrow_to(korvi::ndr::gen::enum_value(r), &%s))" % v)
            b.o('return ndr_push_error(ndr, NDR_ERR_RANGE, "enum value out of range");')
            b.end()
            b.o("NDR_CHECK(ndr_push_enum_%s(ndr, NDR_SCALARS, %s));" % (t.width, v))
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))

    def bitmap_push(self, t, stem):
        b = Body()
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "push", "BITMAP")
        b.o("NDR_CHECK(ndr_push_%s(ndr, NDR_SCALARS, r));" % stem)
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))

    def struct_push(self, t, env, cm, conf):
        align = t.align
        relbase = t.attrs.has("relative_base")
        b = Body()
        save = self.flags_enter(b, t.flags, "push", "STRUCT")
        self.conformance_enter(b, t)
        b.o("NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);")
        body_start = len(b.lines)
        chain = self.chain_member(t, cm, conf)
        if chain is not None:
            b.block("for (;;)")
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
        # A counted charset field sized by a [value()] member is written with
        # the count that member is pushed as, not the count the record holds.
        env.push_values = {m.name: "(%s)" % env.translate(m.value)
                           for m in t.members if m is not None and m.value is not None}
        for m in t.members:
            self.member(b, "push", m, "r->" + m.name, env, True, False, hoisted=(m is cm))
        b.o("NDR_CHECK(ndr_push_trailer_align(ndr, %d));" % align)
        b.end()
        b.block("if (ndr_flags & NDR_BUFFERS)")
        if t.has_buffers():
            if relbase:
                b.local("uint32_t", "_save_relative_base_offset")
                b.o("_save_relative_base_offset = ndr_push_get_relative_base_offset(ndr);")
                b.o("NDR_CHECK(ndr_push_setup_relative_base_offset2(ndr, r));")
            for m in t.members:
                if m.has_buffers() and m is not chain:
                    self.member(b, "push", m, "r->" + m.name, env, False, True)
            if relbase:
                b.o("ndr_push_restore_relative_base_offset(ndr, _save_relative_base_offset);")
        env.push_values = {}
        b.end()
        if chain is not None:
            self.chain_step(b, chain, "push")
            b.end()
        self.flags_leave(b, save)
        if t.attrs.has("pipe_chunk"):
            # a pipe chunk ends with its trailer whatever the phase
            b.o("NDR_CHECK(ndr_push_pipe_chunk_trailer(ndr, NDR_SCALARS, r->%s));" % t.members[0].name)
        b.o("return NDR_ERR_SUCCESS;")
        # a record of no members, or only of [value()] ones, writes nothing it holds
        if not any(re.search(r'\br\b', line) for line in b.lines[body_start:]):
            b.lines.insert(body_start, b.lines[body_start - 1].replace("NDR_PUSH_CHECK_FLAGS(ndr, ndr_flags);", "(void)r;"))
        self.function(self.proto_of(t, "push"), b, hooked=t.attrs.has("nopush"))

    @staticmethod
    def relative_key(var, key):
        return var if key == var else "%s ? (const void *)%s : NULL" % (var, key)

    def push_level(self, b, m, i, var, env, scalars, buffers, hoisted=False):
        lv = m.levels[i]
        if lv.kind == "ptr":
            k = lv.ptr_kind
            # a relative text's placeholder is keyed by the member, so two
            # members holding the same text each get their own
            key = "&%s" % var if m.relative_text(i) else var
            if scalars:
                if k == "unique":
                    b.o("NDR_CHECK(ndr_push_unique_ptr(ndr, %s));" % var)
                elif k == "full":
                    b.o("NDR_CHECK(ndr_push_full_ptr(ndr, %s));" % var)
                elif k == "ref":
                    b.o("NDR_CHECK(ndr_push_ref_ptr(ndr));")
                elif k == "relative":
                    b.o("NDR_CHECK(ndr_push_relative_ptr1(ndr, %s));" % self.relative_key(var, key))
                elif k == "relative_short":
                    b.o("NDR_CHECK(ndr_push_short_relative_ptr1(ndr, %s));" % self.relative_key(var, key))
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
                    b.o("NDR_CHECK(ndr_push_relative_ptr2_start(ndr, %s));" % key)
                elif k == "relative_short":
                    b.o("NDR_CHECK(ndr_push_short_relative_ptr2(ndr, %s));" % key)
                if m.subcontext is not None and i == self.sub_level(m):
                    self.subcontext(b, "push", m, inner, env, i + 1)
                else:
                    self.push_level(b, m, i + 1, inner, env, True, True)
                if k == "relative":
                    b.o("NDR_CHECK(ndr_push_relative_ptr2_end(ndr, %s));" % key)
                if shared:
                    b.end()
                b.end()
            return
        if lv.kind == "array":
            et = m.levels[i + 1].type if i + 1 < len(m.levels) else None
            if lv.string and lv.fixed:
                # [string] T name[N]: offset 0, length N, then N units, the
                # text zero-filled; a text of more than N units does not fit,
                # one of exactly N goes without its terminator (and the pull
                # at the far end refuses it)
                if scalars:
                    b.block("if (ndr_charset_length(%s, %s) > (uint32_t)%s + 1)" % (var, lv.charset, lv.fixed))
                    b.o('return ndr_push_error(ndr, NDR_ERR_CHARCNV, "Bad character conversion");')
                    b.end()
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % lv.fixed)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, lv.fixed, lv.elem_size, lv.charset))
                return
            if lv.string:
                if scalars:
                    ln = "ndr_charset_length(%s, %s)" % (var, lv.charset)
                    size = ln
                    if lv.size_is:
                        # a string in a buffer of its own size: a longer
                        # text would be refused by the pull at the far end
                        size = self.array_count(m, i, env)
                        b.block("if (%s > %s)" % (ln, size))
                        b.o('return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %%u should exceed array length %%u", %s, %s);' % (size, ln))
                        b.end()
                    if not hoisted:
                        b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % size)
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % ln)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, ln, lv.elem_size, lv.charset))
                return
            if lv.counted_text and not lv.varying:
                if scalars:
                    # exactly size units: the text converted and zero-filled
                    # (a longer one does not convert into them), never units
                    # read past the caller's text
                    size = b.local("uint32_t", "size_%s_%d" % (m.name, i))
                    b.o("%s = %s;" % (size, self.array_count(m, i, env)))
                    if not hoisted:
                        b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % size)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, size, lv.elem_size, lv.charset))
                return
            if lv.counted_text:
                if scalars:
                    # the counts come from the expressions, with each
                    # [value()] member taken as pushed, so a length member
                    # that wrapped at 16 bits still sends the full count
                    cenv = Env({**env.names, **getattr(env, "push_values", {})})
                    size = self.array_count(m, i, env)
                    length = self.array_length(m, i, cenv)
                    ln = b.local("uint32_t", "length_%s_%d" % (m.name, i))
                    self.pushed_count(b, cenv, ln, length, self.array_length(m, i, env),
                                      lv.length_is or lv.inline_count or lv.size_is)
                    # a text longer than its buffer would be refused by the pull
                    b.block("if (%s > %s)" % (ln, size))
                    b.o('return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %%u should exceed array length %%u", %s, %s);' % (size, ln))
                    b.end()
                    if not hoisted:
                        b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % size)
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, 0));")
                    b.o("NDR_CHECK(ndr_push_uint3264(ndr, NDR_SCALARS, %s));" % ln)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (var, ln, lv.elem_size, lv.charset))
                return
            if lv.charset and (lv.fixed or lv.inline_count):
                if scalars:
                    cenv = Env({**env.names, **getattr(env, "push_values", {})})
                    # a [value()] text is written in place of the field
                    text = env.translate(m.value) if m.value is not None and i == 0 else var
                    count = self.array_count(m, i, cenv)
                    if count != self.array_count(m, i, env):
                        count = self.pushed_count(b, cenv, b.local("uint32_t", "count_%s_%d" % (m.name, i)),
                                                  count, None, lv.inline_count)
                    b.o("NDR_CHECK(ndr_push_charset(ndr, NDR_SCALARS, %s, %s, %d, %s));" % (text, count, lv.elem_size, lv.charset))
                return
            count = self.array_count(m, i, env)
            length = self.array_length(m, i, env)
            cntr = b.local("uint32_t", "cntr_%s_%d" % (m.name, i))
            elem_var = "%s[%s]" % (index_base(var), cntr)
            if scalars:
                if not lv.fixed:
                    # a count held signed or wider than 32 bits (an int32 of
                    # -1) would go out, and be walked, as its low bits
                    for raw in dict.fromkeys((self.array_count(m, i, env, raw=True),
                                              self.array_length(m, i, env, raw=True))):
                        if const_int(raw) is None:
                            b.block("if (!korvi::ndr::gen::value_fits<uint32_t>(%s))" % raw)
                            b.o('return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "array count out of range");')
                            b.end()
                if i == 0 and not lv.fixed and (lv.inline_count or lv.conformant):
                    # the caller's count with no array behind it
                    b.block("if (%s == NULL && (%s) != 0)" % (var, length))
                    b.o('return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL array %s with %%u elements", '
                        '(unsigned)(%s));' % (m.name, length))
                    b.end()
                if lv.conformant and lv.varying and not m.is_param:
                    # a length above the size would read past the array the
                    # size describes (call parameters are checked up front)
                    b.block("if (%s > %s)" % (length, count))
                    b.o('return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %%u should exceed array length %%u", %s, %s);' % (count, length))
                    b.end()
                if m.push_range and not lv.fixed:
                    self.range_check(b, m, count, "push")
                    if lv.varying:
                        self.range_check(b, m, length, "push")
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
        checked = False
        if m.value is not None and i == 0:
            expr = env.translate(m.value)
            integer = isinstance(t, ScalarType) and t.ctype() in FIXED_INTS
            if integer and m.low_bits:
                val = value_cast(m, t, expr)
            elif integer and is_constant(m.value):
                # nothing to check at run time; one that does not fit its
                # field is a fault of the record's definition
                b.o("static_assert(korvi::ndr::gen::value_fits<%s>(%s));" % (t.ctype(), expr))
                val = value_cast(m, t, expr)
            elif integer:
                # cut to the field, a computed count or length would no
                # longer describe the bytes it stands for (a sum of counts
                # as much as a length another member names), and the peer
                # would read what follows from the wrong place; computed
                # once, since many are walks over a text
                checked = True
                b.o("{")
                b.depth += 1
                measured = re.search(r"\w*size\w*\s*\(", m.value) is not None
                if measured:
                    b.o("const korvi::ndr::size_guard sizes_;")
                b.o("const auto value_ = (%s);" % expr)
                b.block("if (!korvi::ndr::gen::value_fits<%s>(ndr, value_))" % t.ctype())
                if measured:
                    b.o("return korvi::ndr::gen::value_out_of_range(ndr, sizes_);")
                else:
                    b.o('return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");')
                b.end()
                val = value_cast(m, t, "value_")
            else:
                val = value_cast(m, t, expr)
        if m.push_range and not m.has_array_level():
            # a count the caller sets beyond the bound would be refused by
            # the peer, or would make the push read past what it holds
            self.range_check(b, m, val, "push")
        b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, %s));" % (self.fn("push", t), val))
        if checked:
            b.end()

    @staticmethod
    def pushed_count(b, cenv, local, count, plain, expr):
        """Sets local to a text's count. One taken from the [value()] members
        as pushed (count differs from the record's own, plain) is computed
        afresh, often as a size_t walk over the text: a count its 32 bits
        cannot hold fails the push rather than sending part of the text
        under the full length."""
        if count == plain:
            b.o("%s = %s;" % (local, count))
            return local
        b.block("if (!korvi::narrow_to(%s, &%s))" % (cenv.translate(expr), local))
        b.o('return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");')
        b.end()
        return local

    def array_size_push(self, m, i, var, env):
        lv = m.levels[i]
        if lv.string and not lv.size_is:
            return "ndr_charset_length(%s, %s)" % (var, lv.charset)
        return self.array_count(m, i, env)
