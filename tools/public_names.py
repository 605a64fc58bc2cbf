#!/usr/bin/env python3
"""The operations the interface documents publish, against what the library
exports.

    public_names.py --collect DOCS_DIR --lib libkorvi.so --out tools/public_names.txt
    public_names.py --lib libkorvi.so --names tools/public_names.txt
                    --internal tools/public_names_internal.txt

--collect reads the interface documents (every *.md under DOCS_DIR) and
writes, one a line, each operation name they give as public: a print
routine (ndr_print_*, always exported) and a function of the library
whose line calls it public or exported (of the functions only: such a line
names record types and fields too), and a name that opens a list item or
a table row followed by its argument list, built or not. Every name of a
line that says internal, file-local, private or static is left out (the
line does not tell which name the word is about), and so are the
placeholders of a naming rule (ndr_push_T, dcerpc_C_r). The list is kept in the tree so
that the check needs no copy of the documents.

The check compares that list with `nm -D` of the library: every name must
be exported, or stand in the internal list with its reason ("name reason
..."); a listed name that is exported after all is refused too, so the list
says only what is true. A reason that begins "expected-exported" marks a
name that another branch is building: tolerated exported or not."""

import argparse
import glob
import os
import re
import subprocess
import sys

TICK = re.compile(r"`([A-Za-z_][A-Za-z0-9_]*)`")
DEF_POINT = re.compile(r"^\s*(?:[-*]|\d+\.|\|)\s*(?:\*\*)?`([a-z_][A-Za-z0-9_]*)`(?:\*\*)?")
# what follows a defined name: its argument list, not a field's type
ARGS = re.compile(r"^\s*(?::\s*)?(?:\|\s*)?\(([^)]*)\)|^:\s*arguments|^:\s*takes")
NOT_ARGS = re.compile(r"^(u?int|u\d|signed|unsigned|bool|boolean|enum|bitmap|union|type|Part|token|allocator|"
                      r"integer|int\b|flags?\b|GSS|\d|opnum|struct|generated|shared|string|pointer|list|text|"
                      r"record|NTTIME|`|hyper|byte|count|below|see|array|optional|in\b|out\b)", re.I)
# "private" designates a routine unless it qualifies a thing ("private data")
INTERNAL = re.compile(r"\binternal|file-local|\bprivate\b(?![ _-]+(?:data|pointer|pointers|state|states|record|key|keys|"
                      r"type|part|memory|context|field|slot|structure|value|values|header|name|information|area|"
                      r"copy|half))|\bstatic\b|not exported|local to|hidden|unexported|not public|module-local|"
                      r"file-static|helper of", re.I)
PUBLIC = re.compile(r"\bpublic\b|\bexported\b", re.I)
PLACEHOLDER = re.compile(r"_[A-Z]_|_[A-Z]$|_$|_<")
OPERATION = re.compile(r"^_?[a-z][A-Za-z0-9]*_[A-Za-z0-9_]+$")


def functions_of(lib):
    """Every function the library defines, exported or not, by its name in
    the global namespace."""
    out = subprocess.run(["nm", "-C", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = set()
    for ln in out.splitlines():
        parts = ln.split(None, 2)
        if len(parts) == 3 and parts[1] in ("T", "t"):
            n = parts[2].split("(")[0].split("@")[0]
            if "::" not in n and " " not in n and "<" not in n:
                names.add(n)
    return names


def collect(docs, functions):
    given = set()
    internal = set()
    for path in sorted(glob.glob(os.path.join(docs, "*.md"))):
        with open(path, encoding="utf-8") as fh:
            for line in fh:
                names = TICK.findall(line)
                if not names:
                    continue
                m = DEF_POINT.match(line)
                if INTERNAL.search(line):
                    # every name of the line: which of them the word is
                    # about is not told apart, so a line that calls one
                    # name internal takes the others out of the list too
                    internal.update(names)
                    continue
                public_line = PUBLIC.search(line) is not None
                for n in names:
                    if n in functions and (n.startswith("ndr_print_") or public_line):
                        given.add(n)
                if m:
                    a = ARGS.match(line[m.end():])
                    if a and not (a.group(1) is not None and NOT_ARGS.match(a.group(1).strip())):
                        given.add(m.group(1))
    return sorted(n for n in given - internal if OPERATION.match(n) and not PLACEHOLDER.search(n))


def read_internal(path):
    """{name: reason}; a line without a reason is an error."""
    kept, bad = {}, []
    with open(path, encoding="utf-8") as fh:
        for i, line in enumerate(fh, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, reason = line.partition(" ")
            if not reason.strip():
                bad.append("%s:%d: %s has no reason" % (path, i, name))
            kept[name] = reason.strip()
    return kept, bad


def exported_names(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    return {ln.split()[-1].split("@")[0] for ln in out.splitlines() if ln.strip()}


def check(names, exported, kept):
    """The complaints: names neither exported nor listed, listed names
    that are exported."""
    out = []
    for n in names:
        if n in exported:
            if n in kept and not kept[n].startswith("expected-exported"):
                out.append("%s is exported but listed as internal" % n)
        elif n not in kept:
            out.append("%s is published but neither exported nor listed as internal with its reason" % n)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--collect")
    ap.add_argument("--out")
    ap.add_argument("--lib")
    ap.add_argument("--names")
    ap.add_argument("--internal")
    a = ap.parse_args()
    if a.collect:
        text = "".join(n + "\n" for n in collect(a.collect, functions_of(a.lib)))
        with open(a.out, "w", encoding="utf-8") as fh:
            fh.write(text)
        return 0
    with open(a.names, encoding="utf-8") as fh:
        names = [ln.strip() for ln in fh if ln.strip() and not ln.startswith("#")]
    kept, bad = read_internal(a.internal)
    problems = bad + check(names, exported_names(a.lib), kept)
    for p in problems:
        print(p)
    print("%d published names, %d listed as internal: %s" % (len(names), len(kept), "ok" if not problems else
                                                            "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
