#!/usr/bin/python3
"""Every installed header compiles wherever a program includes it: alone as
the first include of a C99 or C11 file with nothing defined (the README's
`cc -std=c99` recipe) and of a C++17 file under -Wpedantic; and together
with the outside libraries a program of the field also includes (OpenSSL,
OpenLDAP, Heimdal's Kerberos and GSS-API, zlib, popt), after theirs and
before theirs, in each of those modes. No macro of ours may take a name
those headers declare, or a prefix they keep for themselves: a program that
includes both would see its own types turned into numbers.

usage: check_headers.py CC CXX JOBS INCLUDE_DIR GEN_INCLUDE_DIR [DEP_INCLUDE_DIR...]

Status 0 when every check holds, 1 with one line per fault."""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

OUTSIDE = ["openssl/evp.h", "openssl/ssl.h", "openssl/x509.h", "ldap.h", "lber.h", "krb5.h",
           "gssapi/gssapi.h", "gssapi/gssapi_krb5.h", "zlib.h", "popt.h"]

# The prefixes the outside libraries keep for their own names.
OUTSIDE_PREFIXES = ["ASN1_", "BIO_", "ERR_", "EVP_", "OPENSSL_", "OSSL_", "SSL_", "X509_",
                    "LDAP_", "LBER_", "BER_", "KRB5_", "KRB5KDC_", "GSS_", "HEIM_", "Z_", "ZLIB_", "POPT_"]

# Functions of ours that share a name with a function an outside header
# declares; the declaration here stands aside when that header came first,
# so only "ours, then theirs" meets the clash. Renaming would change the
# exported set.
KNOWN_FUNCTION_CLASHES = {"ldap_connect": "ldap.h"}

FLAGS = ["-Wall", "-Wextra", "-Werror", "-fsyntax-only"]
MODES = {
    "c99": (False, ["-x", "c", "-std=c99", "-pedantic-errors"]),
    "c11": (False, ["-x", "c", "-std=c11", "-pedantic-errors"]),
    "c++17": (True, ["-x", "c++", "-std=c++17", "-Wpedantic"]),
}
# A header made only of macros would leave the unit empty, which ISO C refuses.
TAIL = "typedef int korvi_header_check_unit;\n"


def headers(inc, gen):
    out = []
    for base in (inc, gen):
        top = os.path.join(base, "korvi")
        for root, _, files in os.walk(top):
            for f in files:
                if f.endswith(".h"):
                    out.append((os.path.join(root, f), os.path.relpath(os.path.join(root, f), base)))
    return sorted(out, key=lambda p: p[1])


