#!/usr/bin/env python3
"""Derives the alias rows from the exported prototypes and writes the test
source that runs them.

    alias_rows.py OUT.cpp TYPES EXCLUSIONS CONTENT --headers DIR... --exports LIST...
    alias_rows.py --list TYPES EXCLUSIONS CONTENT --headers DIR... --exports LIST...

A row is an exported function (a name of the export lists, declared
KORVI_EXPORT in a header of the DIRs) that takes an object it grows or
writes together with a pointer to bytes, text or a record: a parameter
whose type TYPES names as an object and another whose type it names as a
source. A source may also be one the call takes over or keeps: a record
that is not const (stolen, or moved into the object), or a chunk of text
(kind "chunk": the object's own chunk, an element of it or a chunk under
it, against a chunk of its own with the same text). The row makes the object, passes its own bytes (their start, a
middle, their end) as the source, and states what the call left; the test
compares that with the same call given a copy of those bytes. The source
is also taken as an element of the object (its last list entry) and as a
chunk allocated under the object. A function with several sources gives a
row for each.

A row shows that it reached the fault it looks for: the allocator watches
the object's memory during the aliased call, and the row fails unless the
call grew, moved or released some of it while the source lay in it (or,
for a call that writes in place, wrote over the source's bytes), for at
least one form of the source.
CONTENT gives the object's text for the functions whose call reads its
source only for some content (a substitution's patterns); a function whose
name says it is of that kind (SUBSTITUTING) must have a line there, or an
exclusion. EXCLUSIONS names the functions (or parameter types) the rule
matches but the harness cannot call meaningfully, each with its reason;
--list prints the rows and the exclusions instead of writing the source.

A setter of process-wide text that has a getter (set_X and get_X(void)
returning text, or a pair TYPES names with "getter") gives a row too: the
setter fed what the getter returns (a piece of it), against the same
call given a copy.

A store (a function taking an object and a value that TYPES names with
"store") gives a store row: the object is given, as its new value, the
value it holds or a chunk allocated under that, against the same call
given a value of its own with the same text; what the object holds after
it must be alive and the same. A store row shows that it reached the
fault it looks for: the call given a value of its own released the value
it replaced."""

import fnmatch
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
import korvi_exports  # noqa: E402

DECL = re.compile(r"KORVI_EXPORT\s+([^;{}()]*?)\b([A-Za-z_]\w*)\s*\(")
# Names of the functions that read their source only where the object's
# text holds something to act on: substitutions, formats, searches and
# replacements.
SUBSTITUTING = re.compile(r"(^|_)(sub|subst|substitute|replace|sub2|sub_basic|sub_advanced|sub_specified)(_|$)|"
                          r"string_sub|_sub_|subst")
INTEGER = {"size_t", "ssize_t", "int", "unsigned", "unsigned int", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
           "int32_t", "int64_t", "long", "off_t"}


def norm(t):
    t = t.replace("*", " * ")
    t = " ".join(t.split())
    return t.replace("* *", "**").replace("* *", "**").replace("** *", "***")


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)


def split_params(p):
    out, depth, cur = [], 0, ""
    for c in p:
        depth += c in "([" and 1 or c in ")]" and -1 or 0
        if c == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        out.append(cur.strip())
    return [x for x in out if x != "void"]


def param(p):
    """(type, name) of one parameter; a function pointer or an ellipsis
    keeps its text as its type."""
    if "(" in p or p == "...":
        return (p, "")
    m = re.match(r"(.*?)\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?$", p)
    if m is None or not m.group(1).strip() or m.group(1).strip() in ("struct", "enum", "union"):
        return (norm(p), "")
    t = norm(m.group(1))
    if m.group(3) is not None:
        t = norm(t + " *")
    return (t, m.group(2))


def prototypes(dirs, names):
    found = {}
    for d in dirs:
        for h in sorted(glob.glob(os.path.join(d, "*.h"))):
            with open(h, encoding="utf-8") as fh:
                text = strip(fh.read())
            for m in DECL.finditer(text):
                ret, name = norm(m.group(1)), m.group(2)
                if name not in names or name in found:
                    continue
                i = j = m.end()
                depth = 1
                while depth:
                    depth += {"(": 1, ")": -1}.get(text[j], 0)
                    j += 1
                found[name] = (ret, [param(x) for x in split_params(" ".join(text[i:j - 1].split()))], h)
    return found


