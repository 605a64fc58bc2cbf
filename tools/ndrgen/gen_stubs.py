"""Client stubs: for every call of an interface with a UUID and without
[nostub] (on the interface or the call), eight functions over the binding
handle (<korvi/dcerpc_binding_handle.h>):

  dcerpc_<C>_r_send / _r_recv / _r     the call record form
  dcerpc_<C>_send / _recv / dcerpc_<C> the argument form

plus the two private completions (_r_done, _done). The argument form
keeps the caller's record (orig) apart from the one the reply is pulled
into (tmp) and copies the out values back in declaration order, the
result last: [ref] outs by value, unique outs only when both pointers are
set, arrays only up to the bound the caller passed in (a reply count
above it is NT_STATUS_INVALID_NETWORK_RESPONSE). An out-only string held
in the record and sized by an in parameter is the caller's buffer of that
many bytes: the reply's string with its terminator is copied into it, and
one longer than the bound is NT_STATUS_INVALID_NETWORK_RESPONSE. The transport status and
the call's result stay apart: the result is written only when the call
itself succeeded. A call that fails before its reply is decoded leaves
the caller's variables as they were; when the decoding of an asynchronous
call fails part-way, the values its [ref] outs held before the call are
put back, so none points into the freed reply. A NULL memory context
given to a receive function takes nothing: the reply's memory goes with
the request."""

import re

from gen_common import Body, Env


def has_stubs(iface, call=None):
    if not iface.uuid or iface.attrs.has("nostub"):
        return False
    return call is None or not call.attrs.has("nostub")


def has_argument_stubs(iface, call):
    """[record_stubs] on a call: only the record form, for calls whose outs
    lie in the record and have no argument to come back through."""
    return has_stubs(iface, call) and not call.attrs.has("record_stubs")


