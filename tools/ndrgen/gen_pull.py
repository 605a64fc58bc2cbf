"""Pull emission: the pull routines of enums, bitmaps and structs, the pull
of one member level by level (allocation, hostile-size checks, caller
storage of [ref] arrays) and the size and length checks deferred to the
end of a phase."""

from gen_common import Body, addr, alloc_line, c_string, index_base
from idl import tokenize
from model import RecordType, const_int


class PullGen:
    """Emitter methods for the pull side; mixed into Gen."""

    def enum_pull(self, t):
        b = Body()
        b.local(t.wctype, "v")
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "pull", "ENUM")
        b.o("NDR_CHECK(ndr_pull_enum_%s(ndr, NDR_SCALARS, &v));" % t.width)
        if self.enum_base(t) == "int32_t" and t.wctype == "uint32_t":
            # a negative value comes as its two's complement word
            b.o("*r = (%s)(int32_t)v;" % t.ctype())
        else:
            b.o("*r = (%s)v;" % t.ctype())
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))

    def bitmap_pull(self, t, stem):
        b = Body()
        b.local(t.wctype, "v")
        b.o("(void)ndr_flags;")
        save = self.flags_enter(b, t.flags, "pull", "BITMAP")
        b.o("NDR_CHECK(ndr_pull_%s(ndr, NDR_SCALARS, &v));" % stem)
        b.o("*r = v;")
        self.flags_leave(b, save)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))

    def struct_pull(self, t, env, cm, conf):
        align = t.align
        relbase = t.attrs.has("relative_base")
        b = Body()
        save = self.flags_enter(b, t.flags, "pull", "STRUCT")
        self.conformance_enter(b, t)
        b.o("NDR_PULL_CHECK_FLAGS(ndr, ndr_flags);")
        if not t.members:
            b.o("(void)r;")
        chain = self.chain_member(t, cm, conf)
        if chain is not None:
            b.local("HPOOL_CTX *", "_chain_mem", "NULL")
            b.local("void *", "_chain_owner", "NULL")
            b.block("for (;;)")
        b.block("if (ndr_flags & NDR_SCALARS)")
        if conf is not None:
            b.block("if (!_conformance_done)")
            b.o("NDR_CHECK(ndr_pull_array_size(ndr, &%s));" % conf[0])
            b.end()
        b.o("NDR_CHECK(korvi::ndr::gen::pull_align(ndr, %d));" % align)
        if relbase:
            b.o("NDR_CHECK(ndr_pull_setup_relative_base_offset1(ndr, r, ndr->offset));")
        # size and length checks run once the phase has pulled every
        # member, in member order
        self.deferred = []
        for m in t.members:
            self.member(b, "pull", m, "r->" + m.name, env, True, False, hoisted=(m is cm))
        b.o("NDR_CHECK(korvi::ndr::gen::pull_trailer_align(ndr, %d));" % align)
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
                if m.has_buffers() and m is not chain:
                    self.member(b, "pull", m, "r->" + m.name, env, False, True)
            checks, self.deferred = self.deferred, None
            if relbase:
                b.o("ndr_pull_restore_relative_base_offset(ndr, _save_relative_base_offset);")
            self.emit_deferred(b, checks)
        b.end()
        if chain is not None:
            self.chain_step(b, chain, "pull")
            b.end()
            b.block("if (_chain_mem != NULL)")
            b.o("NDR_PULL_SET_MEM_CTX(ndr, _chain_mem);")
            b.end()
        self.flags_leave(b, save)
        if t.attrs.has("pipe_chunk"):
            b.o("NDR_CHECK(ndr_check_pipe_chunk_trailer(ndr, NDR_SCALARS, r->%s));" % t.members[0].name)
        b.o("return NDR_ERR_SUCCESS;")
        self.function(self.proto_of(t, "pull"), b, hooked=t.attrs.has("nopull"))

    def range_check(self, b, m, expr, side="pull"):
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
        b.o('return ndr_%s_error(ndr, NDR_ERR_RANGE, "value out of range");' % side)
        b.end()

    def enter_array_mem(self, b, var, top_alloc):
        """Pointees of an array hang below it, unless the array is the
        caller's storage (a top-level [ref] array pulled without
        NDR_FLAG_REF_ALLOC): then they stay under the current context."""
        if top_alloc:
            b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
            return
        b.block("if (ndr->flags & NDR_FLAG_REF_ALLOC)")
        b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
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
                string_target = m.levels[i + 1].kind == "array" and \
                    (m.levels[i + 1].string or m.levels[i + 1].counted_text) and \
                    k in ("unique", "full", "ref")
                text = m.relative_text(i)
                if k != "ignore":
                    b.block("if (%s)" % ptr)
                    if string_target or (text and m.levels[i + 1].type.stem == "string"):
                        b.o("%s = korvi::ndr::gen::pending_string;" % var)
                    elif text:
                        b.o("%s = const_cast<const char **>(korvi::ndr::gen::pending_string_list);" % var)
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
                        b.o("NDR_CHECK(ndr_pull_relative_ptr1(ndr, %s, %s));" % ("&" + var if text else var, ptr))
                    b.end("} else {")
                    b.depth += 1
                    b.o("%s = NULL;" % var)
                    b.end()
            if buffers and k != "ignore":
                inner = self.next_var(m, i, var)
                if k == "top_ref":
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                    return
                if m.levels[i + 1].kind == "array" and \
                        (m.levels[i + 1].string or m.levels[i + 1].counted_text) and \
                        k in ("unique", "full", "ref"):
                    # the text is the target itself: it goes under the
                    # current context, no placeholder to hang it below
                    b.block("if (%s)" % var)
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                    b.end()
                    return
                # a relative text is pulled under the current context too
                text = m.relative_text(i)
                memsave = None if text else b.local("HPOOL_CTX *", "_mem_save_%s" % tag)
                b.block("if (%s)" % var)
                shared = self.full_shared(m, i)
                if shared:
                    first = b.local("bool", "_full_first_%s" % tag)
                    b.o("NDR_CHECK(korvi::ndr::gen::full_ptr_claim(ndr, %s, &%s));" % (var, first))
                    b.block("if (%s)" % first)
                if k in ("relative", "relative_short"):
                    rs = b.local("uint32_t", "_relative_save_offset_%s" % m.name)
                    b.o("%s = ndr->offset;" % rs)
                    b.o("NDR_CHECK(ndr_pull_relative_ptr2(ndr, %s));" % ("&" + var if text else var))
                if memsave:
                    b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % var)
                if m.subcontext is not None and i == self.sub_level(m):
                    self.subcontext(b, "pull", m, inner, env, i + 1)
                else:
                    self.pull_level(b, m, i + 1, inner, env, True, True)
                if memsave:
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
            if lv.string and lv.fixed:
                # the length is checked against N once the phase is read
                if scalars:
                    offset = b.local("uint32_t", "offset_%s" % tag)
                    length = b.local("uint32_t", "length_%s" % tag)
                    b.o("NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &%s));" % offset)
                    b.block("if (%s != 0)" % offset)
                    b.o('return ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "non-zero array offset %%u\\n", %s);' % offset)
                    b.end()
                    b.o("NDR_CHECK(ndr_pull_uint3264(ndr, NDR_SCALARS, &%s));" % length)
                    self.length_check(b, lv.fixed, length)
                    b.o("NDR_CHECK(ndr_check_string_terminator(ndr, %s, %d));" % (length, lv.elem_size))
                    b.o("NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, length, lv.elem_size, lv.charset))
                    checks = ["if (%s != %s) {" % (length, lv.fixed),
                              '\treturn ndr_pull_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array length - got %%u expected %%u\\n", %s, (uint32_t)%s);' % (length, lv.fixed),
                              "}"]
                    if self.deferred is not None and "cntr_" not in var:
                        self.deferred.append((var, checks))
                    else:
                        for c in checks:
                            b.o(c)
                return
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
                    if lv.size_is and i == 0:
                        checks = [self.count_check("size", var, self.array_count(m, i, env, raw=True))]
                        if self.deferred is not None:
                            self.deferred.append((var, checks))
                        else:
                            for c in checks:
                                b.o(c)
                return
            if lv.counted_text:
                # no terminator check: the counts say how many units travel
                # (without a length, all size of them, zeros included)
                if scalars:
                    size = b.local("uint32_t", "size_%s" % tag)
                    if not hoisted:
                        b.o("NDR_CHECK(ndr_pull_array_size(ndr, &%s));" % var)
                    if lv.varying:
                        length = b.local("uint32_t", "length_%s" % tag)
                        b.o("NDR_CHECK(ndr_pull_array_length(ndr, &%s));" % var)
                    b.o("%s = ndr_get_array_size(ndr, &%s);" % (size, var))
                    if lv.varying:
                        b.o("%s = ndr_get_array_length(ndr, &%s);" % (length, var))
                    self.range_check(b, m, size)
                    if lv.varying:
                        self.range_check(b, m, length)
                        self.length_check(b, size, length)
                        if m.is_param:
                            # a call's text ends in its terminator
                            b.o("NDR_CHECK(ndr_check_string_terminator(ndr, %s, %d));" % (length, lv.elem_size))
                    b.o("NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, length if lv.varying else size, lv.elem_size, lv.charset))
                    checks = self.null_size_check(m, lv.size_is, env, "size_is")
                    checks.append(self.count_check("size", var, self.array_count(m, i, env, raw=True)))
                    if lv.varying:
                        checks += self.null_size_check(m, lv.length_is, env, "length_is")
                        checks.append(self.count_check("length", var, self.array_length(m, i, env, raw=True)))
                    if i > 0:
                        checks.append("korvi::ndr::gen::drop_array_tokens(ndr, &%s);" % var)
                    if self.deferred is not None and "cntr_" not in var:
                        self.deferred.append((var, checks))
                    else:
                        for c in checks:
                            b.o(c)
                return
            if lv.fixed and lv.charset:
                if scalars:
                    b.o("NDR_CHECK(ndr_pull_charset_to_null(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, lv.fixed, lv.elem_size, lv.charset))
                return
            if lv.inline_count and lv.charset:
                # exactly count units, zeros included: the count is the text's own
                if scalars:
                    b.o("NDR_CHECK(ndr_pull_charset(ndr, NDR_SCALARS, &%s, %s, %d, %s));" % (var, self.array_count(m, i, env), lv.elem_size, lv.charset))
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
                        b.o(alloc_line(var, size, length if self.is_byte_elem(m, i) else None))
                    else:
                        self.bounded_store(b, m, i, var, env, size, length, elem_min)
                    b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                    self.enter_array_mem(b, var, top_alloc)
                if self.is_byte_elem(m, i):
                    b.o("NDR_CHECK(korvi::ndr::gen::pull_array_uint8(ndr, NDR_SCALARS, %s, %s));" % (var, length))
                else:
                    b.block("for (%s = 0; %s < %s; %s++)" % (cntr, cntr, length, cntr))
                    self.pull_level(b, m, i + 1, elem_var, env, True, False)
                    b.end()
                if not lv.fixed:
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
            if buffers and self.level_has_buffers(m, i + 1):
                if not lv.fixed:
                    b.o("%s = NDR_PULL_GET_MEM_CTX(ndr);" % memsave)
                    self.enter_array_mem(b, var, top_alloc)
                b.block("for (%s = 0; %s < %s; %s++)" % (cntr, cntr, length, cntr))
                self.pull_level(b, m, i + 1, elem_var, env, False, True)
                b.end()
                if not lv.fixed:
                    b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
            if scalars or (buffers and i > 0):
                checks = []
                if lv.conformant and lv.size_is:
                    checks += self.null_size_check(m, lv.size_is, env, "size_is")
                    checks.append(self.count_check("size", var, self.array_count(m, i, env, raw=True)))
                if lv.varying and lv.length_is:
                    checks += self.null_size_check(m, lv.length_is, env, "length_is")
                    checks.append(self.count_check("length", var, self.array_length(m, i, env, raw=True)))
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
        if not m.has_array_level():
            # on an array, range() bounds the count (checked at the array's
            # level), not what the elements hold
            self.range_check(b, m, var)

    @staticmethod
    def count_check(what, var, count):
        """The check of a pulled array's size or length against the count
        its record holds, compared by value: a signed or wider count that
        no 32-bit size equals (an int32 count of -1) is a bad size, not the
        size of its low bits."""
        if const_int(count) is not None:
            return "NDR_CHECK(ndr_check_array_%s(ndr, &%s, %s));" % (what, var, count)
        return "NDR_CHECK(korvi::ndr::gen::check_array_%s(ndr, &%s, %s));" % (what, var, count)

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
        b.o(alloc_line(var, size, length if self.is_byte_elem(m, i) else None))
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
            b.o(self.count_check("size", var, self.array_count(m, i, env, raw=True)))
        b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*%s), %d);" % (length, var, elem_min))
        b.end()

    @staticmethod
    def names_in(expr):
        if not expr:
            return set()
        return {t.text for t in tokenize(expr)[:-1] if t.kind == "ident"}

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