def read_types(path):
    kinds = []
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            # " : " parts the line: an expression may hold "::"
            head, _, tail = line.partition(" : ")
            words = head.split()
            pattern = None
            if "~" in tail:
                tail, pattern = tail.split("~", 1)
                pattern = re.compile(pattern.strip())
            if words and words[0] == "getter":
                # getter SETTER : CALL : GETTER, %s in CALL being the source
                call, sep, getter = tail.rpartition(" : ")
                if len(words) != 2 or not sep or "%s" not in call:
                    sys.exit("%s:%d: a getter line is 'getter SETTER : CALL : GETTER'" % (path, n))
                kinds.append(("getter", [words[1], call.strip()], getter.strip(), None))
                continue
            if words and words[0] == "store":
                # store FIXTURE HOW : TYPE : VALUE [~NAME]
                otype, sep, vtype = tail.partition(" : ")
                if len(words) != 3 or words[2] not in ("arg", "ref") or not sep:
                    sys.exit("%s:%d: a store line is 'store FIXTURE arg|ref : TYPE : VALUE [~NAME]'" % (path, n))
                kinds.append(("store", [words[1], words[2], norm(vtype)], norm(otype), pattern))
                continue
            if not words or words[0] not in ("object", "source", "default") or not tail.strip():
                sys.exit("%s:%d: not a type line" % (path, n))
            kinds.append((words[0], words[1:], norm(tail), pattern))
    return kinds


def read_exclusions(path):
    names, types = {}, {}
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            head, _, reason = line.partition(":")
            words = head.split(None, 1)
            if len(words) != 2 or words[0] not in ("name", "type") or not reason.strip():
                sys.exit("%s:%d: an exclusion is 'name FUNCTION : reason' or 'type TYPE : reason'" % (path, n))
            (names if words[0] == "name" else types)[words[1].strip() if words[0] == "name" else
                                                     norm(words[1])] = reason.strip()
    return names, types


LITERAL = r'"(?:[^"\\]|\\.)*"'


def read_content(path):
    """ROW or FUNCTION -> (the C string literal of the object's text, the
    literal a second text source gets, or None for the usual one)."""
    content = {}
    with open(path, encoding="utf-8") as fh:
        for n, line in enumerate(fh, 1):
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(r"\s*(\w+)\s+:\s+(%s)(?:\s+(%s))?\s*$" % (LITERAL, LITERAL), line)
            if m is None:
                sys.exit("%s:%d: a content line is 'ROW : \"TEXT\" [\"OTHER\"]'" % (path, n))
            content[m.group(1)] = (m.group(2), m.group(3))
    return content


def declared_unexported(dirs, content, exported):
    """The content names that a header under dirs declares as a function
    but that the export lists of this tree do not name."""
    texts = []
    for d in dirs:
        for base, _, files in os.walk(d):
            for f in files:
                if f.endswith(".h"):
                    with open(os.path.join(base, f), encoding="utf-8", errors="replace") as fh:
                        texts.append(fh.read())
    text = "\n".join(texts)

    def function_of(key):
        # a key names a function or one of its rows (the function's name,
        # '_', the source parameter's)
        parts = key.split("_")
        for i in range(len(parts), 0, -1):
            f = "_".join(parts[:i])
            if re.search(r"\b%s\s*\(" % re.escape(f), text):
                return f
        return None

    return {n for n in content if (f := function_of(n)) is not None and f not in exported}


def content_of(content, name, row):
    return content.get(row) or content.get(name)


def check_content(rows, excluded, content, absent=frozenset()):
    """The errors of the content table: a line for no row, and a row of a
    substituting function without one. A tree built of some areas only
    exports some functions: content for one that a header declares but
    this tree does not export (absent) is no error there."""
    errors = []
    counts = {}
    for r in rows:
        counts[r[0]] = counts.get(r[0], 0) + 1
    row_names = {row_name(r[0], r[1], r[4], counts): r[0] for r in rows}
    known = set(row_names) | set(row_names.values()) | {n for n, _ in excluded}
    for name in sorted(set(content) - known - set(absent)):
        errors.append("content for %s, which is no row" % name)
    for row, name in sorted(row_names.items()):
        if SUBSTITUTING.search(name) and content_of(content, name, row) is None:
            errors.append("%s substitutes: its row %s needs content with something to substitute" % (name, row))
    return errors


