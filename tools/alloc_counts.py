#!/usr/bin/python3
"""Element counts reach the allocator's array entry points whole.

  tools/alloc_counts.py [--root DIR] [--gen DIR] [--fix] [PATH ...]

Inside the library the array entry points (hpool_array, hpool_zero_array,
hpool_realloc_array, hpool_realloc, hpool_array_size, hpool_pooled_object
and their _hpool_ forms) take a count of any integer type and fail the
allocation when the count does not fit (include/korvi/hpool.h). A cast of
the count to a 32-bit or narrower type in the call defeats that: a size of
2^32 + 1 becomes a 1-byte chunk that the caller then writes past. This
lists every such cast in the C and C++ files under PATH (default: src, and
the generated sources with --gen). Exit status 1 when one is found.
--fix drops the casts in place (review the result).
"""
import argparse
import os
import re
import sys

# entry point -> index of its count argument
ENTRIES = {
    "hpool_array": 2, "hpool_zero_array": 2, "hpool_array_size": 2,
    "hpool_realloc_array": 3, "hpool_realloc": 3, "hpool_pooled_object": 2,
    "_hpool_array": 2, "_hpool_zero_array": 2, "_hpool_realloc_array": 3,
    "_hpool_pooled_object": 3,
}
NARROW = r"(?:unsigned(?:\s+int)?|int|short|(?:u?int(?:8|16|32)_t)|(?:unsigned\s+)?char)"
CALL = re.compile(r"\b(%s)\s*\(" % "|".join(sorted(ENTRIES, key=len, reverse=True)))
CAST = re.compile(r"\(\s*%s\s*\)|static_cast\s*<\s*%s\s*>|\b(?:unsigned|uint32_t|int)\s*\(" % (NARROW, NARROW))


def blank_literals(text):
    """The text with comments and string or character literals blanked, so
    that offsets stay the same and parentheses inside them do not count."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            i += 1
            continue
        for k in range(i, min(j, n)):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def arguments(text, open_paren):
    """(start, end) of each top-level argument of the call whose "(" is at
    open_paren, or None when the parentheses do not close."""
    depth, start, args = 0, open_paren + 1, []
    for i in range(open_paren, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append((start, i))
                return args
        elif c == "," and depth == 1:
            args.append((start, i))
            start = i + 1
    return None


def narrowed_counts(text):
    """(offset of the cast, the count argument) for each call whose count
    holds a narrowing cast."""
    plain = blank_literals(text)
    for m in CALL.finditer(plain):
        if plain[:m.start()].rstrip().endswith(("define", "#")):
            continue
        args = arguments(plain, m.end() - 1)
        index = ENTRIES[m.group(1)]
        if args is None or len(args) <= index:
            continue
        a, b = args[index]
        cast = first_cast(plain, a, b)
        if cast:
            yield cast.start(), text[a:b].strip(), (a, b)


def first_cast(plain, a, b):
    """The first narrowing cast in plain[a:b] ("sizeof(int)" is none)."""
    pos = a
    while True:
        m = CAST.search(plain, pos, b)
        if m is None or not re.search(r"\b(?:sizeof|alignof)\s*$", plain[a:m.start()]):
            return m
        pos = m.end()


def closing(text, open_paren):
    depth = 0
    for i in range(open_paren, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def drop_casts(arg):
    """The count without its narrowing casts: "(unsigned)x" is "x",
    "static_cast<unsigned>(e)" and "unsigned(e)" are "(e)", and a count
    that is one parenthesised expression loses those parentheses."""
    while True:
        m = first_cast(blank_literals(arg), 0, len(arg))
        if not m:
            break
        if m.group(0).endswith("(") and not m.group(0).startswith("("):
            # unsigned(e): keep the parentheses
            arg = arg[:m.start()] + arg[m.end() - 1:]
        elif m.group(0).startswith("static_cast"):
            arg = arg[:m.start()] + arg[m.end():].lstrip()
        else:
            arg = arg[:m.start()] + arg[m.end():].lstrip()
    s = arg.strip()
    if s.startswith("(") and closing(s, 0) == len(s) - 1:
        s = s[1:-1].strip()
    lead = arg[:len(arg) - len(arg.lstrip())]
    return lead + s


def sources(paths):
    for root in paths:
        for dirpath, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                if f.endswith((".c", ".cpp", ".h", ".hpp")):
                    yield os.path.join(dirpath, f)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--gen", help="the build's generated sources (gen/)")
    ap.add_argument("--fix", action="store_true")
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args(argv)
    paths = [os.path.join(args.root, p) for p in args.paths] or [os.path.join(args.root, "src")]
    if args.gen:
        paths.append(args.gen)
    found = calls = 0
    for path in sources(paths):
        with open(path, errors="replace") as fh:
            text = fh.read()
        if not CALL.search(text):
            continue
        calls += len(CALL.findall(blank_literals(text)))
        hits = list(narrowed_counts(text))
        for offset, arg, _ in hits:
            found += 1
            rel = os.path.relpath(path, args.root)
            print("%s:%d: count cast narrower before the allocator: %s" % (rel, text.count("\n", 0, offset) + 1,
                                                                        " ".join(arg.split())))
        if args.fix and hits:
            for _, _, (a, b) in sorted(hits, key=lambda h: h[2], reverse=True):
                text = text[:a] + drop_casts(text[a:b]) + text[b:]
            with open(path, "w") as fh:
                fh.write(text)
    if found:
        print("%d of %d allocator calls cut their count" % (found, calls))
        return 1
    print("%d allocator calls, none cutting its count" % calls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
