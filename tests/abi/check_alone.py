#!/usr/bin/python3
"""Every public header compiles on its own, first in a C99 file, so that a
program may include any one of them without knowing what it leans on.

usage: check_alone.py CC INCLUDE_DIR GEN_INCLUDE_DIR [DEP_INCLUDE_DIR...]
"""
import os
import subprocess
import sys
import tempfile


def main():
    cc, inc, gen, deps = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    headers = sorted(f for f in os.listdir(os.path.join(inc, "korvi")) if f.endswith(".h"))
    flags = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I" + inc, "-I" + gen]
    flags += ["-I" + d for d in deps]
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "alone.c")
        for h in headers:
            with open(src, "w") as f:
                f.write("#define _POSIX_C_SOURCE 200809L\n#include <korvi/%s>\n" % h)
            r = subprocess.run([cc] + flags + [src], capture_output=True, text=True)
            if r.returncode != 0:
                bad += 1
                first = next((l for l in r.stderr.splitlines() if "error" in l), r.stderr.strip())
                print("%s does not compile alone: %s" % (h, first))
    print("%d headers, %d fail alone" % (len(headers), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
