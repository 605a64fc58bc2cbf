"""Unit tests of the generator's front end: the parser, the model's
alignment and level rules, and the errors it reports."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl import IdlError, parse_text  # noqa: E402
from model import Model, flags_expr  # noqa: E402
from gen_c import Gen  # noqa: E402
from gen_common import Env  # noqa: E402


def build(text):
    tree = parse_text(text)
    m = Model("<t>")
    for iface in tree.items:
        for it in iface.items:
            if not isinstance(it, tuple) and not hasattr(it, "params"):
                m.add_decl(it, True, "unique")
    return m


class ModelTest(unittest.TestCase):
    def test_alignment_rules(self):
        m = build("""interface t {
            typedef enum { A } e16;
            typedef struct { uint32 a; e16 e; } s1;
            typedef struct { uint16 a; uint3264 b; } s2;
            typedef struct { uint8 a; hyper h; } s3;
            typedef struct { uint32 n; [size_is(n)] uint16 arr[]; } s4;
            typedef struct { uint8 a; [unique] s1 *p; } s5;
        }""")
        self.assertEqual([m.types[n].align for n in ("s1", "s2", "s3", "s4", "s5")], [4, 5, 8, 4, 5])
        self.assertTrue(m.types["s5"].has_buffers())
        self.assertFalse(m.types["s4"].has_buffers())
        self.assertIs(m.types["s4"].conformant_member(), m.types["s4"].members[1])

    def test_errors(self):
        with self.assertRaises(IdlError):
            build("interface t { typedef struct { nosuch x; } s; }")
        with self.assertRaises(IdlError):
            build("interface t { typedef union { [case(1)] uint32 a; } u; typedef struct { u x; } s; }")
        with self.assertRaises(IdlError):
            parse_text("interface t { typedef struct { uint32 a } s; }")

    def test_expressions_and_flags(self):
        env = Env({"count": "r->count", "flags": "r->flags"})
        self.assertEqual(env.translate("count*2+ndr->flags"), "r->count*2+ndr->flags")
        self.assertEqual(env.translate("(flags & 0x7)"), "(r->flags&0x7)")
        self.assertEqual(flags_expr("STR_NULLTERM|ALIGN2"), "NDR_FLAG_STR_NULLTERM|NDR_FLAG_ALIGN2")
        self.assertEqual(flags_expr("NDR_FLAG_NOALIGN"), "NDR_FLAG_NOALIGN")

    def test_member_types(self):
        m = build("""interface t {
            typedef struct {
                [unique, string, charset(UTF16)] uint16 *s;
                [size_is(n)] uint32 *a;
                uint32 n;
                uint8 f[4];
                [ref] uint32 **pp;
            } s;
        }""")
        g = Gen(m, "t", [])
        decls = [g.decl(x) for x in m.types["s"].members]
        self.assertEqual(decls, ["const char *s", "uint32_t *a", "uint32_t n", "uint8_t f[4]", "uint32_t **pp"])

    def test_external_keeps_its_c_tag(self):
        # two wire forms of one C record: each marshalled by its own name
        m = build("""interface t {
            typedef [external, align(4), min_wire(8)] struct dom_sid dom_sid;
            typedef [external, align(5), min_wire(12)] struct dom_sid dom_sid2;
        }""")
        self.assertEqual(m.types["dom_sid"].ctype(), "struct dom_sid")
        self.assertEqual(m.types["dom_sid2"].ctype(), "struct dom_sid")
        self.assertEqual(m.types["dom_sid2"].align, 5)

    def test_pointer_chain_levels(self):
        m = build("""interface t {
            typedef struct { uint32 n; [size_is(n)] uint16 a[]; } inner;
            typedef struct { uint8 tag; inner in; } outer;
            typedef struct {
                uint32 n;
                [size_is(,n)] uint32 **pa;
                [size_is(1,n)] uint8 **one;
            } s;
        }""")
        kinds = [[(lv.kind, lv.size_is) for lv in x.levels] for x in m.types["s"].members[1:]]
        self.assertEqual(kinds, [
            [("ptr", None), ("ptr", None), ("array", "n"), ("data", None)],
            [("ptr", None), ("array", "1"), ("ptr", None), ("array", "n"), ("data", None)],
        ])
        g = Gen(m, "t", [])
        self.assertEqual([g.decl(x) for x in m.types["s"].members[1:]], ["uint32_t **pa", "uint8_t **one"])
        # the inner record's size moves out to the outer record
        outer = m.types["outer"]
        self.assertEqual([x.name for x in outer.conformant_chain()], ["in", "a"])
        self.assertEqual(outer.align, 4)
        with self.assertRaises(IdlError):
            build("interface t { typedef struct { uint32 n; [size_is(1,n)] uint8 *p; } s; }")


class UniqueNamesTest(unittest.TestCase):
    """The IDL files of one directory form one library: a type, call or
    interface defined in two of them is refused."""

    def generate(self, files, target):
        import tempfile
        import ndrgen
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as fh:
                    fh.write(text)
            return ndrgen.generate(os.path.join(d, target), [d])

    A = 'interface a { typedef struct { uint32 x; } Next; }'
    CLASHES = ('interface b { WERROR Next(); }',
               'interface b { typedef struct { uint16 y; } Next; }',
               'interface a { WERROR other(); }')
    # an external type is declared by every user; a name merely used (a
    # member, a comment) defines nothing
    NO_CLASH = {
        "a.idl": 'interface a { typedef [external, align(4), min_wire(4)] struct x x; typedef struct { x v; } f; }',
        "b.idl": 'interface b { typedef [external, align(4), min_wire(4)] struct x x; /* f */ typedef struct { x w; } g; }',
    }

    def check_across(self, files):
        # the build's form: one pass over the whole directory
        import tempfile
        import ndrgen
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as fh:
                    fh.write(text)
            ndrgen.check_names_across([os.path.join(d, n) for n in files])

    def test_clash_with_another_file_fails(self):
        for b in self.CLASHES:
            for run in (lambda f: self.generate(f, "b.idl"), self.check_across):
                with self.subTest(b=b, run=run), self.assertRaises(IdlError) as e:
                    run({"a.idl": self.A, "b.idl": b})
                self.assertIn("a.idl", str(e.exception))

    def test_shared_external_and_mere_use_pass(self):
        self.generate(self.NO_CLASH, "b.idl")
        self.check_across(self.NO_CLASH)


class BuildInputsTest(unittest.TestCase):
    """What the build learns from a run: the files it read (its depfile),
    and outputs left untouched when their bytes stay the same."""

    def test_depfile_and_untouched_outputs(self):
        import tempfile
        import ndrgen
        with tempfile.TemporaryDirectory() as d:
            def put(name, text):
                with open(os.path.join(d, name), "w") as fh:
                    fh.write(text)
            put("m.idl", "interface m { typedef [public] struct { uint32 x; } mrec; }")
            put("other.idl", "interface other { typedef [public] struct { uint32 y; } orec; }")
            put("b.idl", 'import "m.idl"; interface b { typedef [public] struct { mrec v; } brec; }')
            outs = {k: os.path.join(d, "out", "b" + k) for k in (".h", ".cpp", "_int.h", ".exports")}
            dep = os.path.join(d, "out", "b.d")
            argv = ["-I", d, "--header", outs[".h"], "--source", outs[".cpp"], "--internal", outs["_int.h"],
                    "--exports", outs[".exports"], "--depfile", dep, "--no-name-check", os.path.join(d, "b.idl")]
            self.assertEqual(ndrgen.main(argv), 0)
            with open(dep) as fh:
                target, _, rest = fh.read().partition(": ")
            self.assertEqual(target, outs[".h"])
            read = [os.path.basename(p) for p in rest.replace("\\\n", " ").split()]
            self.assertEqual(read[:2], ["b.idl", "m.idl"])
            self.assertNotIn("other.idl", read)
            self.assertTrue({"ndrgen.py", "idl.py", "model.py", "gen_c.py"} <= set(read))

            for p in outs.values():
                os.utime(p, ns=(10**9, 10**9))
            self.assertEqual(ndrgen.main(argv), 0)
            self.assertEqual({os.stat(p).st_mtime_ns for p in outs.values()}, {10**9})
            # a new member changes the header and source, not the export list
            put("b.idl", 'import "m.idl"; interface b { typedef [public] struct { mrec v; uint8 z; } brec; }')
            self.assertEqual(ndrgen.main(argv), 0)
            self.assertNotEqual(os.stat(outs[".h"]).st_mtime_ns, 10**9)
            self.assertNotEqual(os.stat(outs[".cpp"]).st_mtime_ns, 10**9)
            self.assertEqual(os.stat(outs[".exports"]).st_mtime_ns, 10**9)


class EmitTest(unittest.TestCase):
    """Generated text of the constructs added for the file-system records."""

    def source(self, text):
        import tempfile
        import ndrgen
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.idl")
            with open(path, "w") as fh:
                fh.write(text)
            _, src, _, _ = ndrgen.generate(path, [d])
        return src

    def test_range_on_an_array_bounds_its_count_not_its_elements(self):
        src = self.source("""interface t { typedef [public] struct { uint32 n;
            [size_is(n), range(0,4), push_range] uint32 *v; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        pull = src[src.index("ndr_pull_s(struct"):]
        self.assertIn("if ((uint64_t)((uint32_t)(r->n)) > (uint64_t)(4))", push)
        self.assertIn("if ((uint64_t)(size_v_1) > (uint64_t)(4))", pull)
        self.assertEqual(push.count("> (uint64_t)(4)"), 1)
        self.assertEqual(pull.count("> (uint64_t)(4)"), 1)

    def test_in_array_sized_by_earlier_member_always_allocated(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012")] interface t { WERROR f([in] uint32 n, [in, ref, size_is(n)] uint32 *a,
            [out, ref, size_is(n)] uint32 *b); }""")
        pull = src[src.index("ndr_pull_f(struct"):]
        inh = pull[:pull.index("if (flags & NDR_OUT)")]
        # the request's count came off the wire: never a bound for caller
        # storage, so the in array is allocated whatever the flags
        self.assertIn("NDR_PULL_ALLOC_N(ndr, r->in.a, size_a_1);", inh)
        self.assertNotIn("r->in.a == NULL", inh)
        # the reply still fills the caller's array within its capacity
        self.assertIn("r->out.b == NULL", pull[pull.index("if (flags & NDR_OUT)"):])

    def test_byte_array_zeroes_only_what_the_wire_does_not_fill(self):
        src = self.source("""interface t { typedef [public] struct { uint32 size; uint32 length;
            [size_is(size), length_is(length)] uint8 *b; [size_is(size)] uint16 *w; } s; }""")
        pull = src[src.index("ndr_pull_s(struct"):]
        self.assertIn("NDR_PULL_ALLOC_N_FILLED(ndr, r->b, size_b_1, length_b_1);", pull)
        # wider elements are pulled one by one: they stay zeroed first
        self.assertIn("NDR_PULL_ALLOC_N(ndr, r->w, size_w_1);", pull)

    def test_counted_charset_field(self):
        src = self.source("""interface t { typedef [public] struct {
            uint32 n; [charset(UTF16)] uint16 name[n]; } s; }""")
        self.assertIn("ndr_push_charset(ndr, NDR_SCALARS, r->name, (uint32_t)(r->n), 2, CHARSET_UTF16LE)", src)
        self.assertIn("ndr_pull_charset(ndr, NDR_SCALARS, &r->name, (uint32_t)(r->n), 2, CHARSET_UTF16LE)", src)
        self.assertIn('ndr_print_string(ndr, "name", r->name)', src)

    def test_subcontext_on_relative_target(self):
        src = self.source("""interface t { typedef [public, relative_base] struct {
            uint16 a; [relative_short, subcontext(0), flag(REMAINING)] string_array *l; } s; }""")
        pull = src[src.index("ndr_pull_s(struct"):]
        scalars = pull[:pull.index("NDR_BUFFERS")]
        # the offset stays among the scalars; only the target is wrapped
        self.assertIn("ndr_pull_relative_ptr_short", scalars)
        self.assertNotIn("subcontext_start", scalars)
        self.assertIn("subcontext_start", pull[pull.index("NDR_BUFFERS"):])

    def test_relative_texts_are_held_as_the_text(self):
        text = """interface t { typedef [public, relative_base] struct {
            [relative, flag(STR_NULLTERM)] string *a; [relative, flag(STR_NULLTERM)] string *b;
            [relative_short, flag(STR_NULLTERM)] string_array *l; } s; }"""
        hdr, _ = self.headers(text)
        body = hdr[hdr.index("struct s {"):]
        body = body[:body.index("};")]
        self.assertIn("const char *a;", body)
        self.assertIn("const char **l;", body)
        self.assertNotIn("***", body)
        src = self.source(text)
        # each member keys its own placeholder, so two members holding one
        # text each get their offset
        self.assertIn("ndr_push_relative_ptr1(ndr, r->a ? (const void *)&r->a : NULL)", src)
        self.assertIn("ndr_push_relative_ptr2_start(ndr, &r->b)", src)
        self.assertIn("ndr_push_short_relative_ptr2(ndr, &r->l)", src)
        self.assertIn("ndr_pull_relative_ptr1(ndr, &r->a, _ptr_a)", src)
        self.assertIn("ndr_pull_string(ndr, NDR_SCALARS, &r->a)", src)
        self.assertIn("ndr_print_string(ndr, \"a\", r->a)", src)

    def test_narrow_wire_values_are_checked_not_cut(self):
        src = self.source("""interface t {
            typedef [enum16bit] enum { A = 1, B = 2 } e16;
            typedef [v1_enum] enum { N = -1, P = 1 } es;
            typedef [public, switch_type(uint16)] union { [case(1)] uint32 a; [default] uint8 d; } u;
            typedef [public] struct { e16 e; es s; uint32 level; [switch_is(level)] u x; } s; }""")
        push = src[src.index("ndr_push_e16(struct"):src.index("ndr_pull_e16(struct")]
        self.assertIn("if (!korvi::narrow_to(korvi::ndr::gen::enum_value(r), &v)) {\n"
                      "\t\treturn ndr_push_error(ndr, NDR_ERR_RANGE", push)
        self.assertIn("ndr_push_enum_uint16(ndr, NDR_SCALARS, v)", push)
        # a 32-bit enum goes as its word, a negative one as its two's complement
        self.assertIn("ndr_push_enum_uint32(ndr, NDR_SCALARS, (uint32_t)r)", src)
        self.assertIn("*r = (enum es)(int32_t)v;", src)
        self.assertIn("*r = (enum e16)v;", src)
        push = src[src.index("ndr_push_u(struct"):src.index("ndr_pull_u(struct")]
        self.assertIn("if (!korvi::narrow_to(level, &_level)) {\n\t\t\treturn ndr_push_error(ndr, NDR_ERR_BAD_SWITCH", push)
        self.assertIn("ndr_push_uint16(ndr, NDR_SCALARS, _level)", push)
        self.assertNotIn("(uint16_t)level", src)
        # a count the record holds signed is checked before it goes out
        src = self.source("""interface t { typedef [public] struct {
            int32 n; [size_is(n)] uint32 v[]; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        self.assertLess(push.index("if (!korvi::ndr::gen::value_fits<uint32_t>(r->n)) {\n"
                                   "\t\t\treturn ndr_push_error(ndr, NDR_ERR_ARRAY_SIZE"),
                        push.index("for (cntr_v_0 = 0;"))
        pull = src[src.index("ndr_pull_s(struct"):]
        self.assertIn("korvi::ndr::gen::check_array_size(ndr, &r->v, r->n)", pull)
        # a count that is a sum is checked as summed in 64 bits: n+1 of a
        # uint32_t n at its top is out of range, not the 0 it wraps to
        src = self.source("""interface t { typedef [public] struct {
            uint32 n; [size_is(n+1)] uint32 *v; [size_is((n+7)&~7)] uint8 *w; } s; }""")
        self.assertIn("value_fits<uint32_t>((int64_t)r->n+1)", src)
        self.assertIn("check_array_size(ndr, &r->v, (int64_t)r->n+1)", src)
        self.assertIn("check_array_size(ndr, &r->w, ((int64_t)r->n+7)&~7)", src)
        self.assertNotIn("check_array_size(ndr, &r->v, r->n+1)", src)

    def test_subcontext_size_bound(self):
        src = self.source("""interface t { typedef [public] struct {
            hyper size; [subcontext(0), subcontext_size(size)] uint32 v; } s; }""")
        # taken once, checked into the engine's signed 32 bits, and the one
        # value delimits both ends
        self.assertEqual(src.count("if (!korvi::narrow_to(r->size, &_size_v) || _size_v < 0)"), 2)
        self.assertEqual(len(re.findall(r'subcontext_(start|end)\(ndr, (&_ndr_v|_ndr_v), 0, _size_v\)', src)), 4)
        self.assertNotIn("0, r->size)", src)
        # a size written as a difference is refused the other way round,
        # in push and pull, before it can wrap
        src = self.source("""interface t { typedef [public] struct {
            uint32 length; uint32 offset;
            [subcontext(0), subcontext_size(length - offset), flag(REMAINING)] DATA_BLOB v; } s; }""")
        self.assertEqual(len(re.findall(r'if \(r->offset > r->length\) {\n\t+return ndr_(push|pull)_error\(ndr, NDR_ERR_RANGE', src)), 2)
        self.assertLess(src.index("r->offset > r->length"), src.index("korvi::narrow_to(r->length-r->offset"))
        self.assertEqual(Gen.difference("end - (start + 2)"), ("end", "( start + 2 )"))
        for expr in ("length - offset - 1", "length - (offset)*2", "(length - offset)", "-length", "length"):
            self.assertIsNone(Gen.difference(expr), expr)

    def test_computed_value_checked_against_its_field(self):
        src = self.source("""interface t { typedef [public] struct {
            [value(strlen(name))] uint8 n; [charset(UTF8)] uint8 name[n];
            [value(2)] uint16 two; [value(strlen(name))] hyper wide; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        value = "const auto value_ = (strlen(r->name));"
        check = "if (!korvi::ndr::gen::value_fits<uint8_t>(ndr, value_))"
        # the value is computed once, checked before the count is written,
        # with the range error, and the count written is that value
        self.assertNotIn("value_fits<uint8_t>(strlen", push)
        self.assertLess(push.index(value), push.index(check))
        self.assertLess(push.index(check), push.index("ndr_push_uint8(ndr, NDR_SCALARS, (uint8_t)(value_))"))
        self.assertIn('return ndr_push_error(ndr, NDR_ERR_RANGE, "value out of range");', push[push.index(check):])
        # a constant is checked when the record is compiled, the rest at
        # run time, whether or not another member names them
        self.assertIn("static_assert(korvi::ndr::gen::value_fits<uint16_t>(2));", push)
        self.assertIn("if (!korvi::ndr::gen::value_fits<uint64_t>(ndr, value_))", push)
        self.assertEqual(push.count("value_fits"), 3)
        src = self.source("""interface t { typedef [public] struct {
            [value(strlen(name))] uint16 n; [subcontext(0), subcontext_size(n)] uint32 v;
            [charset(UTF8)] uint8 name[4]; } s; }""")
        self.assertEqual(src.count("const auto value_ = (strlen(r->name));"), 1)
        self.assertEqual(src.count("value_fits<uint16_t>(ndr, value_)"), 1)

    def test_measured_value_reports_a_failed_measure(self):
        src = self.source("""interface t { typedef [public, gensize] struct {
            [value(ndr_size_s(r, ndr->flags) - 4)] uint32 length; uint32 v; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        self.assertLess(push.index("const korvi::ndr::size_guard sizes_;"),
                        push.index("const auto value_ = (ndr_size_s(r,ndr->flags)-4);"))
        self.assertIn("if (!korvi::ndr::gen::value_fits<uint32_t>(ndr, value_))", push)
        self.assertIn("return korvi::ndr::gen::value_out_of_range(ndr, sizes_);", push)
        self.assertNotIn("NDR_ERR_RANGE", push)

    def test_summed_value_checked_and_low_bits_said(self):
        src = self.source("""interface t { typedef [public] struct {
            uint16 extra; [value(strlen(name) + 1 + extra)] uint16 total;
            [value(strlen(name) + extra), low_bits] uint16 cut;
            [flag(STR_NULLTERM)] string name; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        # a sum that sizes no member is checked all the same
        self.assertIn("const auto value_ = (strlen(r->name)+1+r->extra);", push)
        self.assertEqual(push.count("value_fits"), 1)
        # the cut that the record asks for is named, in push and print
        self.assertIn("ndr_push_uint16(ndr, NDR_SCALARS, korvi::low_bits<uint16_t>(strlen(r->name)+r->extra))", push)
        self.assertIn("korvi::low_bits<uint16_t>(strlen(r->name)+r->extra) : r->cut", src)
        self.assertNotIn("(uint16_t)(strlen(r->name)+r->extra)", src)
        with self.assertRaises(IdlError):
            self.source("interface t { typedef struct { [low_bits] uint16 n; } s; }")

    def test_inline_string_parameter_refuses_null(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012")] interface t {
            WERROR f([in, string, charset(UTF16)] uint16 name[]); }""")
        push = src[src.index("ndr_push_f(struct"):]
        self.assertLess(push.index("if (r->in.name == NULL)"), push.index("ndr_push_uint3264"))
        # an interface whose NULL strings go out as three zero counts
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012"), null_strings_empty] interface t {
            WERROR f([in, string, charset(UTF16)] uint16 name[], [in, ref] uint32 *n); }""")
        push = src[src.index("ndr_push_f(struct"):]
        self.assertNotIn("r->in.name == NULL", push)
        self.assertIn("if (r->in.n == NULL)", push)
        self.assertIn("ndr_push_uint3264(ndr, NDR_SCALARS, ndr_charset_length(r->in.name, CHARSET_UTF16LE))", push)

    def test_conformant_charset_text(self):
        text = """interface t { typedef [public] struct {
            uint16 __size; [size_is(__size), charset(DOS)] uint8 *string; } s; }"""
        src = self.source(text)
        self.assertIn("const char *string;", self.headers(text)[0])
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        pull = src[src.index("ndr_pull_s(struct"):src.index("ndr_print_s(struct")]
        # exactly __size units converted from the text, no offset or length
        self.assertIn("size_string_1 = (uint32_t)(r->__size);", push)
        self.assertIn("ndr_push_charset(ndr, NDR_SCALARS, r->string, size_string_1, 1, CHARSET_DOS)", push)
        self.assertNotIn("ndr_push_array_uint8", push)
        self.assertNotIn("ndr_pull_array_length", pull)
        self.assertLess(pull.index("ndr_pull_charset(ndr, NDR_SCALARS, &r->string, size_string_1, 1, CHARSET_DOS)"),
                        pull.index("check_array_size(ndr, &r->string, r->__size)"))
        self.assertIn('ndr_print_string(ndr, "string", r->string)', src)
        # a call's out text sized by the caller is a text too, which the
        # argument form copies into the caller's buffer within its bound
        call = """[uuid("12345678-1234-1234-1234-123456789012")] interface t {
            WERROR f([out, ref, size_is(n), charset(UTF16)] uint16 *buf, [in] uint32 n); }"""
        self.assertIn("const char *buf;", self.headers(call)[0])
        src = self.source(call)
        self.assertIn("if (r->out.buf == NULL && (uint32_t)(r->in.n) != 0)", src)
        self.assertIn("ndr_pull_charset(ndr, NDR_SCALARS, &r->out.buf, size_buf_1, 2, CHARSET_UTF16LE)", src)
        self.assertIn("if (len_buf > (size_t)(r.in.n))", src)

    def test_counted_charset_field_takes_its_value_on_push(self):
        src = self.source("""interface t { typedef [public] struct {
            [value(strlen(name))] uint16 n; [charset(DOS)] uint8 name[n]; } s; }""")
        # the count is the value taken afresh, refused where 32 bits cannot hold it
        narrow = "if (!korvi::narrow_to((strlen(r->name)), &count_name_0))"
        self.assertIn(narrow, src)
        self.assertIn("ndr_push_charset(ndr, NDR_SCALARS, r->name, count_name_0, 1, CHARSET_DOS)", src)
        self.assertLess(src.index(narrow), src.index("ndr_push_charset("))
        self.assertIn("ndr_pull_charset(ndr, NDR_SCALARS, &r->name, (uint32_t)(r->n), 1, CHARSET_DOS)", src)
        # a count the record holds itself goes as it is
        src = self.source("""interface t { typedef [public] struct {
            uint16 n; [charset(DOS)] uint8 name[n]; } s; }""")
        self.assertIn("ndr_push_charset(ndr, NDR_SCALARS, r->name, (uint32_t)(r->n), 1, CHARSET_DOS)", src)
        self.assertNotIn("narrow_to", src)

    def test_computed_value_printed_whole_when_its_field_cannot_hold_it(self):
        src = self.source("""interface t { typedef [public] struct {
            [value(strlen(name))] uint16 n; [value(7)] uint16 seven;
            [value(strlen(name)), low_bits] uint16 cut; [charset(DOS)] uint8 name[4]; } s; }""")
        prnt = src[src.index("ndr_print_s(struct"):]
        self.assertIn('if (ndr->flags & NDR_FLAG_PRINT_SET_VALUES) {\n'
                      '\t\tkorvi::ndr::gen::print_value<uint16_t>(ndr, "n", (strlen(r->name)), ndr_print_uint16);\n'
                      '\t} else {\n\t\tndr_print_uint16(ndr, "n", r->n);', prnt)
        # a constant and a cut the record asks for print as before
        self.assertIn("(ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? (uint16_t)(7) : r->seven", prnt)
        self.assertIn("korvi::low_bits<uint16_t>(strlen(r->name)) : r->cut", prnt)
        self.assertEqual(prnt.count("print_value"), 1)

    def stubs(self, attrs=""):
        return self.source("""[uuid("12345678-1234-1234-1234-123456789012")%s] interface t {
            typedef struct { uint32 v; } e;
            uint32 f([in] uint32 max, [out, ref] uint32 *n,
                     [out, ref, size_is(max), length_is(*n)] e *arr,
                     [in, out, unique] uint32 *u);
            void g([in] uint32 x);
            [nostub] void h(); }""" % attrs)

    def test_client_stubs(self):
        src = self.stubs()
        for name in ("dcerpc_f_r_send", "dcerpc_f_r_done", "dcerpc_f_r_recv", "dcerpc_f_r(", "dcerpc_f_send",
                     "dcerpc_f_done", "dcerpc_f_recv", "dcerpc_f("):
            self.assertIn(name, src)
        self.assertNotIn("dcerpc_h_", src)
        done = src[src.index("void dcerpc_f_done("):src.index("NTSTATUS dcerpc_f_recv(")]
        # copy-back order: the count, the bound check, the array, unique only when both are set, result last
        order = ["*state->orig.out.n = *state->tmp.out.n;",
                 "if ((uint32_t)(*state->tmp.out.n) > (uint32_t)(state->orig.in.max))",
                 "NT_STATUS_INVALID_NETWORK_RESPONSE",
                 "memcpy(state->orig.out.arr, state->tmp.out.arr",
                 "if (state->orig.out.u != NULL && state->tmp.out.u != NULL)",
                 "state->orig.out.result = state->tmp.out.result;",
                 "memset(&state->tmp, 0, sizeof(state->tmp));"]
        pos = [done.index(x) for x in order]
        self.assertEqual(pos, sorted(pos))
        self.assertIn('"dcerpc_f_out_memory"', src)
        # only the result is out: no out memory
        g_send = src[src.index("struct kloop_req *dcerpc_g_send("):src.index("void dcerpc_g_done(")]
        self.assertNotIn("out_memory", g_send)
        sync = src[src.index("NTSTATUS dcerpc_f(struct"):]
        self.assertLess(sync.index("return status;"), sync.index("*result = r.out.result;"))

    def test_parameter_by_value_in_subcontext_pulls_from_it(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789abc"), nostub] interface t {
            typedef struct { uint32 a; } s;
            void f([in, subcontext(0xFFFFFC01)] s p); }""")
        pull = src[src.index("ndr_pull_f(struct"):src.index("ndr_print_f(struct")]
        self.assertIn("ndr_pull_subcontext_start(ndr, &_ndr_p, 0xFFFFFC01, -1)", pull)
        self.assertLess(pull.index("subcontext_start"), pull.index("ndr_pull_s("))
        self.assertIn("ndr_pull_subcontext_end(ndr, _ndr_p, 0xFFFFFC01, -1)", pull)

    def test_secret_blob_prints_its_length_only(self):
        src = self.source("""interface t { typedef [public] struct {
            [flag(REMAINING), secret] DATA_BLOB tok; } s; }""")
        self.assertIn('"%-25s: DATA_BLOB length=%zu <redacted>", "tok", r->tok.length', src)

    def test_varying_parameter_length_above_size_refused_before_writing(self):
        src = self.stubs()
        push = src[src.index("ndr_push_f(struct"):src.index("ndr_pull_f(struct")]
        out = push[push.index("if (flags & NDR_OUT)"):]
        check = out.index("if ((uint32_t)(*r->out.n) > (uint32_t)(r->in.max))")
        self.assertLess(out.index("if (r->out.arr == NULL)"), check)
        self.assertLess(check, out.index("ndr_push_uint3264"))

    def test_inline_string_parameter_sized_by_a_member(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012")] interface t {
            WERROR f([in] uint32 n, [in, string, charset(UTF16), size_is(n)] uint16 s[]); }""")
        push = src[src.index("ndr_push_f(struct"):src.index("ndr_pull_f(struct")]
        check = push.index("if (ndr_charset_length(r->in.s, CHARSET_UTF16LE) > (uint32_t)(r->in.n))")
        self.assertLess(check, push.index("ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)(r->in.n))"))
        pull = src[src.index("ndr_pull_f(struct"):]
        self.assertLess(pull.index("ndr_pull_charset"), pull.index("check_array_size(ndr, &r->in.s, r->in.n)"))

    def test_out_array_sized_by_an_in_out_member_takes_the_reply_value(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012")] interface t {
            WERROR f([out, ref, size_is(*n)] uint8 *buf, [in, out, ref] uint32 *n); }""")
        push = src[src.index("ndr_push_f(struct"):src.index("ndr_pull_f(struct")]
        self.assertIn("ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)(*r->out.n))", push)
        pull = src[src.index("ndr_pull_f(struct"):]
        out = pull[pull.index("if (flags & NDR_OUT)"):]
        # the request's value sizes what the in-pull offers; the reply's is
        # the capacity bound before storing and the count checked at the end
        self.assertIn("NDR_PULL_ALLOC_N(ndr, r->out.buf, (uint32_t)(*r->in.n));", pull[:pull.index("if (flags & NDR_OUT)")])
        self.assertIn("if (size_buf_1 > (uint32_t)(*r->out.n))", out)
        self.assertIn("korvi::ndr::gen::check_array_size(ndr, &r->out.buf, *r->out.n)", out)

    def headers(self, text):
        import tempfile
        import ndrgen
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.idl")
            with open(path, "w") as fh:
                fh.write(text)
            hdr, _, internal, _ = ndrgen.generate(path, [d])
        return hdr, internal

    def test_private_calls_export_prints_and_public_calls_only(self):
        text = """[uuid("12345678-1234-1234-1234-123456789012")%s] interface t {
            void f([in] uint32 x); [public] void g([in] uint32 x); }"""
        hdr, internal = self.headers(text % ", private_calls")
        for name in ("ndr_print_f(", "ndr_print_g(", "ndr_push_g(", "ndr_pull_g("):
            self.assertIn("KORVI_EXPORT", [ln for ln in hdr.splitlines() if name in ln][0])
            self.assertNotIn(name, internal)
        for name in ("ndr_push_f(", "ndr_pull_f("):
            self.assertNotIn(name, hdr)
            self.assertIn("enum ndr_err_code %sstruct ndr_p" % name, internal)
        # without the attribute every call keeps its three names
        hdr, internal = self.headers(text % "")
        self.assertIn("KORVI_EXPORT enum ndr_err_code ndr_push_f(", hdr)
        self.assertNotIn("ndr_push_f(", internal)

    def test_export_list_is_what_the_header_declares_exported(self):
        import re
        import tempfile
        import ndrgen
        text = """[uuid("12345678-1234-1234-1234-123456789012"), private_calls] interface t {
            typedef [public, gensize] struct { uint32 a; } pub;
            typedef [gensize] struct { uint32 b; } priv;
            [public] void f([in] uint32 x, [out] pub *y);
            [record_stubs] void g([in] uint32 x, [out] priv y); }"""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.idl")
            with open(path, "w") as fh:
                fh.write(text)
            hdr, src, internal, exports, _ = ndrgen.generate_all(path, [d])
        declared = re.findall(r"^KORVI_EXPORT (?:extern )?[^(;]*?(\w+)(?:\(|;)", hdr, re.M)
        self.assertEqual(sorted(declared), sorted(exports.split()))
        names = set(exports.split())
        # a size follows its type's push: exported for the public type only
        self.assertIn("ndr_size_pub", names)
        self.assertNotIn("ndr_size_priv", names)
        self.assertIn("ndr_size_priv(", internal)
        # [record_stubs]: the record form only, in header and source alike
        self.assertTrue({"dcerpc_g_r_send", "dcerpc_g_r_recv", "dcerpc_g_r", "dcerpc_f", "ndr_table_t"} <= names)
        self.assertFalse({"dcerpc_g_send", "dcerpc_g_recv", "dcerpc_g"} & names)
        self.assertNotIn("dcerpc_g_send(", src)

    def test_print_name_and_public_push(self):
        import tempfile
        import ndrgen
        text = """interface t {
            typedef [print_name(STRUCT_a)] struct { hyper v; } a;
            typedef [public] struct { a inner; } b;
            typedef [public_push, nopush, nopull] struct { uint32 x; } c; }"""
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.idl")
            with open(path, "w") as fh:
                fh.write(text)
            hdr, src, internal, exports, _ = ndrgen.generate_all(path, [d])
        names = set(exports.split())
        # the print goes by its published name, which the embedding record calls
        self.assertIn("ndr_print_STRUCT_a", names)
        self.assertNotIn("ndr_print_a", names)
        self.assertIn('ndr_print_STRUCT_a(ndr, "inner", &r->inner);', src)
        self.assertIn('ndr_print_struct(ndr, name, "a");', src)
        # the push of c published without its pull
        self.assertIn("ndr_push_c", names)
        self.assertNotIn("ndr_pull_c", names)
        self.assertIn("ndr_pull_c(struct ndr_pull", internal)

    def test_null_out_only_ref_refused_before_sending(self):
        src = self.stubs()
        send = src[src.index("struct kloop_req *dcerpc_f_send("):]
        send = send[:send.index("return req;")]
        for name in ("_n", "_arr"):
            check = send.index("if (%s == NULL)" % name)
            self.assertLess(check, send.index("dcerpc_f_r_send("))
        self.assertIn("kloop_req_nterror(req, NT_STATUS_INVALID_PARAMETER);", send)
        # a unique out may be NULL: the copy-back skips it
        self.assertNotIn("if (_u == NULL)", send)
        sync = src[src.index("NTSTATUS dcerpc_f(struct"):]
        self.assertLess(sync.index("if (_n == NULL)"), sync.index("dcerpc_f_r(h"))
        self.assertIn("return NT_STATUS_INVALID_PARAMETER;", sync)

    def test_calls_and_records_carry_their_comment(self):
        text = """[uuid("12345678-1234-1234-1234-123456789012")%s] interface t {
            typedef [public] struct { uint32 a; } pub;
            typedef union { [case(1)] uint32 x; } u;
            typedef struct { uint32 n; [switch_is(n)] u v; } priv;
            NTSTATUS f([in] uint32 x, [in,out,ref] pub *io, [out,ref] priv *y);
            [nostub] void g(); }"""
        hdr, _ = self.headers(text % "")
        f = hdr[hdr.index("/* f: "):hdr.index("struct f {")]
        self.assertIn("interface t, opnum 0 (NDR_F)", f)
        self.assertIn("in:  x, io\n", f)
        self.assertIn("out: io, y, result (NTSTATUS)", f)
        self.assertIn("dcerpc_f_r(h, mem_ctx, &r)", f)
        self.assertIn("dcerpc_f(h, mem_ctx, ...)", f)
        self.assertIn("dcerpc_binding_handle_call(h, NULL, &ndr_table_t, NDR_F, mem_ctx, &r);", f)
        # one rule for the record calls: outs allocated anew, the argument
        # form copies them out
        self.assertIn("points every r.out\n * member anew at what it allocates under mem_ctx", f)
        self.assertIn("never writes what the members pointed at before", f)
        self.assertIn("copies them into the variables", f)
        g = hdr[hdr.index("/* g: "):hdr.index("struct g {")]
        self.assertIn("in:  none", g)
        self.assertIn("out: none", g)
        self.assertIn("No client call is generated", g)
        self.assertNotIn("dcerpc_g", g)
        for name, kind in (("pub", "struct"), ("u", "union"), ("priv", "struct")):
            note = hdr[hdr.index("/* %s %s" % (name, kind)):hdr.index("%s %s {" % (kind, name))]
            self.assertIn("memory context", note)
        self.assertIn("ndr_pull_pub", hdr[hdr.index("/* pub "):hdr.index("struct pub {")])
        # every comment is closed before the layout it describes
        self.assertEqual(hdr.count("/*"), hdr.count("*/"))
        hdr, _ = self.headers(text % ", notable")
        self.assertIn("No interface table", hdr[hdr.index("/* f: "):hdr.index("struct f {")])

    def test_enum_values_above_int_range_stay_valid_c(self):
        hdr, _ = self.headers("""interface t { typedef [v1_enum] enum {
            A = 1, B = 0x80000000, C = 0x7fffffff } e; }""")
        self.assertIn("#define KORVI_GEN_U32_ENUM(v) ((int)(v))", hdr)
        self.assertIn("\tB = KORVI_GEN_U32_ENUM(0x80000000)", hdr)
        self.assertIn("\tC = 0x7fffffff", hdr)
        hdr, _ = self.headers("interface t { typedef [v1_enum] enum { A = 1 } e; }")
        self.assertNotIn("KORVI_GEN_U32_ENUM", hdr)

    def test_record_varying_length_above_size_refused_before_header(self):
        src = self.source("""interface t { typedef [public] struct {
            uint32 n; uint32 l; [size_is(n), length_is(l)] uint8 *v; } s; }""")
        push = src[src.index("ndr_push_s(struct"):src.index("ndr_pull_s(struct")]
        check = push.index("if ((uint32_t)(r->l) > (uint32_t)(r->n))")
        self.assertLess(check, push.index("ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)(r->n))"))

    def test_subcontext_on_ref_out_target(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012"), nostub] interface t {
            WERROR f([out, ref] uint32 *n, [out, ref, subcontext(0), subcontext_size(*n)] uint32 *k); }""")
        pull = src[src.index("ndr_pull_f("):]
        self.assertIn("ndr_pull_subcontext_start", pull)

    def test_notable_interface(self):
        u = 'uuid("12345678-1234-1234-1234-123456789012"), nostub'
        src = self.source("[%s] interface t { WERROR f([in] uint32 a); }" % u)
        self.assertIn("ndr_table_t", src)
        src = self.source("[%s, notable] interface t { WERROR f([in] uint32 a); }" % u)
        self.assertNotIn("ndr_table_t", src)
        self.assertIn("ndr_push_f(", src)

    def test_nostub_interface(self):
        self.assertNotIn("dcerpc_f_send", self.stubs(", nostub"))

    def test_self_chain_is_walked_in_a_loop(self):
        src = self.source("""interface t { typedef [public] struct {
            uint32 v; [ignore] e *prev; e *next; uint32 w; } e; }""")
        for side in ("push", "pull"):
            body = src[src.index("ndr_%s_e(struct" % side):]
            body = body[:body.index("\n}\n")]
            self.assertIn("for (;;)", body)
            self.assertNotIn("ndr_%s_e(ndr" % side, body)
            self.assertIn("r = r->next;", body)
        pull = src[src.index("ndr_pull_e(struct"):]
        self.assertLess(pull.index("NDR_PULL_SET_MEM_CTX(ndr, _chain_owner);"),
                        pull.index("NDR_PULL_SET_MEM_CTX(ndr, _chain_mem);"))
        self.assertIn("<further records not printed>", src)
        # a link followed by other deferred members stays a nested call
        src = self.source("""interface t { typedef [public] struct {
            e *next; uint32 *p; } e; }""")
        self.assertNotIn("for (;;)", src)

    def test_array_of_pointers(self):
        src = self.source("""interface t {
            typedef struct { uint32 v; } e;
            typedef [public] struct { uint32 n; e *inl[n]; } a;
            typedef [public] struct { [size_is(n)] e *conf[]; uint32 n; } c; }""")
        self.assertIn("NDR_CHECK(ndr_push_unique_ptr(ndr, r->inl[cntr_inl_0]));", src)
        self.assertIn("NDR_CHECK(ndr_push_e(ndr, NDR_SCALARS, &*(r->inl[cntr_inl_0])));", src)
        push_c = src[src.index("ndr_push_c(struct"):]
        # the size in place before the referents, then the count
        order = ["ndr_push_uint3264(ndr, NDR_SCALARS, (uint32_t)(r->n))", "ndr_push_unique_ptr(ndr, r->conf[",
                 "ndr_push_uint32(ndr, NDR_SCALARS, r->n)"]
        pos = [push_c.index(x) for x in order]
        self.assertEqual(pos, sorted(pos))

    def test_conformant_array_of_string_pointers(self):
        m = build("""interface t { typedef struct { uint32 n;
            [size_is(n), string, charset(UTF8)] uint8 *s[]; } l; }""")
        mem = m.types["l"].members[1]
        self.assertEqual([lv.kind for lv in mem.levels], ["array", "ptr", "array", "data"])
        self.assertTrue(mem.levels[0].conformant and not mem.levels[0].string)
        self.assertTrue(mem.levels[2].string)
        src = self.source("""interface t { typedef [public] struct { uint32 n;
            [size_is(n), string, charset(UTF8)] uint8 *s[]; } l; }""")
        self.assertIn("NDR_CHECK(ndr_push_unique_ptr(ndr, r->s[cntr_s_0]));", src)
        self.assertIn("ndr_pull_charset(ndr, NDR_SCALARS, &r->s[cntr_s_0], length_s_2, 1, CHARSET_UTF8)", src)
        self.assertIn("korvi::ndr::gen::check_array_size(ndr, &r->s, r->n)", src)

    def test_subcontext_behind_top_ref_wraps_the_unique_target(self):
        src = self.source("""[uuid("12345678-1234-1234-1234-123456789012"), nostub] interface t {
            typedef [public] struct { uint32 v; } e;
            WERROR f([out, ref] uint32 *n, [out, ref, subcontext(4), subcontext_size(*n)] e **p); }""")
        for side in ("push", "pull"):
            body = src[src.index("ndr_%s_f(struct" % side):]
            body = body[:body.index("\n}\n")]
            ptr = "ndr_push_unique_ptr(ndr, *r->out.p)" if side == "push" else "pull_generic_ptr(ndr, &_ptr_p_1)"
            order = [ptr, "if (*r->out.p)", "ndr_%s_subcontext_start(ndr, &_ndr_p, 4, _size_p)" % side,
                     "ndr_%s_e(ndr, NDR_SCALARS" % side, "ndr_%s_subcontext_end" % side]
            pos = [body.index(x) for x in order]
            self.assertEqual(pos, sorted(pos), side)

    def test_fixed_charset_field_with_value(self):
        src = self.source("""interface t { typedef [public] struct {
            [charset(DOS), value("NPAM")] uint8 magic[4]; } s; }""")
        self.assertIn('ndr_push_charset(ndr, NDR_SCALARS, "NPAM", 4, 1, CHARSET_DOS)', src)
        self.assertIn("ndr_pull_charset_to_null(ndr, NDR_SCALARS, &r->magic, 4, 1, CHARSET_DOS)", src)
        self.assertIn('(ndr->flags & NDR_FLAG_PRINT_SET_VALUES) ? ("NPAM") : r->magic', src)

    def test_counted_array_without_storage_is_refused(self):
        src = self.source("""interface t { typedef [public] struct {
            uint32 n; uint32 v[n]; uint32 m; [size_is(m)] uint16 c[]; } s; }""")
        push = src[src.index("ndr_push_s(struct"):]
        self.assertLess(push.index("if (r->v == NULL && ((uint32_t)(r->n)) != 0)"), push.index("for (cntr_v_0"))
        self.assertIn('"NULL array c with %u elements"', push)


class AttributePositionTest(unittest.TestCase):
    """Every attribute in every position it may stand in changes what is
    generated (or is refused): one the generator parses and then ignores
    in some position marshals the member as if it were not there."""

    UUID = '[uuid("12345678-1234-1234-1234-123456789012")] '
    # position -> IDL with {a} for the attributes and {d} for the declarator
    POSITIONS = {
        "structure member": "typedef [public] struct {{ uint32 n; [{a}] {d}; }} s;",
        "function parameter": "WERROR f([in] uint32 n, [{a}] {d});",
        "union arm": "typedef [public, switch_type(uint32)] union {{ [case(1)] [{a}] {d}; [default] ; }} u;",
    }
    # (attribute, the attributes the form needs besides it, declarator,
    # positions it may stand in); "in" is added for a call parameter
    CELLS = [
        ("charset(DOS)", "size_is(n)", "uint8 *x", ("structure member", "function parameter")),
        ("charset(DOS)", "size_is(n), length_is(n)", "uint8 *x", ("structure member", "function parameter")),
        ("charset(DOS)", "size_is(n), length_is(n)", "uint8 x[]", ("function parameter",)),
        ("charset(UTF16)", "size_is(n)", "uint16 x[]", ("function parameter",)),
        ("charset(DOS)", "string", "uint8 *x", ("structure member", "function parameter")),
        ("charset(DOS)", "", "uint8 x[8]", ("structure member", "union arm")),
        ("string", "charset(UTF8)", "uint8 *x", ("structure member", "function parameter", "union arm")),
        ("length_is(n)", "size_is(n)", "uint32 *x", ("structure member", "function parameter")),
        ("size_is(n)", "", "uint32 *x", ("structure member", "function parameter")),
        ("range(1,4)", "", "uint32 x", ("structure member", "function parameter", "union arm")),
        ("range(1,4)", "size_is(n)", "uint32 *x", ("structure member", "function parameter")),
        ("value(n)", "", "uint32 x", ("structure member",)),
        ("secret", "", "uint32 x", ("structure member", "function parameter", "union arm")),
        ("noprint", "", "uint32 x", ("structure member", "function parameter", "union arm")),
        ("flag(NDR_FLAG_BIGENDIAN)", "", "uint32 x", ("structure member", "function parameter", "union arm")),
        ("subcontext(4)", "", "uint32 x", ("structure member", "union arm")),
        ("ref", "", "uint32 *x", ("structure member", "union arm")),
        ("full", "", "uint32 *x", ("structure member", "union arm")),
        ("unique", "", "uint32 *x", ("function parameter",)),
        ("relative", "", "uint32 *x", ("structure member", "union arm")),
    ]
    def generated(self, position, attrs, decl):
        import tempfile
        import ndrgen
        if position == "function parameter":
            attrs = ", ".join(a for a in ("in", attrs) if a)
        body = self.POSITIONS[position].format(a=attrs, d=decl).replace("[] ", "")
        text = self.UUID + "interface t { %s }" % body
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.idl")
            with open(path, "w") as fh:
                fh.write(text)
            try:
                hdr, src, _, _ = ndrgen.generate(path, [d])
            except IdlError:
                return None
        return hdr + src

    def test_every_attribute_changes_every_position_it_stands_in(self):
        for attr, base, decl, positions in self.CELLS:
            for position in positions:
                with self.subTest(attribute=attr, form=base, declarator=decl, position=position):
                    without = self.generated(position, base, decl)
                    self.assertIsNotNone(without, "the form without the attribute is refused")
                    with_ = self.generated(position, ", ".join(a for a in (base, attr) if a), decl)
                    # refused is honoured too; parsed and ignored is not
                    self.assertTrue(with_ != without, "%s dropped" % attr)


if __name__ == "__main__":
    unittest.main()