def classify(ret, params, kinds):
    """Each parameter's role: ('object', fixture, how), ('source', kind),
    ('default', expr) or None."""
    roles = []
    for t, name in params:
        role = None
        for what, words, ktype, pattern in kinds:
            if what in ("getter", "store"):
                continue
            if ktype != t or (pattern is not None and not pattern.search(name)):
                continue
            if what == "object" and words[1] == "adopt" and ret != t:
                continue
            role = (what, *words)
            break
        roles.append(role)
    return roles


def rows_of(protos, kinds, excl_names, excl_types):
    rows, excluded = [], []
    for name in sorted(protos):
        ret, params, header = protos[name]
        roles = classify(ret, params, kinds)
        objects = [i for i, r in enumerate(roles) if r and r[0] == "object"]
        # a source that names the objects holding it counts only with one
        sources = [i for i, r in enumerate(roles) if r and r[0] == "source" and
                   (len(r) < 3 or (objects and roles[objects[0]][1] in r[2:]))]
        if not objects or not sources:
            continue
        why = excluded_name(excl_names, name)
        if why is None:
            why = next((excl_types[t] for t, _ in params if t in excl_types), None)
        if why is not None:
            excluded.append((name, why))
            continue
        for s in sources:
            rows.append((name, s, objects[0], ret, params, roles, header))
    return rows, excluded


def store_rows_of(protos, kinds, excl_names, excl_types):
    """(name, object index, value index, fixture, how, ret, params, roles,
    header) of every store; the stores excluded, with why."""
    rows, excluded = [], []
    for name in sorted(protos):
        ret, params, header = protos[name]
        for what, words, otype, pattern in kinds:
            if what != "store":
                continue
            fixture, how, vtype = words
            obj = next((i for i, (t, _) in enumerate(params) if t == otype), None)
            val = next((i for i, (t, pname) in enumerate(params) if i != obj and t == vtype and
                        (pattern is None or pattern.search(pname))), None)
            if obj is None or val is None:
                continue
            why = excluded_name(excl_names, name)
            if why is None:
                why = next((excl_types[t] for t, _ in params if t in excl_types), None)
            if why is not None:
                excluded.append((name, why))
                break
            rows.append((name, obj, val, fixture, how, ret, params, classify(ret, params, kinds), header))
            break
    return rows, excluded


def store_text(name, obj, val, fixture, how, ret, params, roles):
    vtype = params[val][0]
    lines = [
        "		(void)mem;",
        "		alias_fx::%s o;" % fixture,
        "		if (!o.make(mem))",
        "			return std::string(\"(out of memory)\");",
        "		%s v = alias ? (form == alias_fx::store_current ? o.current() : o.value(o.current(), \"new\"))" % vtype,
        "		              : o.value(mem, form == alias_fx::store_current ? \"old\" : \"new\");",
        "		if (v == nullptr)",
        "			return std::string(\"(out of memory)\");",
    ]
    args = []
    for i, ((t, _), r) in enumerate(zip(params, roles)):
        if i == obj:
            args.append("o.arg()")
        elif i == val:
            args.append("&v" if how == "ref" else "v")
        elif r and r[0] == "default" and r[1] == "out":
            lines.append("		std::remove_pointer_t<%s> v%d{};" % (t, i))
            args.append("&v%d" % i)
        elif r and r[0] == "default":
            args.append(r[1])
        else:
            args.append("alias_fx::store_arg<%s>(o)" % t)
    call = "%s(%s)" % (name, ", ".join(args))
    lines.append("		alias_fx::watch_begin(o.root(), true);")
    if ret == "void":
        lines.append("		%s;" % call)
        lines.append("		*released = alias_fx::watch_end(false, [] { return false; });")
        lines.append("		return o.state();")
    else:
        lines.append("		auto r = %s;" % call)
        lines.append("		*released = alias_fx::watch_end(false, [] { return false; });")
        lines.append("		return o.state() + alias_fx::repr(r);")
    return "\n".join(lines)