def first(path):
    """The header a part-header asks to be included through ('#error
    "include <korvi/x.h> instead"'), as a list; empty for the others."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r'^\s*#\s*error\s+"include <(korvi/[\w/]+\.h)> instead"', f.read(), re.M)
    return [m.group(1)] if m else []


def compile_unit(tool, args, text):
    with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        r = subprocess.run([tool] + args + [path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    errors = [l for l in r.stderr.splitlines() if "error" in l]
    return r.returncode == 0, errors


def includes(names):
    return "".join("#include <%s>\n" % n for n in names)


def tolerated(errors):
    """Whether every error is a known function clash."""
    return errors and all(any(re.search(r"\b%s\b" % fn, e) for fn in KNOWN_FUNCTION_CLASHES) for e in errors)


def run_matrix(cc, cxx, jobs, base, hdrs):
    """{(mode, order): [faults]}; order is "alone", "theirs first" or "ours first"
    (every header of a kind in one unit, one at a time only when that fails)."""
    work = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for mode, (cplus, mflags) in MODES.items():
            tool = cxx if cplus else cc
            args = mflags + FLAGS + base
            for path, name in hdrs:
                work[pool.submit(compile_unit, tool, args, includes(first(path) + [name]) + TAIL)] = \
                    (mode, "alone", name)
            # The generated headers in one unit, the others in another: some
            # generated records have a hand-written twin of the same name.
            for part in ("gen", "hand"):
                every = [name for _, name in hdrs if name.startswith("korvi/gen/") == (part == "gen")]
                work[pool.submit(compile_unit, tool, args, includes(OUTSIDE + every) + TAIL)] = \
                    (mode, "theirs first", part)
                work[pool.submit(compile_unit, tool, args, includes(every + OUTSIDE) + TAIL)] = \
                    (mode, "ours first", part)
        results = {k: f.result() for f, k in work.items()}
        # A failing batch is retried one header at a time to name the culprit.
        retry = {}
        for (mode, order, part), (ok, errors) in results.items():
            if order == "alone" or ok or (order == "ours first" and tolerated(errors)):
                continue
            cplus, mflags = MODES[mode]
            tool = cxx if cplus else cc
            args = mflags + FLAGS + base
            for path, h in hdrs:
                if h.startswith("korvi/gen/") != (part == "gen"):
                    continue
                ours = first(path) + [h]
                text = includes(OUTSIDE + ours) if order == "theirs first" else includes(ours + OUTSIDE)
                retry[pool.submit(compile_unit, tool, args, text + TAIL)] = (mode, order, h)
        retried = {k: f.result() for f, k in retry.items()}
    faults = {}
    for (mode, order, name), (ok, errors) in list(results.items()) + list(retried.items()):
        faults.setdefault((mode, order), [])
        if ok or name in ("gen", "hand"):
            continue
        if order == "ours first" and tolerated(errors):
            continue
        faults[(mode, order)].append("%s (%s, %s): %d errors, first: %s"
                                     % (name, mode, order, len(errors), errors[0] if errors else "?"))
    for (mode, order, name), (ok, errors) in results.items():
        if name in ("gen", "hand") and not ok and not faults[(mode, order)] and not tolerated(errors):
            faults[(mode, order)].append("the %s headers (%s, %s) fail together, none alone: %s"
                                         % (name, mode, order, errors[0] if errors else "?"))
    return faults


def our_macros(hdrs):
    names = {}
    for path, name in hdrs:
        with open(path, encoding="utf-8") as f:
            for m in re.finditer(r"^\s*#\s*define\s+([A-Za-z_]\w*)", f.read(), re.M):
                names.setdefault(m.group(1), name)
    return names


def outside_names(cc, base):
    """Every identifier the outside headers declare or define, less the C
    library's (which both sides see)."""
    def tokens(text):
        src = "#define _GNU_SOURCE\n" + text
        pre = subprocess.run([cc, "-x", "c", "-E", "-P"] + base + ["-"], input=src, capture_output=True, text=True)
        mac = subprocess.run([cc, "-x", "c", "-E", "-dM"] + base + ["-"], input=src, capture_output=True, text=True)
        if pre.returncode or mac.returncode:
            raise SystemExit("the outside headers do not preprocess: " + (pre.stderr or mac.stderr)[:400])
        words = set(re.findall(r"\b[A-Za-z_]\w*\b", pre.stdout))
        words |= {l.split()[1].split("(")[0] for l in mac.stdout.splitlines() if l.startswith("#define ")}
        return words
    libc = tokens(includes(["stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h", "sys/types.h",
                            "sys/socket.h", "netinet/in.h", "netdb.h", "sys/stat.h", "unistd.h", "pthread.h",
                            "limits.h", "stdarg.h", "errno.h", "fcntl.h", "sys/uio.h", "inttypes.h"]))
    return tokens(includes(OUTSIDE)) - libc


def main():
    cc, cxx, jobs, inc, gen, deps = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]
    base = ["-I" + inc, "-I" + gen] + ["-I" + d for d in deps]
    hdrs = headers(inc, gen)
    faults = run_matrix(cc, cxx, jobs, base, hdrs)
    bad = 0
    for mode in MODES:
        for order in ("alone", "theirs first", "ours first"):
            f = faults.get((mode, order), [])
            print("%-6s %-13s %s" % (mode, order, "pass" if not f else "FAIL (%d)" % len(f)))
            for line in f:
                print("  " + line)
            bad += len(f)
    theirs = outside_names(cc, base)
    for macro, where in sorted(our_macros(hdrs).items()):
        if macro in theirs:
            print("%s: macro %s is a name the outside headers declare" % (where, macro))
            bad += 1
        elif any(macro.startswith(p) for p in OUTSIDE_PREFIXES):
            print("%s: macro %s carries an outside library's prefix" % (where, macro))
            bad += 1
    print("%d headers, %d faults" % (len(hdrs), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
