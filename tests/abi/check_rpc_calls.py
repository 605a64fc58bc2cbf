#!/usr/bin/python3
"""The README's table of generated client calls ("Calling RPC") against the
generated headers: for each interface it names, the number of calls with a
client call (dcerpc_<call>_r_send) and the number of calls in its table
(NDR_<X>_CALL_COUNT); every interface with client calls has a row.

A row's count reads "N of M" ("N of its M calls"), "all N", or "all" (each
interface of the row has a client call for every call).

usage: check_rpc_calls.py README GEN_INCLUDE_DIR"""
import os
import re
import sys

ROW = re.compile(r"^\|\s*([\w, ]+?)\s*\|\s*(`gen/ndr_\w+\.h`(?:,\s*`gen/ndr_\w+\.h`)*)\s*\|\s*(.+?)\s*\|\s*$")


def readme_rows(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("### Calling RPC")
    section = text[start:text.index("\n#", start + 1)]
    rows = []
    for line in section.splitlines():
        m = ROW.match(line)
        if m:
            ifaces = [n.strip() for n in m.group(1).split(",")]
            rows.append((ifaces, re.findall(r"`(gen/ndr_\w+\.h)`", m.group(2)), m.group(3), line))
    return rows


def generated(gen):
    """{interface: (calls with a client call, calls, header)}."""
    out = {}
    top = os.path.join(gen, "korvi", "gen")
    for f in sorted(os.listdir(top)):
        if not f.endswith(".h"):
            continue
        with open(os.path.join(top, f), encoding="utf-8") as fh:
            text = fh.read()
        stubs = set(re.findall(r"\bdcerpc_(\w+)_r_send\(", text))
        calls = {}
        for call, iface in re.findall(r"^/\* (\w+): interface (\w+), opnum \d+", text, re.M):
            calls.setdefault(iface, set()).add(call)
        for macro, iface in re.findall(r'^#define NDR_(\w+)_NAME "(\w+)"', text, re.M):
            m = re.search(r"^#define NDR_%s_CALL_COUNT \((\d+)\)" % macro, text, re.M)
            if not m:
                continue
            mine = calls.get(iface, set())
            out[iface] = (len(mine & stubs), int(m.group(1)), "gen/" + f)
    return out


def main():
    readme, gen = sys.argv[1], sys.argv[2]
    have = generated(gen)
    faults = []
    named = set()
    for ifaces, headers, count, line in readme_rows(readme):
        for iface in ifaces:
            named.add(iface)
            if iface not in have:
                faults.append("%s: no generated interface %s" % (line, iface))
                continue
            stubs, calls, header = have[iface]
            if header not in headers:
                faults.append("%s: %s is in %s" % (line, iface, header))
            m = re.match(r"(\d+) of (?:its )?(\d+)\b", count)
            a = re.match(r"all(?: (\d+))?\b", count)
            if m:
                want = (int(m.group(1)), int(m.group(2)))
            elif a:
                want = (calls, calls) if a.group(1) is None else (int(a.group(1)), int(a.group(1)))
            else:
                faults.append("%s: cannot read the count %r" % (line, count))
                continue
            if want != (stubs, calls):
                faults.append("%s: %s has %d client calls of %d calls" % (line, iface, stubs, calls))
    for iface, (stubs, calls, header) in sorted(have.items()):
        if stubs and iface not in named:
            faults.append("%s (%s) has %d client calls of %d calls and no row" % (iface, header, stubs, calls))
    for f in faults:
        print(f)
    print("%d interfaces with client calls, %d faults"
          % (sum(1 for s, _, _ in have.values() if s), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