def excluded_name(excl_names, name):
    """The reason an exclusion by name (a pattern may end in *) gives."""
    if name in excl_names:
        return excl_names[name]
    return next((why for pat, why in excl_names.items() if "*" in pat and fnmatch.fnmatchcase(name, pat)), None)


def getter_pairs(protos, kinds, excl_names):
    """(setter, call template, getter) of every setter of process-wide text
    with its getter: named set_X and get_X, the getter taking nothing and
    returning text, the setter taking text; and the pairs TYPES names."""
    pairs = {}
    for name in sorted(protos):
        ret, params, _ = protos[name]
        m = re.match(r"(.*)\bset_(\w+)$", name)
        if m is None or excluded_name(excl_names, name) is not None:
            continue
        getter = m.group(1) + "get_" + m.group(2)
        g = protos.get(getter)
        if g is None or g[1] or g[0] != "const char *":
            continue
        args, used = [], False
        for t, _ in params:
            if t == "const char *" and not used:
                args.append("%s")
                used = True
            elif t == "const char *":
                args.append("\"q\"")
            else:
                args.append("{}")
        if used:
            pairs[(name, getter)] = "%s(%s)" % (name, ", ".join(args))
    for what, words, getter, _ in kinds:
        # a getter is a function of the exports, or an expression (a field)
        if what == "getter" and words[0] in protos and (getter in protos or not re.match(r"^\w+$", getter)):
            pairs[(words[0], getter)] = words[1]
    return [(s, c, g) for (s, g), c in sorted(pairs.items())]


def getter_name(getter):
    return re.sub(r"\W+", "_", getter).strip("_")


def getter_text(setter, call, getter):
    def with_(v):
        return call.replace("%s", v)
    if re.match(r"^\w+$", getter):
        getter += "()"
    lines = [
        "\t\t(void)mem;",
        "\t\tif (where > alias_fx::at_end) {",
        "\t\t\t*reached = -1;",
        "\t\t\treturn std::string(\"(no such source)\");",
        "\t\t}",
        "\t\talias_fx::kept_setting keep(%s, [](const char *v) { %s; });" % (getter, with_("v")),
        "\t\t%s;" % with_("alias_fx::getter_seed()"),
        "\t\talias_fx::getter_source s(%s, where, alias);" % getter,
        "\t\t%s;" % with_("s.text()"),
        "\t\t*reached = s.reached(%s);" % getter,
        "\t\treturn alias_fx::repr((const char *)%s);" % getter,
    ]
    return "\n".join(lines)


