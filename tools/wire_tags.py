#!/usr/bin/python3
"""The SMB2 create-context tags are written by their names.

  tools/wire_tags.py [--root DIR] [--names FILE] [PATH ...]

Reads the SMB2_CREATE_TAG_* constants of src/smb/wire_names.h (or FILE)
and lists every quoted tag ("MxAc") written out in the C and C++ files
under PATH (default: src and tests) anywhere but in that header: a tag
written bare is one a grep for its name misses and a typo the compiler
cannot catch. Exit status 1 when one is found.
"""
import argparse
import os
import re
import sys

TAG = re.compile(r'constexpr\s+const\s+char\s+(SMB2_CREATE_TAG_\w+)\[\]\s*=\s*"([^"]*)"')


def tags_in(path):
    with open(path) as fh:
        return {value: name for name, value in TAG.findall(fh.read())}


def bare_tags(roots, tags, names_file):
    quoted = re.compile(r'"(%s)"' % "|".join(re.escape(t) for t in sorted(tags)))
    skip = os.path.realpath(names_file)
    for root in roots:
        for dirpath, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                path = os.path.join(dirpath, f)
                if not f.endswith((".c", ".cpp", ".h", ".hpp")) or os.path.realpath(path) == skip:
                    continue
                with open(path, errors="replace") as fh:
                    for lineno, line in enumerate(fh, 1):
                        for m in quoted.finditer(line):
                            yield path, lineno, m.group(1)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--names")
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args(argv)
    names_file = args.names or os.path.join(args.root, "src", "smb", "wire_names.h")
    tags = tags_in(names_file)
    if not tags:
        print("wire_tags: no SMB2_CREATE_TAG_* in %s" % names_file)
        return 1
    roots = [os.path.join(args.root, p) for p in (args.paths or ["src", "tests"])]
    found = 0
    for path, lineno, tag in bare_tags(roots, tags, names_file):
        print('%s:%d: "%s" written bare: use %s' % (os.path.relpath(path, args.root), lineno, tag, tags[tag]))
        found += 1
    if found:
        return 1
    print("%d create-context tags, none written bare" % len(tags))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
