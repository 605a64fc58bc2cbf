#!/usr/bin/env python3
"""Every include between areas that the library's sources make is one that
cmake/areas.txt allows.

    check_includes.py [--all] AREAS_FILE HEADERS_FILE ROOT [GEN_DIR]

The call check (check_layers.py) reads undefined symbols, so what a header
hands over without a call (an inline function, a template, a struct's
fields, a macro, a type a hook is called through) passes it. This check
reads the #include lines instead: a file of area A may include only headers
of A and of the areas A's line names.

Which area a file belongs to:
  ROOT/src/<area>/...          <area> (the directory database's modules too)
  GEN_DIR/<area>/...           <area> (generated sources and private headers)
  include/korvi/gen/*.h        ndr (the marshalling generator writes them)
  include/korvi/<name>.h       the area HEADERS_FILE names for it; unnamed,
                               the area <name> is or starts with followed
                               by "_" (hpool_dict.h: hpool)
A public header (under ROOT/include or GEN_DIR/include) that has no area
this way is refused: the check cannot tell what may include it. Includes
of "<area>/..." (internal headers, from the src/ root) belong to <area>;
anything else (<stdint.h>, <krb5.h>) is not the check's business.

An include is followed the way the compiler follows it, so that the form
of the line does not hide where it leads: a quoted name is looked up
beside the including file first (so "../kloop/x.h" is kloop's header),
then, as an angled one, in the include path (include/, the generated
include/, src/, the generated tree); a name given by a macro (#include
SOME_HEADER) is the text of the macro's #define in the tree, and a macro
the check cannot follow to a header name is refused; every file an
include reaches inside the tree is read as well, whatever its suffix (the
.def tables, .inc fragments). A name that is nowhere on disk (a generated
header when no GEN_DIR is given) is placed by its name, as above.

HEADERS_FILE lines are "area: header.h header.h ..." (an indented line
continues the one above), "#" starts a comment. The area "any" names
headers every area may include (the export macros, a type or inline code
that reaches nothing): such a header may itself include only "any" headers.
An internal header is named there by its path below src/ (util/blob/byteorder.h)."""
import argparse
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layers import parse_areas  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INCLUDE_MACRO = re.compile(r'^\s*#\s*include\s+([A-Za-z_]\w*)(.*)$')
DEFINE = re.compile(r'^\s*#\s*define\s+([A-Za-z_]\w*)(?!\()\s+(.*?)\s*$')
SOURCES = (".h", ".hpp", ".c", ".cpp", ".inc", ".def")
MACRO = "a macro"
SHOWN_PER_PAIR = 5
ANY = "any"


def parse_headers(text, known):
    """{header file name: area} from the headers file."""
    owner = {}
    area = None
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        if line[0].isspace() and area is not None:
            names = line.split()  # continues the area above
        else:
            m = re.fullmatch(r"([a-z0-9_]+)\s*:(.*)", line.strip())
            if not m:
                raise ValueError("line %d: expected 'area: header.h ...': %r" % (lineno, raw))
            area, names = m.group(1), m.group(2).split()
            if area not in known and area != ANY:
                raise ValueError("line %d: %s is not an area of the areas file" % (lineno, area))
        for h in names:
            if h in owner:
                raise ValueError("line %d: %s given twice" % (lineno, h))
            owner[h] = area
    return owner


def public_area(name, owner, known):
    """The area of include/korvi/<name>; None when nothing gives one."""
    if name.startswith("gen/"):
        return "ndr"
    if name in owner:
        return owner[name]
    stem = name[:-2] if name.endswith(".h") else name
    best = None
    for a in known:
        if (stem == a or stem.startswith(a + "_")) and (best is None or len(a) > len(best)):
            best = a
    return best


def walk(top):
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCES):
                yield os.path.join(root, f)


