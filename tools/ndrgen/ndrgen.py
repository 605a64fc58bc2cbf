#!/usr/bin/env python3
"""ndrgen: reads one IDL file (and the files it imports) and writes the
generated marshalling for it.

    ndrgen.py [-I dir]... --header H --source S --internal I [--exports E]
              [--depfile D] [--no-name-check] file.idl
    ndrgen.py --check-names STAMP [--depfile D] file.idl...

H is the public C header (<korvi/gen/ndr_<file>.h>), S the C++ source and
I the internal header ("ndr/ndr_<file>_int.h") with the prototypes of the
routines that are not exported. E lists the names H declares exported, one
a line: the library's version script takes the generated names from these
lists, so header and export set cannot disagree. D, a depfile, names what
the run read: the file, its imports and the generator's own modules. An
output whose bytes would not change is left as it is, so a build that
regenerates it recompiles nothing on its account.

A file's run also refuses a name that another file of its directory
defines, which means reading all of them; a build passes --no-name-check
and runs --check-names once over the directory instead, so that each
file's run depends on what it imports only."""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl import IdlError, parse_file, parse_text, unquote  # noqa: E402
from model import Model, Call  # noqa: E402
from gen_c import Gen  # noqa: E402
from gen_common import parse_uuid  # noqa: E402


class IfaceInfo:
    pass


def find_import(name, dirs, here):
    for d in [here] + dirs:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    raise IdlError(here, 0, "cannot find import %s" % name)


def defined_names(tree):
    """(name, line) of every interface, generated type and call a file
    defines: each becomes an exported ndr_table_, ndr_print_ or call
    routine. External types are declared by every file that uses them."""
    for item in tree.items:
        if isinstance(item, tuple):
            continue
        yield item.name, item.line
        for it in item.items:
            if isinstance(it, tuple) or getattr(it, "kind", None) == "external":
                continue
            yield it.name, it.line


def check_unique_names(path, tree):
    """Every IDL file beside this one is one library: a name defined in two
    of them would give two exported routines of one name. Files that do
    not mention any of our names at all are not parsed."""
    own = {}
    for name, line in defined_names(tree):
        own.setdefault(name, line)
    if not own:
        return
    words = re.compile(r"\b(?:%s)\b" % "|".join(re.escape(n) for n in sorted(own)))
    here = os.path.abspath(path)
    for other in sorted(glob.glob(os.path.join(os.path.dirname(here), "*.idl"))):
        if os.path.abspath(other) == here:
            continue
        with open(other, encoding="utf-8") as fh:
            text = fh.read()
        if not words.search(text):
            continue
        for name, _ in defined_names(parse_text(text, other)):
            if name in own:
                raise IdlError(path, own[name], "%s is also defined in %s: exported names must be unique"
                               % (name, os.path.basename(other)))


def check_names_across(paths):
    """What check_unique_names does for each of paths, in one pass over
    them all."""
    first = {}
    for path in sorted(paths, key=os.path.basename):
        for name, line in defined_names(parse_file(path)):
            where = first.setdefault(name, (path, line))
            if where[0] != path:
                raise IdlError(path, line, "%s is also defined in %s: exported names must be unique"
                               % (name, os.path.basename(where[0])))


def load(model, path, dirs, own, seen, deps, check_names=True):
    if path in seen:
        return None
    seen.add(path)
    tree = parse_file(path)
    if own and check_names:
        check_unique_names(path, tree)
    imports = []
    for imp in tree.imports:
        p = find_import(imp, dirs, os.path.dirname(path))
        deps.append(p)
        load(model, p, dirs, False, seen, deps)
        imports.append(os.path.splitext(os.path.basename(imp))[0])
    for item in tree.items:
        if isinstance(item, tuple):
            continue
        iface = item
        pdefault = iface.attrs.arg("pointer_default", 0, "unique")
        info = IfaceInfo()
        info.name = iface.name
        info.attrs = iface.attrs
        info.calls = []
        info.consts = []
        info.quotes = []
        info.uuid = None
        if iface.attrs.has("uuid"):
            info.uuid = unquote(iface.attrs.arg("uuid")).lower()
            info.guid_fields = parse_uuid(info.uuid, path, iface.line)
        ver = iface.attrs.arg("version", 0, "0.0")
        major, _, minor = ver.partition(".")
        info.version_word = "0x%08x" % ((int(minor or "0") << 16) | int(major))
        info.helpstring = unquote(iface.attrs.arg("helpstring")) if iface.attrs.has("helpstring") else None
        info.endpoints = [unquote(e) for e in iface.attrs.args("endpoint")]
        info.authservices = [unquote(a) for a in iface.attrs.args("authservice")] or (["host"] if info.uuid else [])
        names = set()
        for it in iface.items:
            if isinstance(it, tuple):
                if it[0] == "cpp_quote":
                    info.quotes.append(it[1])
                elif it[0] == "const":
                    info.consts.append((it[1], it[2]))
                continue
            if hasattr(it, "params"):
                if it.name in names:
                    raise IdlError(path, it.line, "call %s declared twice" % it.name)
                names.add(it.name)
                if own:
                    info.calls.append(Call(it, model, len(info.calls)))
                continue
            model.add_decl(it, own, pdefault)
        if own:
            model.interfaces.append(info)
    return imports