def call_text(name, src, obj, ret, params, roles, content=None):
    lines = []
    args = []
    text, other = content or ("nullptr", None)
    lines.append("\t\talias_fx::%s o;" % roles[obj][1])
    lines.append("\t\to.make(mem, %s);" % text)
    extra = 0
    for i, r in enumerate(roles):
        if i != obj and r and r[0] == "object":
            lines.append("\t\talias_fx::%s o%d;" % (r[1], i))
            lines.append("\t\to%d.make(mem, nullptr);" % i)
    record = roles[src][1] == "record"
    chunk = roles[src][1] == "chunk"
    lines.append("\t\talias_fx::source s(o, where, alias);")
    lines.append("\t\tif (%s) {" % ("!alias_fx::record_form(where)" if record else
                                     "!s.taken || !alias_fx::chunk_form(where)" if chunk else "!s.taken"))
    lines.append("\t\t\t*reached = -1;")
    lines.append("\t\t\treturn std::string(\"(no such source)\");")
    lines.append("\t\t}")
    for i, ((t, pname), r) in enumerate(zip(params, roles)):
        if t == "...":
            break
        prev = roles[i - 1] if i > 0 else None
        if i == obj:
            how = r[2]
            args.append("o.ref()" if how == "ref" else "o.arg()")
        elif r and r[0] == "object":
            args.append("o%d.ref()" % i if r[2] == "ref" else "o%d.arg()" % i)
        elif i == src and r[1] == "record":
            # a record the call only reads (const), or one it takes over
            lines.append("\t\talias_fx::record_source<%s> rec(o, where, alias);" % record_type(t))
            args.append("rec.get()" if t.startswith("const ") else "rec.take()")
        elif i == src:
            args.append({"text": "s.text()", "bytes": "s.bytes()", "blob_ptr": "s.blob_ptr()",
                         "blob": "s.blob", "chunk": "s.chunk(mem)"}[r[1]])
        elif r and r[0] == "source" and r[1] == "record":
            args.append("alias_fx::zero_record<%s>()" % record_type(t) if t.startswith("const ") else
                        "alias_fx::fresh_record<%s>(mem)" % record_type(t))
        elif r and r[0] == "source" and r[1] == "chunk":
            args.append("hpool_strdup(mem, %s)" % (other or "\"q\""))
        elif r and r[0] == "source":
            extra += 1
            args.append({"text": other or "\"q\"", "bytes": "kOther", "blob_ptr": "&q", "blob": "q"}[r[1]])
        elif t in INTEGER and r and r[0] == "default":
            args.append(r[1])
        elif t in INTEGER and i - 1 == src:
            args.append("(%s)s.n" % t)
        elif t in INTEGER and prev and prev[0] == "source":
            args.append("1")
        elif r and r[0] == "default" and r[1] == "out":
            lines.append("\t\tstd::remove_pointer_t<%s> v%d{};" % (t, i))
            args.append("&v%d" % i)
        elif r and r[0] == "default":
            args.append(r[1])
        else:
            args.append("{}")
    if extra:
        lines.insert(0, "\t\tDATA_BLOB q = data_blob_const(%s, %s);" % (other or "\"q\"", "sizeof(%s) - 1" % other if other else "1"))
        lines.insert(1, "\t\t(void)q;")
    call = "%s(%s)" % (name, ", ".join(args))
    adopt = roles[obj][2] == "adopt"
    over = "rec.overwritten()" if record else "s.overwritten()"
    lines.append("\t\tconst char *was = o.own();")
    lines.append("\t\talias_fx::watch_begin(o.root(), alias);")
    if adopt:
        lines.append("\t\to.adopt(%s);" % call)
        lines.append("\t\t*reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), %s);" % over)
        lines.append("\t\treturn o.state();")
    elif ret == "void":
        lines.append("\t\t%s;" % call)
        lines.append("\t\t*reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), %s);" % over)
        lines.append("\t\treturn o.state();")
    else:
        lines.append("\t\tauto r = %s;" % call)
        lines.append("\t\t*reached = alias_fx::watch_end(alias_fx::moved(was, o.own()), %s);" % over)
        lines.append("\t\treturn o.state() + alias_fx::repr(r);")
    return "\n".join(lines)


def record_type(t):
    """The record a pointer parameter points to: "const struct x *" and
    "struct x *" both give "struct x"."""
    t = t[len("const "):] if t.startswith("const ") else t
    return t[:-2] if t.endswith(" *") else t


def row_name(name, src, params, sources_of):
    return name if sources_of[name] == 1 else "%s_%s" % (name, params[src][1] or "arg%d" % src)


