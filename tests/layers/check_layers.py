#!/usr/bin/env python3
"""Every call between areas that the library's objects make is one that
cmake/areas.txt allows.

    check_layers.py [--nm NM] [--all] [--pairs] AREAS_FILE OBJECT_LIST

OBJECT_LIST names the compiled objects of korvi_obj and of the kvf module
of the directory database, one path a line (the build writes it). Each
object belongs to the area of its source (src/<area>/... or the generated
gen/<area>/...). A symbol an object leaves
undefined (strongly or weakly) and another object defines belongs to the
defining object's area; the caller's area must list that area among the
ones it may call. Symbols no object defines (libc, the C++ runtime, the
dependencies) are not the check's business.

A refused call is printed as "object: symbol (caller -> callee)", grouped by
area pair; --all prints every symbol of a pair instead of the first few.
--pairs prints which areas each area calls today, with the listed callees
it does not call, for keeping the list honest."""
import argparse
import collections
import os
import re
import subprocess
import sys

# nm -P types: upper case is global. U undefined, w/v weak undefined
# (a lower area reaching a higher one through a weak reference is the same
# climb as a call); the rest define the name.
UNDEFINED = {"U", "w", "v"}
STRONG = set("TDBRGSCAI")
WEAK = {"W", "V", "u"}
SHOWN_PER_PAIR = 5


def parse_areas(text):
    """(order, allowed): the areas bottom to top and each one's callees.
    An area may list only areas above it in the file."""
    order = []
    allowed = {}
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([a-z0-9_]+)\s*:(.*)", line)
        if not m:
            raise ValueError("line %d: expected 'area: callee ...': %r" % (lineno, raw))
        area, callees = m.group(1), m.group(2).split()
        if area in allowed:
            raise ValueError("line %d: %s listed twice" % (lineno, area))
        for c in callees:
            if c not in allowed:
                raise ValueError("line %d: %s may call only areas listed before it, not %s" % (lineno, area, c))
        order.append(area)
        allowed[area] = set(callees)
    return order, allowed


def closure(allowed, areas):
    """The areas named and everything they may call, transitively."""
    todo = list(areas)
    seen = set()
    while todo:
        a = todo.pop()
        if a in seen:
            continue
        seen.add(a)
        todo.extend(allowed.get(a, ()))
    return seen


def source_path(obj):
    """The object's path below its target's folder (the object library's,
    or the directory database's kvf module's): src/<area>/... for a source
    of the tree, gen/... for generated code."""
    return re.split(r"(?:^|/)CMakeFiles/[^/]+\.dir/", os.path.normpath(obj))[-1]


def object_area(obj, known):
    """The area an object's source belongs to; None for objects of no area
    (the anchor that keeps a partial build's object library non-empty)."""
    m = re.match(r"(?:src|gen)/([^/]+)/", source_path(obj))
    if m and m.group(1) in known:
        return m.group(1)
    if re.fullmatch(r"gen/[^/]+", source_path(obj)):
        return None
    raise ValueError("%s: object of no area listed in the areas file" % obj)


def parse_nm(text):
    """{object: (defined_strong, defined_weak, undefined)} from nm -P -A."""
    syms = collections.defaultdict(lambda: (set(), set(), set()))
    for line in text.splitlines():
        m = re.match(r"(.*?):\s+(\S+)\s+([A-Za-z?])(?:\s|$)", line)
        if not m:
            continue
        obj, name, kind = m.groups()
        strong, weak, undef = syms[obj]
        if kind in UNDEFINED:
            undef.add(name)
        elif kind in STRONG:
            strong.add(name)
        elif kind in WEAK:
            weak.add(name)
    return syms