def generate_all(path, dirs, header_include=None, check_names=True):
    """(header, source, internal header, export list, imported files)."""
    model = Model(path)
    deps = []
    imports = load(model, path, dirs, True, set(), deps, check_names)
    base = os.path.splitext(os.path.basename(path))[0]
    g = Gen(model, base, imports, header_include)
    header = g.emit_header()
    source = g.emit_source()
    internal = g.emit_internal()
    return header, source, internal, g.emit_exports(), deps


def generate(path, dirs, header_include=None):
    header, source, internal, _, deps = generate_all(path, dirs, header_include)
    return header, source, internal, deps


def write_file(path, text):
    """Writes text to path unless path already holds exactly these bytes:
    an untouched output keeps its time, and the build (which rechecks
    times after the run) skips whatever depends on it."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as fh:
            if fh.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def own_modules():
    """The generator's own source files this run has loaded."""
    here = os.path.dirname(os.path.abspath(__file__))
    files = set()
    for mod in list(sys.modules.values()):
        f = getattr(mod, "__file__", None)
        if f and os.path.dirname(os.path.abspath(f)) == here:
            files.add(os.path.abspath(f))
    return sorted(files)


def depfile_path(p):
    # make syntax, as the build tool reads it: a space, '#' or '$' would
    # otherwise end or change the name
    return os.path.abspath(p).replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")


def write_depfile(path, target, deps):
    names = []
    for d in deps + own_modules():
        if d not in names:
            names.append(d)
    text = "%s: \\\n" % depfile_path(target)
    text += " \\\n".join("  " + depfile_path(d) for d in names) + "\n"
    write_file(path, text)


def main(argv):
    ap = argparse.ArgumentParser(description="generate NDR marshalling from IDL")
    ap.add_argument("-I", dest="dirs", action="append", default=[])
    ap.add_argument("--header")
    ap.add_argument("--source")
    ap.add_argument("--internal")
    ap.add_argument("--exports", default=None, help="where to write the exported names")
    ap.add_argument("--header-include", default=None,
                    help="how the source includes the header (default <korvi/gen/ndr_<file>.h>)")
    ap.add_argument("--depfile", default=None, help="where to write the files the run read")
    ap.add_argument("--no-name-check", action="store_true",
                    help="leave the names of the other files of the directory to a --check-names run")
    ap.add_argument("--check-names", metavar="STAMP", default=None,
                    help="only check that no two of the files define one name, then write STAMP")
    ap.add_argument("idl", nargs="+")
    a = ap.parse_args(argv)
    if a.check_names:
        try:
            check_names_across(a.idl)
        except IdlError as e:
            sys.stderr.write("ndrgen: %s\n" % e)
            return 1
        write_file(a.check_names, "".join(os.path.basename(p) + "\n" for p in sorted(a.idl)))
        if a.depfile:
            write_depfile(a.depfile, a.check_names, [os.path.abspath(p) for p in a.idl])
        return 0
    if len(a.idl) != 1 or not (a.header and a.source and a.internal):
        ap.error("one IDL file, --header, --source and --internal are needed")
    try:
        header, source, internal, exports, deps = generate_all(a.idl[0], a.dirs, a.header_include,
                                                               not a.no_name_check)
    except IdlError as e:
        sys.stderr.write("ndrgen: %s\n" % e)
        return 1
    write_file(a.header, header)
    write_file(a.internal, internal)
    write_file(a.source, source)
    if a.exports:
        write_file(a.exports, exports)
    if a.depfile:
        write_depfile(a.depfile, a.header, [os.path.abspath(a.idl[0])] + [os.path.abspath(d) for d in deps])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