def files_with_areas(root, gen_dir, owner, known):
    """[(path, shown path, area)] of every file the check reads, and the
    public headers that have no area."""
    out = []
    orphans = []
    for area in sorted(known):
        d = os.path.join(root, "src", area)
        if os.path.isdir(d):
            for p in walk(d):
                internal = os.path.relpath(p, os.path.join(root, "src")).replace(os.sep, "/")
                out.append((p, os.path.relpath(p, root), owner.get(internal, area)))
    pub_dirs = [(os.path.join(root, "include", "korvi"), "include/korvi")]
    if gen_dir:
        for area in sorted(known):
            d = os.path.join(gen_dir, area)
            if os.path.isdir(d):
                out.extend((p, "gen/" + os.path.relpath(p, gen_dir), area) for p in walk(d))
        pub_dirs.append((os.path.join(gen_dir, "include", "korvi"), "gen/include/korvi"))
    for d, shown in pub_dirs:
        if not os.path.isdir(d):
            continue
        for p in walk(d):
            name = os.path.relpath(p, d).replace(os.sep, "/")
            area = public_area(name, owner, known)
            if area is None:
                orphans.append(shown + "/" + name)
            else:
                out.append((p, shown + "/" + name, area))
    return out, orphans


class Tree:
    """Where the files of the tree are and how an include finds one."""

    def __init__(self, root, gen_dir, owner, known):
        self.root, self.gen_dir, self.owner, self.known = root, gen_dir, owner, known
        self.search = [os.path.join(root, "include"), os.path.join(root, "src")]
        if gen_dir:
            self.search[1:1] = [os.path.join(gen_dir, "include")]
            self.search.append(gen_dir)
        self.defines = collections.defaultdict(set)

    def place(self, path):
        """(shown path, area) of a file on disk; (None, None) when it is
        outside the tree or in no area's folder."""
        path = os.path.normpath(os.path.abspath(path))
        tops = [(os.path.join(self.root, "include", "korvi"), "include/korvi", True)]
        if self.gen_dir:
            tops.append((os.path.join(self.gen_dir, "include", "korvi"), "gen/include/korvi", True))
        tops.append((os.path.join(self.root, "src"), "src", False))
        if self.gen_dir:
            tops.append((self.gen_dir, "gen", False))
        for top, shown, public in tops:
            top = os.path.normpath(os.path.abspath(top))
            if not path.startswith(top + os.sep):
                continue
            rel = os.path.relpath(path, top).replace(os.sep, "/")
            if public:
                return shown + "/" + rel, public_area(rel, self.owner, self.known) or "?"
            first = rel.split("/", 1)[0]
            if "/" not in rel or first not in self.known:
                return None, None
            return shown + "/" + rel, (self.owner.get(rel, first) if shown == "src" else first)
        return None, None

    def resolve(self, kind, target, includer):
        """The file an include opens, as the compiler looks it up; None
        when it is not on disk under the tree's include path."""
        dirs = ([os.path.dirname(includer)] if kind == '"' else []) + self.search
        for d in dirs:
            c = os.path.join(d, target)
            if os.path.isfile(c):
                return c
        return None

    def expand(self, name, depth=0):
        """[(kind, header name)] a macro an include names may stand for;
        None when one of its definitions is not a header name."""
        values = self.defines.get(name)
        if not values or depth > 8:
            return None
        out = []
        for v in sorted(values):
            m = re.fullmatch(r'([<"])([^>"]+)[>"]', v)
            if m:
                out.append((m.group(1), m.group(2)))
                continue
            if not re.fullmatch(r"[A-Za-z_]\w*", v):
                return None
            more = self.expand(v, depth + 1)
            if more is None:
                return None
            out.extend(more)
        return out

    def by_name(self, kind, target, includer):
        """The area of an included name that is on no disk, or None when
        it is outside the tree."""
        if target.startswith("."):
            return self.place(os.path.join(os.path.dirname(includer), target))[1]
        if target.startswith("korvi/"):
            return public_area(target[len("korvi/"):], self.owner, self.known) or "?"
        first = target.split("/", 1)[0]
        if "/" in target and first in self.known:
            return self.owner.get(target, first)
        if kind == '"' and "/" not in target:
            return "."  # beside the including file: its own area
        return None