def run_nm(nm, objects):
    out = []
    for i in range(0, len(objects), 200):
        run = subprocess.run([nm, "-P", "-A"] + objects[i:i + 200], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("nm failed:\n" + run.stderr)
        out.append(run.stdout)
    return "\n".join(out)


def calls(syms, known):
    """[(object, symbol, caller area, callee area)] for every undefined
    symbol that another area's object defines."""
    area_of = {obj: object_area(obj, known) for obj in syms}
    strong_def = {}
    weak_def = collections.defaultdict(set)
    for obj, (strong, weak, _) in syms.items():
        for name in strong:
            strong_def[name] = area_of[obj]
        for name in weak:
            weak_def[name].add(area_of[obj])
    found = []
    for obj, (_, _, undef) in sorted(syms.items()):
        caller = area_of[obj]
        if caller is None:
            continue
        for name in sorted(undef):
            if name in strong_def:
                callees = {strong_def[name]}
            else:
                # an instantiation only other objects emit: it is the
                # defining area's code wherever that is unambiguous
                callees = weak_def.get(name, set())
            callees.discard(None)
            if len(callees) == 1:
                callee = callees.pop()
                if callee != caller:
                    found.append((obj, name, caller, callee))
    return found


def violations(found, allowed):
    return [c for c in found if c[3] not in allowed.get(c[2], ())]


def demangle(names):
    names = list(names)
    try:
        run = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
        out = run.stdout.splitlines()
        if run.returncode == 0 and len(out) == len(names):
            return dict(zip(names, out))
    except OSError:
        pass
    return {n: n for n in names}


def report(bad, order, show_all, out):
    rank = {a: i for i, a in enumerate(order)}
    by_pair = collections.defaultdict(list)
    for obj, name, caller, callee in bad:
        by_pair[(caller, callee)].append((obj, name))
    pretty = demangle({n for _, n, _, _ in bad})
    for (caller, callee) in sorted(by_pair, key=lambda p: (rank[p[0]], rank[p[1]])):
        items = by_pair[(caller, callee)]
        objs = sorted({source_path(o) for o, _ in items})
        print("%s -> %s: %d symbols in %d objects" % (caller, callee, len(items), len(objs)), file=out)
        shown = items if show_all else items[:SHOWN_PER_PAIR]
        for obj, name in shown:
            print("  %s: %s (%s -> %s)" % (source_path(obj), pretty[name], caller, callee), file=out)
        if len(shown) < len(items):
            print("  ... %d more (--all)" % (len(items) - len(shown)), file=out)


def report_pairs(found, order, allowed, out):
    used = collections.defaultdict(set)
    for _, _, caller, callee in found:
        used[caller].add(callee)
    rank = {a: i for i, a in enumerate(order)}
    for a in order:
        calls_now = sorted(used[a], key=rank.get)
        unused = sorted(allowed[a] - used[a], key=rank.get)
        line = "%s: %s" % (a, " ".join(calls_now))
        if unused:
            line += "    (listed, not called: %s)" % " ".join(unused)
        print(line, file=out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--all", action="store_true", help="every refused symbol, not the first few per pair")
    ap.add_argument("--pairs", action="store_true", help="print the areas each area calls")
    ap.add_argument("areas_file")
    ap.add_argument("object_list")
    args = ap.parse_args(argv)
    try:
        with open(args.areas_file) as f:
            order, allowed = parse_areas(f.read())
        with open(args.object_list) as f:
            objects = [l.strip() for l in f if l.strip()]
        missing = [o for o in objects if not os.path.exists(o)]
        if missing:
            print("%d objects missing, build the library first (%s ...)" % (len(missing), missing[0]))
            return 1
        syms = parse_nm(run_nm(args.nm, objects))
        found = calls(syms, set(order))
    except (OSError, ValueError) as e:
        print("check_layers: %s" % e)
        return 1
    if args.pairs:
        report_pairs(found, order, allowed, sys.stdout)
    bad = violations(found, allowed)
    if bad:
        print("calls that %s does not allow:" % args.areas_file)
        report(bad, order, args.all, sys.stdout)
        return 1
    print("%d objects, %d calls between areas, all allowed" % (len(syms), len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