class StubGen:
    """Emitter methods for client stubs; mixed into Gen."""

    def stub_args(self, c):
        """The declarations of the argument form's parameters, in order."""
        args = []
        for p in c.params:
            d = self.decl(p, "_" + p.name)
            if self.out_string_buffer(c, p) is not None:
                d = d.replace("const char *", "char *", 1)
            args.append(d)
        return args

    def out_string_buffer(self, c, p):
        """The bound of an out-only string held in the record and sized by
        in parameters (the caller's buffer of that many bytes), else None."""
        lv = p.levels[0]
        if lv.kind == "ptr" and lv.ptr_kind == "top_ref" and len(p.levels) > 1 and p.levels[1].counted_text:
            # a counted text behind the call's [ref] pointer is held the same way
            lv = p.levels[1]
        if "in" in p.direction or lv.kind != "array" or not (lv.string or lv.counted_text) or lv.fixed or \
                not lv.size_is:
            return None
        ins = set(q.name for q in c.ins())
        if not all(n in ins for n in self.expr_names(lv.size_is)):
            return None
        return lv.size_is

    def stub_protos(self, iface, c):
        n = c.name
        args = self.stub_args(c)
        res = ["%s *result" % c.result.ctype()] if c.result else []
        hp = "struct dcerpc_binding_handle *h"
        return [
            "struct kloop_req *dcerpc_%s_r_send(HPOOL_CTX *mem_ctx, struct kloop_context *ev, %s, struct %s *r)" % (n, hp, n),
            "NTSTATUS dcerpc_%s_r_recv(struct kloop_req *req, HPOOL_CTX *mem_ctx)" % n,
            "NTSTATUS dcerpc_%s_r(%s, HPOOL_CTX *mem_ctx, struct %s *r)" % (n, hp, n),
            "struct kloop_req *dcerpc_%s_send(%s)" % (n, ", ".join(["HPOOL_CTX *mem_ctx", "struct kloop_context *ev", hp] + args)),
            "NTSTATUS dcerpc_%s_recv(%s)" % (n, ", ".join(["struct kloop_req *req", "HPOOL_CTX *mem_ctx"] + res)),
            "NTSTATUS dcerpc_%s(%s)" % (n, ", ".join([hp, "HPOOL_CTX *mem_ctx"] + args + res)),
        ]

    def stubs_header(self, iface, call):
        if not has_stubs(iface, call):
            return
        protos = self.stub_protos(iface, call)
        for p in protos if has_argument_stubs(iface, call) else protos[:3]:
            self.export_decl(p)
        self.hdr.append("")

    def stub_copy_back(self, b, c, orig_out, tmp_out, bound_env, count_env, fail):
        """Copies the out values of tmp to orig in declaration order."""
        for p in c.outs():
            o = orig_out(p)
            t = tmp_out(p)
            lv = p.levels[0]
            nxt = p.levels[1] if len(p.levels) > 1 else None
            bound = self.out_string_buffer(c, p)
            if bound is not None:
                # the length as the caller's buffer holds it: in bytes of
                # the unix charset with the terminator
                b.block("if (%s != NULL)" % t)
                b.o("size_t len_%s = strlen(%s) + 1;" % (p.name, t))
                b.block("if (len_%s > (size_t)(%s))" % (p.name, bound_env.translate(bound)))
                for line in fail:
                    b.o(line)
                b.end()
                b.block("if (%s != %s)" % (o, t))
                b.o("memcpy(const_cast<char *>(%s), %s, len_%s);" % (o, t, p.name))
                b.end()
                b.end()
                continue
            if lv.kind != "ptr":
                continue
            if nxt is not None and nxt.kind == "array" and not nxt.fixed and not nxt.string:
                count = nxt.length_is or nxt.size_is or nxt.inline_count
                bound = nxt.size_is or nxt.inline_count
                ins = set(q.name for q in c.ins())
                in_bound = bound is not None and all(
                    n not in bound_env.names or n in ins for n in self.expr_names(bound))
                cnt = self.sized_by(p, count, count_env)
                if in_bound:
                    b.block("if (%s > %s)" % (cnt, self.sized_by(p, bound, bound_env)))
                    for line in fail:
                        b.o(line)
                    b.end()
                b.block("if (%s != %s && %s != NULL)" % (o, t, t))
                b.o("memcpy(%s, %s, %s * sizeof(*%s));" % (o, t, cnt, o))
                b.end()
                continue
            if lv.ptr_kind in ("top_ref", "ref"):
                b.block("if (%s != %s)" % (o, t))
            else:
                b.block("if (%s != NULL && %s != NULL)" % (o, t))
            b.o("*%s = *%s;" % (o, t))
            b.end()

    def required_outs(self, c):
        """Out-only [ref] parameters and caller string buffers: the
        copy-back writes through them."""
        return [p for p in c.params if "in" not in p.direction and (p.levels[0].kind == "ptr"
                and p.levels[0].ptr_kind in ("top_ref", "ref") or self.out_string_buffer(c, p) is not None)]

    @staticmethod
    def typed_state(b, struct):
        """A receive function's state, by its type: a request of another
        call (or none) is refused, never read with the wrong layout."""
        b.o("struct %s *state = req != NULL ? hpool_get_type(_kloop_req_data(req), struct %s) : NULL;" % (struct, struct))
        b.block("if (state == NULL)")
        b.o("return NT_STATUS_INVALID_PARAMETER;")
        b.end()

    def kept_outs(self, c):
        """The out parameters whose target the decoding writes in the
        caller's storage (a [ref] pointer to a value, not to an array): the
        argument form keeps their value from before the call and puts it
        back when the call fails, so that nothing the caller holds points
        into reply memory freed with the request."""
        kept = []
        for p in c.outs():
            lv = p.levels[0]
            nxt = p.levels[1] if len(p.levels) > 1 else None
            if lv.kind != "ptr" or lv.ptr_kind not in ("top_ref", "ref"):
                continue
            if nxt is not None and nxt.kind == "array":
                continue
            kept.append(p)
        return kept

    def kept_type(self, c, p):
        return "std::remove_pointer_t<decltype(((struct %s *)nullptr)->out.%s)>" % (c.name, p.name)

    def expr_names(self, expr):
        return re.findall(r'[A-Za-z_][A-Za-z0-9_]*', expr)

    def stub_routines(self, iface, c):
        if not has_stubs(iface, c):
            return
        n = c.name
        table = "&ndr_table_%s" % iface.name
        opnum = "NDR_%s" % n.upper()
        outs = c.outs()
        protos = self.stub_protos(iface, c)
        s = self.src

        # the record form
        s.append("struct dcerpc_%s_r_state {" % n)
        s.append("\tHPOOL_CTX *out_mem_ctx;")
        s.append("};")
        s.append("")
        s.append("static void dcerpc_%s_r_done(struct kloop_req *subreq) noexcept;" % n)
        s.append("")
        b = Body()
        b.o("struct dcerpc_%s_r_state *state;" % n)
        b.o("struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_%s_r_state);" % n)
        b.block("if (req == NULL)")
        b.o("return NULL;")
        b.end()
        if outs:
            b.o("state->out_mem_ctx = hpool_new(state);")
            b.block("if (kloop_req_nomem(state->out_mem_ctx, req))")
            b.o("return kloop_req_post(req, ev);")
            b.end()
            mem = "state->out_mem_ctx"
        else:
            mem = "state"
        b.o("struct kloop_req *subreq = dcerpc_binding_handle_call_send(state, ev, h, NULL, %s, %s, %s, r);" % (table, opnum, mem))
        b.block("if (kloop_req_nomem(subreq, req))")
        b.o("return kloop_req_post(req, ev);")
        b.end()
        b.o("kloop_req_set_callback(subreq, dcerpc_%s_r_done, req);" % n)
        b.o("return req;")
        self.function(protos[0], b)

        b = Body()
        b.o("struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);")
        b.o("NTSTATUS status = dcerpc_binding_handle_call_recv(subreq);")
        b.o("hpool_free(subreq);")
        b.block("if (kloop_req_nterror(req, status))")
        b.o("return;")
        b.end()
        b.o("kloop_req_done(req);")
        self.function("void dcerpc_%s_r_done(struct kloop_req *subreq)" % n, b, static=True)

        b = Body()
        self.typed_state(b, "dcerpc_%s_r_state" % n)
        b.o("NTSTATUS status;")
        b.block("if (kloop_req_is_nterror(req, &status))")
        b.o("kloop_req_received(req);")
        b.o("return status;")
        b.end()
        # a NULL context would move the reply to the top level, where
        # nothing frees it: it stays under the state, freed as received
        b.block("if (state->out_mem_ctx != NULL && mem_ctx != NULL)")
        b.o("hpool_steal(mem_ctx, state->out_mem_ctx);")
        b.end()
        if not outs:
            b.o("(void)mem_ctx;")
        b.o("kloop_req_received(req);")
        b.o("return NT_STATUS_OK;")
        self.function(protos[1], b)

        b = Body()
        b.o("return dcerpc_binding_handle_call(h, NULL, %s, %s, mem_ctx, r);" % (table, opnum))
        self.function(protos[2], b)

        # the argument form
        if not has_argument_stubs(iface, c):
            return
        s.append("struct dcerpc_%s_state {" % n)
        s.append("\tstruct %s orig;" % n)
        s.append("\tstruct %s tmp;" % n)
        s.append("\tHPOOL_CTX *out_mem_ctx;")
        for p in self.kept_outs(c):
            s.append("\t%s kept_%s;" % (self.kept_type(c, p), p.name))
        s.append("};")
        s.append("")
        s.append("static void dcerpc_%s_done(struct kloop_req *subreq) noexcept;" % n)
        s.append("")

        kept = self.kept_outs(c)

        def fill(b, rec):
            for p in c.params:
                if "in" in p.direction:
                    b.o("%s.in.%s = _%s;" % (rec, p.name, p.name))
                if "out" in p.direction:
                    b.o("%s.out.%s = _%s;" % (rec, p.name, p.name))
            if c.result:
                b.o("memset(&%s.out.result, 0, sizeof(%s.out.result));" % (rec, rec))

        b = Body()
        b.o("struct dcerpc_%s_state *state;" % n)
        b.o("struct kloop_req *req = kloop_req_create(mem_ctx, &state, struct dcerpc_%s_state);" % n)
        b.block("if (req == NULL)")
        b.o("return NULL;")
        b.end()
        for p in self.required_outs(c):
            b.block("if (_%s == NULL)" % p.name)
            b.o("kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);")
            b.o("return kloop_req_post(req, ev);")
            b.end()
        fill(b, "state->orig")
        for p in kept:
            b.block("if (_%s != NULL)" % p.name)
            b.o("state->kept_%s = *_%s;" % (p.name, p.name))
            b.end()
        if outs:
            b.o('state->out_mem_ctx = hpool_named_const(state, 0, "dcerpc_%s_out_memory");' % n)
            b.block("if (kloop_req_nomem(state->out_mem_ctx, req))")
            b.o("return kloop_req_post(req, ev);")
            b.end()
        b.o("state->tmp = state->orig;")
        b.o("struct kloop_req *subreq = dcerpc_%s_r_send(state, ev, h, &state->tmp);" % n)
        b.block("if (kloop_req_nomem(subreq, req))")
        b.o("return kloop_req_post(req, ev);")
        b.end()
        b.o("kloop_req_set_callback(subreq, dcerpc_%s_done, req);" % n)
        b.o("return req;")
        self.function(protos[3], b)

        def rec_env(rec):
            names = {}
            for p in c.params:
                names[p.name] = ("%s.in." if "in" in p.direction else "%s.out.") % rec + p.name
            return Env(names)

        b = Body()
        b.o("struct kloop_req *req = kloop_req_callback_data(subreq, struct kloop_req);")
        b.o("struct dcerpc_%s_state *state = kloop_req_data(req, struct dcerpc_%s_state);" % (n, n))
        b.o("HPOOL_CTX *mem_ctx = state->out_mem_ctx != NULL ? state->out_mem_ctx : (HPOOL_CTX *)state;")
        b.o("NTSTATUS status = dcerpc_%s_r_recv(subreq, mem_ctx);" % n)
        b.o("hpool_free(subreq);")
        if kept:
            b.block("if (!NT_STATUS_IS_OK(status))")
            for p in kept:
                b.block("if (state->orig.out.%s != NULL)" % p.name)
                b.o("*state->orig.out.%s = state->kept_%s;" % (p.name, p.name))
                b.end()
            b.o("kloop_req_nterror(req, status);")
            b.o("return;")
            b.end()
        else:
            b.block("if (kloop_req_nterror(req, status))")
            b.o("return;")
            b.end()
        self.stub_copy_back(b, c, lambda p: "state->orig.out." + p.name, lambda p: "state->tmp.out." + p.name,
                            rec_env("state->orig"), rec_env("state->tmp"),
                            ["kloop_req_nterror(req, NT_STATUS_INVALID_NETWORK_RESPONSE);", "return;"])
        if c.result:
            b.o("state->orig.out.result = state->tmp.out.result;")
        b.o("memset(&state->tmp, 0, sizeof(state->tmp));")
        b.o("kloop_req_done(req);")
        self.function("void dcerpc_%s_done(struct kloop_req *subreq)" % n, b, static=True)

        b = Body()
        self.typed_state(b, "dcerpc_%s_state" % n)
        b.o("NTSTATUS status;")
        b.block("if (kloop_req_is_nterror(req, &status))")
        b.o("kloop_req_received(req);")
        b.o("return status;")
        b.end()
        # a NULL context would move the reply to the top level, where
        # nothing frees it: it stays under the state, freed as received
        b.block("if (state->out_mem_ctx != NULL && mem_ctx != NULL)")
        b.o("hpool_steal(mem_ctx, state->out_mem_ctx);")
        b.end()
        if not outs:
            b.o("(void)mem_ctx;")
        if c.result:
            b.o("*result = state->orig.out.result;")
        b.o("kloop_req_received(req);")
        b.o("return NT_STATUS_OK;")
        self.function(protos[4], b)

        b = Body()
        for p in self.required_outs(c):
            b.block("if (_%s == NULL)" % p.name)
            b.o("return NT_STATUS_INVALID_PARAMETER;")
            b.end()
        b.o("struct %s r;" % n)
        b.o("memset(&r, 0, sizeof(r));")
        fill(b, "r")
        b.o("NTSTATUS status = dcerpc_%s_r(h, mem_ctx, &r);" % n)
        b.block("if (!NT_STATUS_IS_OK(status))")
        b.o("return status;")
        b.end()
        self.stub_copy_back(b, c, lambda p: "_" + p.name, lambda p: "r.out." + p.name,
                            rec_env("r"), rec_env("r"), ["return NT_STATUS_INVALID_NETWORK_RESPONSE;"])
        if c.result:
            b.o("*result = r.out.result;")
        b.o("return NT_STATUS_OK;")
        self.function(protos[5], b)
