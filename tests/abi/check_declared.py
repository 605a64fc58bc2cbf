#!/usr/bin/env python3
"""What the public headers declare exported is what the library exports:
every KORVI_EXPORT declaration of the hand-written and generated headers is
a dynamic symbol of the library, and every dynamic symbol is declared so.

    check_declared.py CC LIBRARY INCLUDE_DIR...

The headers go through the C preprocessor (CC -E), so declarations that a
macro writes count like the others; each INCLUDE_DIR is a directory
holding korvi/."""
import pathlib
import re
import subprocess
import sys
import tempfile

MARK = "__korvi_declared_export__"
# attributes and qualifiers that stand in a declaration besides its name
ATTRS = re.compile(r"__attribute__\s*\(\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)\)|\b__restrict\b|\b__extension__\b")


def declared(cc, include_dirs):
    headers = []
    for d in include_dirs:
        root = pathlib.Path(d)
        headers += sorted(str(p.relative_to(root)) for p in root.glob("korvi/**/*.h"))
    prelude = ["#include <korvi/export.h>", "#undef KORVI_EXPORT", "#define KORVI_EXPORT %s" % MARK]
    text = "\n".join(prelude + ["#include <%s>" % h for h in headers]) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".c") as tu:
        tu.write(text)
        tu.flush()
        cmd = [cc, "-E", "-std=gnu99", "-D_GNU_SOURCE"] + ["-I%s" % d for d in include_dirs] + [tu.name]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("preprocessing the headers failed:\n" + run.stderr)
        out = run.stdout
    names = {}
    where = "?"
    for m in re.finditer(r'^# (\d+) "([^"]*)"|%s' % MARK, out, re.M):
        if m.group(1):
            where = m.group(2)
            continue
        depth, j = 0, m.end()
        while j < len(out) and not (out[j] == ";" and depth == 0):
            depth += {"(": 1, ")": -1}.get(out[j], 0)
            j += 1
        stmt = ATTRS.sub(" ", re.sub(r"^#.*$", " ", out[m.end():j], flags=re.M))
        names.setdefault(name_of(stmt), where)
    return names


def name_of(stmt):
    """The declared name: a function's (also one returning a function
    pointer, "T (*f(args))(args)") or an object's."""
    fp = re.match(r"[^(]*\(\s*\*\s*([A-Za-z_]\w*)\s*\(", stmt)
    if fp:
        return fp.group(1)
    fn = re.match(r"[^(=]*?([A-Za-z_]\w*)\s*\(", stmt)
    if fn and not re.match(r"\s*extern\b", stmt):
        return fn.group(1)
    head = re.sub(r"\[[^\]]*\]", "", stmt.split("=")[0])
    return re.findall(r"[A-Za-z_]\w*", head)[-1]


def exported(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        sym = line.split()[-1].split("@")[0]
        if not re.fullmatch(r"KORVI_\d+", sym):
            names.add(sym)
    return names


def main(argv):
    cc, lib, dirs = argv[0], argv[1], argv[2:]
    decl = declared(cc, dirs)
    have = exported(lib)
    missing = sorted(set(decl) - have)
    extra = sorted(have - set(decl))
    for n in missing:
        print("declared exported but not a dynamic symbol: %s (%s)" % (n, decl[n]))
    for n in extra:
        print("exported but declared in no public header: %s" % n)
    print("%d declared, %d exported, %d declared only, %d exported only"
          % (len(decl), len(have), len(missing), len(extra)))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
