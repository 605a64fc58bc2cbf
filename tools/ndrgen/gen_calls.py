"""Call emission: the push, pull and print routines of each call record
(the in and out halves, [ref] parameters, out storage made by the
in-pull) and the interface tables."""

from gen_common import Body, Env, alloc_line, c_string


class CallGen:
    """Emitter methods for calls and interface tables; mixed into Gen."""

    def call_env(self, c, half):
        names = {}
        for p in c.params:
            if half == "in":
                if "in" in p.direction:
                    names[p.name] = "r->in." + p.name
            else:
                # the out half's sizes are the values the reply carries
                names[p.name] = ("r->out." if "out" in p.direction else "r->in.") + p.name
        return Env(names)

    def call_routines(self, iface, c):
        # push
        b = Body()
        b.o("NDR_PUSH_CHECK_FN_FLAGS(ndr, flags);")
        if not c.params and not c.result:
            b.o("(void)r;")
        for half in ("in", "out"):
            # a pipe's chunks travel through the row's pipe descriptor
            params = [p for p in (c.ins() if half == "in" else c.outs()) if not p.attrs.has("pipe")]
            env = self.call_env(c, half)
            b.block("if (flags & NDR_%s)" % half.upper())
            for p in params:
                # an in-line string is the text itself: as for a [ref]
                # pointer, there is nothing to write for NULL, unless the
                # interface sends a NULL one as the empty array (three zero
                # counts, which a pull takes for an empty text)
                inline_string = p.levels[0].kind == "array" and p.levels[0].string and \
                    not iface.attrs.has("null_strings_empty")
                # a counted text has nothing to convert into its units
                text = p.levels[0].kind == "array" and p.levels[0].counted_text
                top_ref = p.levels[0].kind == "ptr" and p.levels[0].ptr_kind == "top_ref"
                if top_ref and p.levels[1].kind == "array" and p.levels[1].counted_text and \
                        not p.levels[1].varying:
                    # one of no units needs no text
                    b.block("if (r->%s.%s == NULL && %s != 0)" % (half, p.name, self.array_count(p, 1, env)))
                    b.o('return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");')
                    b.end()
                elif top_ref or inline_string or text:
                    b.block("if (r->%s.%s == NULL)" % (half, p.name))
                    b.o('return ndr_push_error(ndr, NDR_ERR_INVALID_POINTER, "NULL [ref] pointer");')
                    b.end()
            for p in params:
                # a length above the size would send more than the buffer
                # holds and a reply our own pull refuses: stop before writing
                k = 1 if p.levels[0].kind == "ptr" and p.levels[0].ptr_kind == "top_ref" else 0
                lv = p.levels[k] if k < len(p.levels) else None
                if lv is not None and lv.kind == "array" and not lv.string and lv.size_is and lv.length_is:
                    size, length = self.array_count(p, k, env), self.array_length(p, k, env)
                    b.block("if (%s > %s)" % (length, size))
                    b.o('return ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE, "Bad array size %%u should exceed array length %%u", %s, %s);' % (size, length))
                    b.end()
            for p in params:
                self.member(b, "push", p, "r->%s.%s" % (half, p.name), env, True, True)
            if half == "out" and c.result:
                b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, r->out.result));" % self.fn("push", c.result))
            b.end()
        b.o("return NDR_ERR_SUCCESS;")
        self.function(dict(self.call_protos(c))["push"], b,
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
        ins = [p for p in c.ins() if not p.attrs.has("pipe")]
        for k, p in enumerate(ins):
            self.unpulled = {q.name for q in ins[k:]}
            self.pull_param(b, p, "in", env_in)
        self.unpulled = set()
        in_checks, self.deferred = self.deferred, None
        # a request that fails its checks makes no reply storage; the
        # storage a valid one sizes is paid from the pull's budget
        self.emit_deferred(b, in_checks)
        out_only = {q.name for q in c.outs() if "in" not in q.direction}
        room = None
        for p in c.outs():
            lv = p.levels[0]
            if lv.kind != "ptr" or lv.ptr_kind != "top_ref" or p.attrs.has("pipe"):
                continue
            nxt = p.levels[1]
            if nxt.kind == "array" and nxt.counted_text:
                # a text: the out-pull stores a new one, nothing to make here
                if "in" in p.direction:
                    b.o("r->out.%s = r->in.%s;" % (p.name, p.name))
            elif nxt.kind == "array" and not nxt.string:
                if self.names_in(nxt.size_is) & out_only:
                    # sized by what the reply brings: nothing to size it by
                    # yet (and the member may not even be allocated)
                    cnt = "0"
                else:
                    # the in-pull sizes out storage by what the request says
                    cnt = self.array_count(p, 1, env_in)
                b.o("NDR_PULL_ARRAY_CHECK(ndr, %s, sizeof(*r->out.%s), 0);" % (cnt, p.name))
                if cnt != "0":
                    # room for the reply, bounded by what a reply carries
                    if room is None:
                        room = b.local("uint64_t", "_reply_room", "NDR_PULL_REPLY_ROOM")
                    b.o("NDR_CHECK(korvi::ndr::gen::pull_reply_room(ndr, &%s, %s, sizeof(*r->out.%s), %d));"
                        % (room, cnt, p.name, self.elem_min_wire(p, 1)))
                b.o("NDR_PULL_ALLOC_N(ndr, r->out.%s, %s);" % (p.name, cnt))
                if "in" in p.direction:
                    b.block("if (r->in.%s != NULL)" % p.name)
                    b.o("memcpy(r->out.%s, r->in.%s, (size_t)(%s) * sizeof(*r->in.%s));" % (p.name, p.name, cnt, p.name))
                    b.end()
            else:
                b.o("NDR_PULL_ALLOC(ndr, r->out.%s);" % p.name)
                if "in" in p.direction:
                    b.o("*r->out.%s = *r->in.%s;" % (p.name, p.name))
        b.end()
        b.block("if (flags & NDR_OUT)")
        self.deferred = []
        outs = [p for p in c.outs() if not p.attrs.has("pipe")]
        for k, p in enumerate(outs):
            self.unpulled = {q.name for q in outs[k:]}
            self.pull_param(b, p, "out", env_out)
        self.unpulled = set()
        out_checks, self.deferred = self.deferred, None
        if c.result:
            b.o("NDR_CHECK(%s(ndr, NDR_SCALARS, &r->out.result));" % self.fn("pull", c.result))
        self.emit_deferred(b, out_checks)
        b.end()
        b.o("return NDR_ERR_SUCCESS;")
        self.function(dict(self.call_protos(c))["pull"], b,
                      hooked=c.attrs.has("nopull"))

        # print
        b = Body()
        self.print_head(b, c.name)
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
                if p.attrs.has("pipe"):
                    b.o('ndr_print_ptr(ndr, "%s", r->%s.%s);' % (p.name, half, p.name))
                    continue
                self.print_member(b, p, "r->%s.%s" % (half, p.name), env)
            if half == "out" and c.result:
                b.o("%s(ndr, \"result\", r->out.result);" % self.fn("print", c.result))
            b.o("ndr->depth--;")
            b.end()
        b.o("ndr->depth--;")
        self.function(dict(self.call_protos(c))["print"], b,
                      hooked=c.attrs.has("noprint"))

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
            sized = self.names_in(nxt.size_is) if nxt.kind == "array" else set()
            if nxt.kind == "array" and not nxt.string and half == "in" and sized and not (sized & self.unpulled):
                # sized by a member this request carried earlier: that
                # count came off the wire and bounds no storage the caller
                # holds, so the array is always allocated
                self.pull_level(b, p, 1, var, env, True, True)
            elif nxt.kind == "array" and not nxt.string:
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
                if p.subcontext is not None and not self.sub_on_target(p):
                    # the target in a sub-context of its own, as the push
                    # writes it
                    self.subcontext(b, "pull", p, self.next_var(p, 0, var), env, 1)
                else:
                    self.pull_level(b, p, 1, self.next_var(p, 0, var), env, True, True)
                b.block("if (ndr->flags & NDR_FLAG_REF_ALLOC)")
                b.o("NDR_PULL_SET_MEM_CTX(ndr, %s);" % memsave)
                b.end()
        elif p.subcontext is not None and not self.sub_on_target(p):
            # a parameter by value in a sub-context of its own, as the
            # push writes it
            self.subcontext(b, "pull", p, var, env)
        else:
            self.pull_level(b, p, 0, var, env, True, True)
        if p.attrs.has("relative_resume"):
            # the target's relative pointees were read where their offsets
            # point, after its fixed part: the next parameter follows them
            b.block("if (ndr->relative_highest_offset > ndr->offset)")
            b.o("ndr->offset = ndr->relative_highest_offset;")
            b.end()
        self.flags_leave(b, save)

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
        pipes = {}
        chunks = []
        for c in iface.calls:
            for half in ("in", "out"):
                ps = [p for p in c.params if p.attrs.has("pipe") and half in p.direction]
                if ps:
                    pipes[(c.name, half)] = ps
                    chunks += [p.data_type() for p in ps if p.data_type() not in chunks]
        for t in chunks:
            # typed thunks: the pipe descriptor holds the generic forms
            s.append("static enum ndr_err_code ndr_push_%s_pipe_(struct ndr_push *ndr, int ndr_flags, const void *r)" % t.name)
            s.append("{\n\treturn ndr_push_%s(ndr, ndr_flags, (const %s *)r);\n}\n" % (t.name, t.ctype()))
            s.append("static enum ndr_err_code ndr_pull_%s_pipe_(struct ndr_pull *ndr, int ndr_flags, void *r)" % t.name)
            s.append("{\n\treturn ndr_pull_%s(ndr, ndr_flags, (%s *)r);\n}\n" % (t.name, t.ctype()))
            s.append("static void ndr_print_%s_pipe_(struct ndr_print *ndr, const char *name, const void *r)" % t.name)
            s.append("{\n\t%s(ndr, name, (const %s *)r);\n}\n" % (self.print_fn(t), t.ctype()))
        for (cname, half), ps in pipes.items():
            s.append("static const struct ndr_interface_call_pipe %s_%s_pipes[] = {" % (cname, half))
            for p in ps:
                t = p.data_type()
                s.append("\t{ %s, %s, sizeof(%s), ndr_push_%s_pipe_, ndr_pull_%s_pipe_, ndr_print_%s_pipe_ }," %
                         (c_string("%s.%s" % (half, p.name)), c_string(t.name), t.ctype(), t.name, t.name, t.name))
            s.append("};")
            s.append("")

        def pipe_list(cname, half):
            ps = pipes.get((cname, half))
            return "{ %d, %s_%s_pipes }" % (len(ps), cname, half) if ps else "{ 0, NULL }"
        s.append("static const struct ndr_interface_call %s_calls[] = {" % n)
        for c in iface.calls:
            s.append("\t{ %s, sizeof(struct %s), ndr_push_%s_fn_, ndr_pull_%s_fn_, ndr_print_%s_fn_, %s, %s }," %
                     (c_string(c.name), c.name, c.name, c.name, c.name, pipe_list(c.name, "in"), pipe_list(c.name, "out")))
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
