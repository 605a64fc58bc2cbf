#!/usr/bin/python3
"""Every installed header compiles wherever a program includes it: as the
first include of a C99 file, of a C11 file and of a C++17 file under
-Wpedantic, with nothing defined (a strict -std=c99 program defines
_POSIX_C_SOURCE 200809L for the few headers that say so, as the README
tells it to); and in each of those modes after and before the headers of
OpenSSL and of OpenLDAP, which programs of the field include beside ours.

No macro of ours takes a name the outside libraries' headers declare (those
above, Heimdal's Kerberos and GSS-API, zlib, popt) or a prefix they keep for
themselves, and no exported function takes a name they declare: a program
that includes both would see its own types turned into numbers, or link
one library's function where it called the other's.

usage: check_headers.py CC CXX JOBS INCLUDE_DIR GEN_INCLUDE_DIR EXPORT_LIST... -- [DEP_INCLUDE_DIR...]

Prints the matrix (how many headers compile in each mode and order) and
one line per fault; status 0 when every check holds."""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

PEERS = {
    "OpenSSL": ["openssl/evp.h", "openssl/ssl.h", "openssl/x509.h"],
    "OpenLDAP": ["ldap.h", "lber.h"],
}
# Only for the names a macro or function of ours must not take.
OTHERS = ["krb5.h", "gssapi/gssapi.h", "gssapi/gssapi_krb5.h", "zlib.h", "popt.h"]

# The prefixes the outside libraries keep for their own names.
OUTSIDE_PREFIXES = ["ASN1_", "BIO_", "ERR_", "EVP_", "OPENSSL_", "OSSL_", "SSL_", "X509_",
                    "LDAP_", "LBER_", "BER_", "KRB5_", "KRB5KDC_", "GSS_", "HEIM_", "Z_", "ZLIB_", "POPT_"]

# Headers that a strict C99 program includes only with POSIX in view
# (each says so in its opening comment; so does the README), and every
# header that includes one of them.
POSIX_IN_C99 = {"korvi/libsmb.h", "korvi/platform_sys.h"}
POSIX_DEFINE = "-D_POSIX_C_SOURCE=200809L"

FLAGS = ["-Wall", "-Wextra", "-Werror", "-fsyntax-only"]
MODES = {
    "c99": (False, ["-x", "c", "-std=c99", "-pedantic-errors"]),
    "c11": (False, ["-x", "c", "-std=c11", "-pedantic-errors"]),
    "c++17": (True, ["-x", "c++", "-std=c++17", "-Wpedantic"]),
}
ORDERS = ["alone"] + ["%s %s" % (w, p) for p in PEERS for w in ("after", "before")]
# A header made only of macros would leave the unit empty, which ISO C refuses.
TAIL = "typedef int korvi_header_check_unit;\n"
INCLUDE = re.compile(r'^\s*#\s*include\s*<(korvi/[\w/]+\.h)>', re.M)


def headers(inc, gen):
    out = {}
    for base in (inc, gen):
        for root, _, files in os.walk(os.path.join(base, "korvi")):
            for f in files:
                if f.endswith(".h"):
                    path = os.path.join(root, f)
                    out[os.path.relpath(path, base)] = path
    return dict(sorted(out.items()))