def includes(files, tree):
    """[(shown path, line, included name, from area, to area)] for every
    include of another area's header, "?" for a public header of no area,
    MACRO for an include through a macro that leads to no header name.
    Files the includes reach inside the tree are read too."""
    texts = {}
    for path, _, _ in files:
        with open(path, errors="replace") as f:
            texts[path] = f.read().splitlines()
        for line in texts[path]:
            m = DEFINE.match(line)
            if m:
                tree.defines[m.group(1)].add(m.group(2))
    found = []
    seen = {os.path.normpath(os.path.abspath(p)) for p, _, _ in files}
    queue = list(files)
    while queue:
        path, shown, area = queue.pop(0)
        if path not in texts:
            with open(path, errors="replace") as f:
                texts[path] = f.read().splitlines()
        for lineno, line in enumerate(texts[path], 1):
            m = INCLUDE.match(line)
            if m:
                targets = [(m.group(1), m.group(2), m.group(2))]
            else:
                mm = INCLUDE_MACRO.match(line)
                if not mm:
                    continue
                expanded = tree.expand(mm.group(1))
                if expanded is None:
                    found.append((shown, lineno, mm.group(1), area, MACRO))
                    continue
                targets = [(k, t, "%s (%s)" % (mm.group(1), t)) for k, t in expanded]
            for kind, target, named in targets:
                hit = tree.resolve(kind, target, path)
                if hit is not None:
                    hit_shown, to = tree.place(hit)
                    key = os.path.normpath(os.path.abspath(hit))
                    if to is not None and key not in seen:
                        seen.add(key)
                        queue.append((hit, hit_shown, to))
                else:
                    to = tree.by_name(kind, target, path)
                if to is None or to == "." or to == area or to == ANY:
                    continue
                found.append((shown, lineno, named, area, to))
    return found


def violations(found, allowed):
    return [i for i in found if i[4] not in allowed.get(i[3], ())]


def report(bad, order, show_all, out):
    rank = {a: i for i, a in enumerate(order)}
    rank["?"] = len(order)
    rank[MACRO] = len(order) + 1
    rank[ANY] = -1
    by_pair = collections.defaultdict(list)
    for item in bad:
        by_pair[(item[3], item[4])].append(item)
    for pair in sorted(by_pair, key=lambda p: (rank[p[0]], rank[p[1]])):
        items = by_pair[pair]
        if pair[1] == "?":
            print("%s -> a public header of no area: %d includes" % (pair[0], len(items)), file=out)
        elif pair[1] == MACRO:
            print("%s -> a macro that names no header the check can follow: %d includes"
                  % (pair[0], len(items)), file=out)
        else:
            print("%s -> %s: %d includes" % (pair[0], pair[1], len(items)), file=out)
        shown = items if show_all else items[:SHOWN_PER_PAIR]
        for path, lineno, target, a, b in shown:
            print("  %s:%d: #include %s (%s -> %s)" % (path, lineno, target, a, b), file=out)
        if len(shown) < len(items):
            print("  ... %d more (--all)" % (len(items) - len(shown)), file=out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--all", action="store_true", help="every refused include, not the first few per pair")
    ap.add_argument("areas_file")
    ap.add_argument("headers_file")
    ap.add_argument("root")
    ap.add_argument("gen_dir", nargs="?")
    args = ap.parse_args(argv)
    try:
        with open(args.areas_file) as f:
            order, allowed = parse_areas(f.read())
        known = set(order)
        with open(args.headers_file) as f:
            owner = parse_headers(f.read(), known)
        files, orphans = files_with_areas(args.root, args.gen_dir, owner, known)
        found = includes(files, Tree(args.root, args.gen_dir, owner, known))
    except (OSError, ValueError) as e:
        print("check_includes: %s" % e)
        return 1
    bad = violations(found, allowed)
    if orphans:
        print("public headers of no area (name them in %s):" % args.headers_file)
        for o in orphans:
            print("  " + o)
    if bad:
        print("includes that %s does not allow:" % args.areas_file)
        report(bad, order, args.all, sys.stdout)
    if orphans or bad:
        return 1
    print("%d files, %d includes between areas, all allowed" % (len(files), len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
