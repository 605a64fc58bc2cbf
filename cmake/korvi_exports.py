#!/usr/bin/env python3
"""The library's export lists, read one way for the linker and for the
checks.

    korvi_exports.py map OUT NODE LIST...   writes the version script
    korvi_exports.py names LIST...          prints the listed names

A list is tests/<area>/exports.txt or a list the marshalling generator
wrote beside its header. Names are separated by blanks or new lines, on any
line, indented or not; '#' starts a comment that runs to the end of its
line."""

import os
import re
import sys

NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def read_names(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8") as fh:
            for line in fh:
                for word in line.split("#", 1)[0].split():
                    if not NAME.fullmatch(word):
                        sys.exit("%s: not a symbol name: %r" % (path, word))
                    names.add(word)
    return sorted(names)


def write_if_changed(path, text):
    # an unchanged script keeps its time stamp, so the library is not
    # linked again for nothing
    try:
        with open(path, encoding="utf-8") as fh:
            if fh.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) >= 3 and argv[0] == "map":
        out, node, lists = argv[1], argv[2], argv[3:]
        body = "".join("    %s;\n" % n for n in read_names(lists))
        write_if_changed(out, "%s {\n  global:\n%s  local: *;\n};\n" % (node, body))
        return 0
    if argv and argv[0] == "names":
        sys.stdout.write("".join("%s\n" % n for n in read_names(argv[1:])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