def first(path):
    """The header a part-header asks to be included through ('#error
    "include <korvi/x.h> instead"'), as a list; empty for the others."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r'^\s*#\s*error\s+"include <(korvi/[\w/]+\.h)> instead"', f.read(), re.M)
    return [m.group(1)] if m else []


def needs_posix(hdrs):
    """The headers that are or include (at any depth) a POSIX_IN_C99 header."""
    inc = {}
    for name, path in hdrs.items():
        with open(path, encoding="utf-8") as f:
            inc[name] = set(INCLUDE.findall(f.read()))
    out = set(POSIX_IN_C99)
    grew = True
    while grew:
        grew = False
        for name, deps in inc.items():
            if name not in out and deps & out:
                out.add(name)
                grew = True
    return out


def compile_unit(tool, args, text):
    with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        r = subprocess.run([tool] + args + [path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    return r.returncode == 0, [l for l in r.stderr.splitlines() if "error" in l]


def includes(names):
    return "".join("#include <%s>\n" % n for n in names)


def unit(order, ours):
    if order == "alone":
        return includes(ours) + TAIL
    when, peer = order.split(" ", 1)
    theirs = PEERS[peer]
    return includes(theirs + ours if when == "after" else ours + theirs) + TAIL


def run_matrix(cc, cxx, jobs, base, hdrs):
    """({(mode, order): headers that compile}, [faults]). Each header is
    compiled alone on its own; beside a peer's headers, every header of a
    group goes in one unit, and one at a time only when that unit fails."""
    posix = needs_posix(hdrs)

    def args_for(mode, names):
        cplus, mflags = MODES[mode]
        extra = [POSIX_DEFINE] if mode == "c99" and set(names) & posix else []
        return (cxx if cplus else cc), mflags + extra + FLAGS + base

    def group(name):
        # Generated headers and hand-written ones go in separate units (some
        # generated records have a hand-written twin of the same name), and
        # so do the C99 POSIX ones, so that the define hides nothing else.
        return ("gen" if name.startswith("korvi/gen/") else "hand") + ("+posix" if name in posix else "")

    groups = {}
    for name in hdrs:
        groups.setdefault(group(name), []).append(name)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        def submit(mode, order, names):
            ours = [n for h in names for n in first(hdrs[h]) + [h]]
            tool, args = args_for(mode, names)
            return pool.submit(compile_unit, tool, args, unit(order, ours))

        single, batch = {}, {}
        for mode in MODES:
            for name in hdrs:
                single[(mode, "alone", name)] = submit(mode, "alone", [name])
            for order in ORDERS[1:]:
                for g, names in groups.items():
                    batch[(mode, order, g)] = submit(mode, order, names)
        for (mode, order, g), fut in batch.items():
            if not fut.result()[0]:
                for name in groups[g]:
                    single[(mode, order, name)] = submit(mode, order, [name])
        passed = {(m, o): 0 for m in MODES for o in ORDERS}
        faults = []
        for (mode, order, g), fut in batch.items():
            if fut.result()[0]:
                passed[(mode, order)] += len(groups[g])
        for (mode, order, name), fut in single.items():
            ok, errors = fut.result()
            if ok:
                passed[(mode, order)] += 1
            else:
                faults.append("%s (%s, %s): %d errors, first: %s"
                              % (name, mode, order, len(errors), errors[0] if errors else "?"))
        for (mode, order, g), fut in batch.items():
            ok, errors = fut.result()
            culprits = [k for k in single if k[:2] == (mode, order) and k[2] in groups[g]
                        and not single[k].result()[0]]
            if not ok and not culprits:
                faults.append("the %s headers (%s, %s) fail together, none alone: %s"
                              % (g, mode, order, errors[0] if errors else "?"))
    return passed, faults


def our_macros(hdrs):
    names = {}
    for name, path in hdrs.items():
        with open(path, encoding="utf-8") as f:
            for m in re.finditer(r"^\s*#\s*define\s+([A-Za-z_]\w*)", f.read(), re.M):
                names.setdefault(m.group(1), name)
    return names


def our_functions(lists):
    names = set()
    for path in lists:
        with open(path, encoding="utf-8") as f:
            for line in f:
                names.update(line.split("#", 1)[0].split())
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
    return tokens(includes([h for p in PEERS.values() for h in p] + OTHERS)) - libc


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    (cc, cxx, jobs, inc, gen), lists, deps = argv[:5], argv[5:split], argv[split + 1:]
    base = ["-I" + inc, "-I" + gen] + ["-I" + d for d in deps]
    hdrs = headers(inc, gen)
    passed, faults = run_matrix(cc, cxx, int(jobs), base, hdrs)
    print("%-6s %s" % ("", " ".join("%-15s" % o for o in ORDERS)))
    for mode in MODES:
        print("%-6s %s" % (mode, " ".join("%-15s" % ("%d/%d" % (passed[(mode, o)], len(hdrs))) for o in ORDERS)))
    theirs = outside_names(cc, base)
    for macro, where in sorted(our_macros(hdrs).items()):
        if macro in theirs:
            faults.append("%s: macro %s is a name the outside headers declare" % (where, macro))
        elif any(macro.startswith(p) for p in OUTSIDE_PREFIXES):
            faults.append("%s: macro %s carries an outside library's prefix" % (where, macro))
    for fn in sorted(our_functions(lists) & theirs):
        faults.append("exported %s is a name the outside headers declare" % fn)
    for f in faults:
        print(f)
    print("%d headers, %d faults" % (len(hdrs), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