def generate(rows, out, content, getters=(), stores=()):
    headers = sorted({"gen/" + os.path.basename(h) if os.path.basename(os.path.dirname(h)) == "gen" else
                      os.path.basename(h) for h in [r[6] for r in rows] + [g[3] for g in getters] +
                      [st[8] for st in stores]})
    counts = {}
    for r in rows:
        counts[r[0]] = counts.get(r[0], 0) + 1
    parts = ["// Generated by tools/alias_rows.py from the exported prototypes; do not edit.",
             "#include \"util_alias/alias_generated.h\"", ""]
    # A format parameter given the object's own text: the seed holds no
    # conversion.
    pre = ["#pragma GCC diagnostic ignored \"-Wformat-security\"",
           "#pragma GCC diagnostic ignored \"-Wformat-nonliteral\"", "",
           "// Bytes for a second source: long enough for a fixed-size array.",
           "static const uint8_t kOther[32] = {'q'};", ""]
    parts += ["#include <korvi/%s>" % h for h in headers]
    parts += [""] + pre + ["namespace alias_gen {", "", "const std::vector<row> &generated_rows()", "{",
              "\tstatic const std::vector<row> table = {"]
    for name, src, obj, ret, params, roles, _ in rows:
        parts.append("\t        {\"%s\", [](HPOOL_CTX *mem, int where, bool alias, int *reached) -> std::string {" %
                     row_name(name, src, params, counts))
        parts.append(call_text(name, src, obj, ret, params, roles,
                               content_of(content, name, row_name(name, src, params, counts))).replace(
                                   "\t\t", "\t\t         "))
        parts.append("\t         }},")
    for setter, call, getter, _ in getters:
        parts.append("\t        {\"%s_from_%s\", [](HPOOL_CTX *mem, int where, bool alias, int *reached) -> std::string {" %
                     (setter, getter_name(getter)))
        parts.append(getter_text(setter, call, getter).replace("\t\t", "\t\t         "))
        parts.append("\t         }},")
    parts += ["\t};", "\treturn table;", "}", "", "const std::vector<store_row> &generated_store_rows()", "{",
              "\tstatic const std::vector<store_row> table = {"]
    for name, obj, val, fixture, how, ret, params, roles, _ in stores:
        parts.append("\t        {\"%s\", [](HPOOL_CTX *mem, int form, bool alias, int *released) -> std::string {" %
                     name)
        parts.append(store_text(name, obj, val, fixture, how, ret, params, roles).replace("\t\t", "\t\t         "))
        parts.append("\t         }},")
    parts += ["\t};", "\treturn table;", "}", "", "} // namespace alias_gen", ""]
    text = "\n".join(parts)
    korvi_exports.write_if_changed(out, text)


def main(argv):
    listing = argv and argv[0] == "--list"
    if listing:
        argv = argv[1:]
    try:
        h = argv.index("--headers")
        e = argv.index("--exports")
    except ValueError:
        sys.stderr.write(__doc__)
        return 2
    fixed = argv[:h]
    dirs, lists = argv[h + 1:e], argv[e + 1:]
    if len(fixed) != (3 if listing else 4):
        sys.stderr.write(__doc__)
        return 2
    types_path, excl_path, content_path = fixed[-3:]
    protos = prototypes(dirs, set(korvi_exports.read_names(lists)))
    excl_names, excl_types = read_exclusions(excl_path)
    kinds = read_types(types_path)
    rows, excluded = rows_of(protos, kinds, excl_names, excl_types)
    stores, store_excluded = store_rows_of(protos, kinds, excl_names, excl_types)
    getters = [(s, c, g, protos[s][2]) for s, c, g in getter_pairs(protos, kinds, excl_names)]
    content = read_content(content_path)
    exported = set(korvi_exports.read_names(lists))
    errors = check_content(rows, excluded, content, declared_unexported(dirs, content, exported))
    if errors:
        for e in errors:
            sys.stderr.write("%s: %s\n" % (content_path, e))
        return 1
    if listing:
        counts = {}
        for r in rows:
            counts[r[0]] = counts.get(r[0], 0) + 1
        for name, src, _, _, params, _, _ in rows:
            row = row_name(name, src, params, counts)
            print("row %s%s" % (row, " (content)" if content_of(content, name, row) else ""))
        for setter, _, getter, _ in getters:
            print("row %s_from_%s (getter)" % (setter, getter_name(getter)))
        for st in stores:
            print("row %s (store)" % st[0])
        for name, why in excluded + store_excluded:
            print("excluded %s: %s" % (name, why))
        reasons = {}
        for _, why in excluded:
            reasons[why] = reasons.get(why, 0) + 1
        for why in sorted(reasons, key=lambda w: (-reasons[w], w)):
            print("%4d excluded: %s" % (reasons[why], why))
        print("%d store rows" % len(stores))
        print("%d rows from %d functions (%d with content), %d getter rows, %d functions excluded" %
              (len(rows), len(counts), sum(1 for n in counts if any(content_of(content, n, row_name(*r[:2], r[4], counts))
                                                                   for r in rows if r[0] == n)), len(getters),
               len(excluded)))
        return 0
    generate(rows, fixed[0], content, getters, stores)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
