#!/usr/bin/env python3
"""Derives the alias rows from the exported prototypes and writes the test
source that runs them.

    alias_rows.py OUT.cpp TYPES EXCLUSIONS --headers DIR... --exports LIST...
    alias_rows.py --list TYPES EXCLUSIONS --headers DIR... --exports LIST...

A row is an exported function (a name of the export lists, declared
KORVI_EXPORT in a header of the DIRs) that takes an object it grows or
writes together with a pointer to bytes, text or a record: a parameter
whose type TYPES names as an object and another whose type it names as a
source. The row makes the object, passes its own bytes (their start, a
middle, their end) as the source, and states what the call left; the test
compares that with the same call given a copy of those bytes. A function
with several sources gives a row for each. EXCLUSIONS names the functions
(or parameter types) the rule matches but the harness cannot call
meaningfully, each with its reason; --list prints the rows and the
exclusions instead of writing the source."""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
import korvi_exports  # noqa: E402

DECL = re.compile(r"KORVI_EXPORT\s+([^;{}()]*?)\b([A-Za-z_]\w*)\s*\(")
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
            head, _, tail = line.partition(":")
            words = head.split()
            pattern = None
            if "~" in tail:
                tail, pattern = tail.split("~", 1)
                pattern = re.compile(pattern.strip())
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


def classify(ret, params, kinds):
    """Each parameter's role: ('object', fixture, how), ('source', kind),
    ('default', expr) or None."""
    roles = []
    for t, name in params:
        role = None
        for what, words, ktype, pattern in kinds:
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
        why = excl_names.get(name)
        if why is None:
            why = next((excl_types[t] for t, _ in params if t in excl_types), None)
        if why is not None:
            excluded.append((name, why))
            continue
        for s in sources:
            rows.append((name, s, objects[0], ret, params, roles, header))
    return rows, excluded


def call_text(name, src, obj, ret, params, roles):
    lines = []
    args = []
    lines.append("\t\talias_fx::%s o;" % roles[obj][1])
    lines.append("\t\to.make(mem);")
    extra = 0
    for i, r in enumerate(roles):
        if i != obj and r and r[0] == "object":
            lines.append("\t\talias_fx::%s o%d;" % (r[1], i))
            lines.append("\t\to%d.make(mem);" % i)
    lines.append("\t\talias_fx::source s(o, where, alias);")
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
            lines.append("\t\talias_fx::record_source<%s> rec(o, where, alias);" % t[len("const "):-2])
            args.append("rec.get()")
        elif i == src:
            args.append({"text": "s.text()", "bytes": "s.bytes()", "blob_ptr": "s.blob_ptr()",
                         "blob": "s.blob"}[r[1]])
        elif r and r[0] == "source" and r[1] == "record":
            args.append("{}")
        elif r and r[0] == "source":
            extra += 1
            args.append({"text": "\"q\"", "bytes": "kOther", "blob_ptr": "&q", "blob": "q"}[r[1]])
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
        lines.insert(0, "\t\tDATA_BLOB q = data_blob_const(\"q\", 1);")
        lines.insert(1, "\t\t(void)q;")
    call = "%s(%s)" % (name, ", ".join(args))
    adopt = roles[obj][2] == "adopt"
    if adopt:
        lines.append("\t\to.adopt(%s);" % call)
        lines.append("\t\treturn o.state();")
    elif ret == "void":
        lines.append("\t\t%s;" % call)
        lines.append("\t\treturn o.state();")
    else:
        lines.append("\t\tauto r = %s;" % call)
        lines.append("\t\treturn o.state() + alias_fx::repr(r);")
    return "\n".join(lines)


def row_name(name, src, params, sources_of):
    return name if sources_of[name] == 1 else "%s_%s" % (name, params[src][1] or "arg%d" % src)


def generate(rows, out):
    headers = sorted({"gen/" + os.path.basename(r[6]) if os.path.basename(os.path.dirname(r[6])) == "gen" else
                      os.path.basename(r[6]) for r in rows})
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
        parts.append("\t        {\"%s\", [](HPOOL_CTX *mem, int where, bool alias) -> std::string {" %
                     row_name(name, src, params, counts))
        parts.append(call_text(name, src, obj, ret, params, roles).replace("\t\t", "\t\t         "))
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
    if len(fixed) != (2 if listing else 3):
        sys.stderr.write(__doc__)
        return 2
    types_path, excl_path = fixed[-2:]
    protos = prototypes(dirs, set(korvi_exports.read_names(lists)))
    excl_names, excl_types = read_exclusions(excl_path)
    rows, excluded = rows_of(protos, read_types(types_path), excl_names, excl_types)
    if listing:
        counts = {}
        for r in rows:
            counts[r[0]] = counts.get(r[0], 0) + 1
        for name, src, _, _, params, _, _ in rows:
            print("row %s" % row_name(name, src, params, counts))
        for name, why in excluded:
            print("excluded %s: %s" % (name, why))
        print("%d rows from %d functions, %d functions excluded" % (len(rows), len(counts), len(excluded)))
        return 0
    generate(rows, fixed[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
