#!/usr/bin/env python3
"""The table of assertion sites (tools/assert_sites.txt).

Every KORVI_ASSERT, KORVI_ASSERT_EXPENSIVE and KORVI_BOUND under src/, and
every direct call of korvi::assert_failed, is one row: file, function, the
asserted expression (a site's name that survives edits around it, where a
line number would not; for a direct call, its text argument), what the code
around it handles, the fuzz seed that first runs it, and the reason it holds
(the comment over it). An assertion whose value a peer, a file or a caller
chooses is a fault: it has to become a checked refusal, not a row.

What the code around a site handles is one of three classes:
  caller    the site reads what a program using the library chooses: a
            parameter of an exported function (tests/*/exports.txt) that
            holds the site, or a member of a structure that a public header
            (include/korvi/) defines, read through a parameter of that
            structure's type (an NDR context's offset, a record's count);
  outside   the area parses what a peer or a file sent;
  internal  neither (the allocator, the loop, the OS shims, the status
            tables, where nothing reaches a site that a caller chose).
The check computes the class: a row that calls a caller site anything else
fails, and so does a caller row whose reason is only read from the site's
form ("form: ..."), since a guess from the shape of an expression says
nothing of what a caller may pass: such a row needs the sentence that says
why no argument can break the bound (the refusal before it, the type that
cannot hold more).

  assert_sites.py --root SRC --check TABLE
      fails when a site of the tree is missing from the table, or the table
      names one the tree no longer has (what ctest runs).
  assert_sites.py --root SRC --write TABLE [--fuzz-build DIR] [--jobs N]
      writes the table again, keeping each row's "reached" column, or, with
      --fuzz-build, running every target of that tree over each of its kept
      seeds to fill it in. The tree is a fuzz tree built with the site
      reports on:
        KORVI_BUILD_DIR=build-fuzzsites scripts/build -DKORVI_FUZZ=ON \\
          -DKORVI_TESTS=OFF -DCMAKE_C_COMPILER=clang \\
          -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-DKORVI_ASSERT_SITES
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

from alloc_counts import blank_literals

MACRO = re.compile(r'\bKORVI_(ASSERT_EXPENSIVE|ASSERT|BOUND)\s*\(|(?<![\w.>])(?:korvi::)?(assert_failed)\s*\(')
REPORT = re.compile(r'^korvi-assert-site: (.*):(\d+)$')
RUNNING = re.compile(r'^Running: (.*)$')
# Areas whose code takes no bytes from a peer or a file: the allocator, the
# loop, the operating-system shims and the status tables. Every other area
# handles outside input somewhere, so its sites are "outside".
INTERNAL_AREAS = {'hpool', 'kloop', 'os', 'status'}
HEADER = ('# Assertion sites of src/ (tools/assert_sites.py writes and checks this file).\n'
          '# file, function, expression, input, reached, reason: one site a line, fields split by tabs\n'
          '# input: "caller" where a program\'s argument or a public structure\'s field reaches the site,\n'
          '#   "outside" where the area parses what a peer or a file sent, "internal" otherwise.\n'
          '# reached: the fuzz target and kept seed that first runs the site, "unreached" if none.\n')

KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'sizeof', 'catch', 'do', 'else', 'case',
            'static_assert', 'decltype', 'alignof', 'noexcept', 'defined'}


def enclosing_function(code, pos):
    """The name of the function whose body holds pos: the identifier before
    the parameter list of the innermost brace that opens a function."""
    return enclosing(code, pos)[0]


def enclosing(code, pos):
    """The name and the parameter list's text of the function whose body
    holds pos."""
    depth = 0
    i = pos
    while i > 0:
        i -= 1
        c = code[i]
        if c == '}':
            depth += 1
        elif c == '{':
            if depth:
                depth -= 1
                continue
            head = code[max(0, i - 600):i]
            head = re.sub(r'\)\s*(const|noexcept|override|final|mutable|->[^{;]*|\s)*$', ')', head)
            if not head.rstrip().endswith(')'):
                continue
            # the identifier before the matching '(' of the last ')'
            j = len(head.rstrip()) - 1
            d = 0
            while j >= 0:
                if head[j] == ')':
                    d += 1
                elif head[j] == '(':
                    d -= 1
                    if d == 0:
                        break
                j -= 1
            m = re.search(r'([A-Za-z_~][\w:~]*|operator\s*\S+?)\s*(<[^<>]*>)?\s*$', head[:j])
            if m and m.group(1).split('::')[-1] not in KEYWORDS:
                return m.group(1).split('::')[-1], head[j + 1:len(head.rstrip()) - 1]
            if m and m.group(1) in KEYWORDS:
                continue
            if re.search(r'\]\s*$', head[:j]):
                continue  # a lambda: the function around it names the site
    return '(file scope)', ''


def split_top(text, sep=','):
    """text split at each sep outside brackets."""
    parts, depth, cur = [], 0, []
    for c in text:
        if c in '([{<':
            depth += 1
        elif c in ')]}>':
            depth -= 1
        if c == sep and depth == 0:
            parts.append(''.join(cur))
            cur = []
        else:
            cur.append(c)
    parts.append(''.join(cur))
    return [p.strip() for p in parts if p.strip()]


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', ' ', text)


def public_surface(root):
    """The names the library exports, and the members of each structure
    that a public header defines (by tag and by typedef name)."""
    exports = set()
    tests = os.path.join(root, 'tests')
    if os.path.isdir(tests):
        for area in sorted(os.listdir(tests)):
            path = os.path.join(tests, area, 'exports.txt')
            if os.path.isfile(path):
                with open(path, encoding='utf-8') as f:
                    for line in f:
                        name = line.split('#')[0].strip()
                        if name:
                            exports.add(name)
    members = {}
    inc = os.path.join(root, 'include', 'korvi')
    if os.path.isdir(inc):
        for name in sorted(os.listdir(inc)):
            if not name.endswith('.h'):
                continue
            with open(os.path.join(inc, name), encoding='utf-8', errors='replace') as f:
                text = strip_comments(blank_literals(f.read()))
            for m in re.finditer(r'\b(?:struct|union)\s+(\w+)?\s*\{', text):
                i, depth = m.end(), 1
                while depth and i < len(text):
                    depth += (text[i] == '{') - (text[i] == '}')
                    i += 1
                body = text[m.end():i - 1]
                flat = body
                while True:  # the members of nested structures are the outer one's too
                    nested = re.sub(r'\{[^{}]*\}', ' ', flat)
                    if nested == flat:
                        break
                    flat = nested
                names = set()
                for decl in re.split(r'[;{}]', body):
                    decl = re.sub(r'\[[^\]]*\]|:\s*\d+', ' ', decl).strip()
                    for part in split_top(decl):
                        mm = re.search(r'(\w+)\s*$', part)
                        if mm:
                            names.add(mm.group(1))
                tags = [m.group(1)] if m.group(1) else []
                after = re.match(r'\s*(\w+)\s*;', text[i:])
                if after and re.search(r'\btypedef\s+(struct|union)\s+(\w+\s*)?\{\s*$',
                                       text[max(0, m.start() - 80):m.end()]):
                    tags.append(after.group(1))
                for t in tags:
                    members.setdefault(t, set()).update(names)
            for m in re.finditer(r'\btypedef\s+(?:struct|union)\s+(\w+)\s+(\w+)\s*;', text):
                members.setdefault(m.group(2), set()).update(members.get(m.group(1), set()))
    return exports, members


def parameters(text):
    """(name, type text) of each parameter of a parameter list's text."""
    out = []
    for part in split_top(text):
        part = re.sub(r'=.*$', '', part).strip()
        part = re.sub(r'\[[^\]]*\]\s*$', '', part).strip()
        m = re.search(r'(\w+)\s*$', part)
        if m and m.start() > 0:
            out.append((m.group(1), part[:m.start()]))
    return out


def input_class(area_kind, func, params, expr, surface):
    """caller, or the area's own class: see the module's text."""
    exports, members = surface
    idents = set(re.findall(r'\b[A-Za-z_]\w*\b', expr))
    plist = parameters(params)
    if func in exports and any(name in idents for name, _ in plist):
        return 'caller'
    for base, member in re.findall(r'\b([A-Za-z_]\w*)\s*(?:->|\.)\s*([A-Za-z_]\w*)', expr):
        for name, typ in plist:
            if name != base:
                continue
            for t in re.findall(r'\w+', typ):
                if member in members.get(t, ()):
                    return 'caller'
    return area_kind


def reason_before(lines, idx):
    """The comment just above line idx (or ending that line), as one line."""
    m = re.search(r'//\s*(.*)$', lines[idx])
    if m and 'KORVI_' not in m.group(1):
        return m.group(1).strip()
    parts = []
    j = idx - 1
    while j >= 0 and (lines[j].strip().startswith('//') or (parts == [] and lines[j].strip().endswith('*/'))):
        if lines[j].strip().startswith('//'):
            parts.insert(0, lines[j].strip()[2:].strip())
            j -= 1
        else:
            k = j
            while k >= 0 and '/*' not in lines[k]:
                k -= 1
            text = ' '.join(lines[k:j + 1])
            parts.insert(0, re.sub(r'^.*?/\*+|\*+/.*$', '', text).replace('*', ' '))
            j = k - 1
    text = ' '.join(' '.join(parts).split())
    if not text:
        # the comment of the statement group the site closes or opens
        for j in range(idx - 1, max(-1, idx - 8), -1):
            t = lines[j].strip()
            if t.startswith('//'):
                k = j
                while k > 0 and lines[k - 1].strip().startswith('//'):
                    k -= 1
                text = ' '.join(' '.join(l.strip()[2:].strip() for l in lines[k:j + 1]).split())
                break
            if t == '' or t.endswith('{') and j < idx - 1:
                break
    if not text:
        return form_reason(lines[idx])
    # the first sentence carries the why
    m = re.match(r'(.+?[.;:])(\s|$)', text)
    text = m.group(1) if m else text
    return text if len(text) <= 160 else text[:157] + '...'


def form_reason(line):
    """A reason read from the form of an uncommented site."""
    if re.search(r'(SIZE|PTRDIFF)_MAX\s*/', line):
        return 'form: an element count of memory the process already holds'
    if re.search(r'holds_write_lock|have_transaction_lock|lock_order|ltype|lockrec', line):
        return "form: the lock discipline of the module's own callers"
    if re.search(r'->(prev|next|tail|head)\b|== (req|node|n|subreq)\b|magic|_valid\b|nullptr', line):
        return 'form: a link or state the module itself keeps'
    return 'form: a value the code bounds where it builds or checks it'


class Site:
    __slots__ = ('file', 'func', 'expr', 'line', 'last_line', 'macro', 'kind', 'reason', 'reached')

    def key(self):
        return (self.file, self.func, self.expr)


def scan(root):
    """Every assertion site under root/src, in file and line order."""
    sites = []
    surface = public_surface(root)
    base = os.path.join(root, 'src')
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(('.cpp', '.h', '.c')):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                src = f.read()
            code = blank_literals(src)
            lines = src.split('\n')
            rel = os.path.relpath(path, root)
            for m in MACRO.finditer(code):
                start = code.rfind('\n', 0, m.start()) + 1
                if code[start:m.start()].lstrip().startswith('#'):
                    continue  # the macros' own definitions
                if m.group(2) and rel.startswith('src/os/assert'):
                    continue  # the macros' own bodies
                if m.group(2) and re.search(r'(\bvoid|\bnoexcept|\]\])\s*(korvi::)?$',
                                            code[start:m.start()].rstrip()):
                    continue  # its declaration or definition
                i, depth = m.end(), 1
                while depth and i < len(code):
                    depth += (code[i] == '(') - (code[i] == ')')
                    i += 1
                s = Site()
                s.file = rel
                s.macro = 'KORVI_' + m.group(1) if m.group(1) else 'assert_failed'
                s.expr = ' '.join(src[m.end():i - 1].split())
                if not m.group(1):
                    s.expr = split_top(s.expr)[0] if s.expr else s.expr
                s.line = code.count('\n', 0, m.start()) + 1
                s.last_line = code.count('\n', 0, i) + 1
                s.func, params = enclosing(code, m.start())
                s.reason = reason_before(lines, s.line - 1)
                area_kind = 'internal' if rel.split('/')[1] in INTERNAL_AREAS else 'outside'
                s.kind = input_class(area_kind, s.func, params, s.expr, surface)
                s.reached = 'unreached'
                sites.append(s)
    return sites


def row_key(fields):
    return (fields[0], fields[1], fields[2])


def read_table(path):
    rows = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            fields = line.split('\t')
            if len(fields) != 6:
                raise SystemExit(f'{path}: not six fields: {line}')
            rows.append(fields)
    return rows


def check(sites, rows):
    """The faults of the table against the tree, as lines."""
    want = {}
    for s in sites:
        want[s.key()] = want.get(s.key(), 0) + 1
    have = {}
    for r in rows:
        have[row_key(r)] = have.get(row_key(r), 0) + 1
    faults = []
    for s in sites:
        k = s.key()
        if have.get(k, 0) < want[k]:
            faults.append(f'{s.file}:{s.line}: {s.func}: {s.macro}({s.expr}) is not in the table')
            have[k] = want[k]
    for r in rows:
        k = row_key(r)
        if want.get(k, 0) < have.get(k, 0):
            faults.append(f'table: {r[0]}: {r[1]}: ({r[2]}) is no site of the tree')
            have[k] = want.get(k, 0)
    kinds = {}
    for s in sites:
        kinds.setdefault(s.key(), set()).add(s.kind)
    for r in rows:
        if r[3] not in ('caller', 'outside', 'internal'):
            faults.append(f'table: {r[0]}: {r[1]}: ({r[2]}): input is "{r[3]}", not caller, outside or internal')
        elif 'caller' in kinds.get(row_key(r), ()) and r[3] != 'caller':
            faults.append(f'table: {r[0]}: {r[1]}: ({r[2]}): a caller\'s argument reaches it, '
                          f'and the row says "{r[3]}"')
        if r[3] == 'caller' and (r[5].startswith('form:') or r[5] in ('', '-')):
            faults.append(f'table: {r[0]}: {r[1]}: ({r[2]}): a caller site needs the reason no argument '
                          'breaks it, not one read from its form')
    return faults


def run_target(binary, seeds, root):
    """(first seed, site) pairs: each site the target reports, with the
    seed that was running when it first did."""
    found = {}
    target = os.path.basename(binary)[len('fuzz_'):]
    batch = 200
    for at in range(0, len(seeds), batch):
        cmd = [binary, '-rss_limit_mb=2048', '-timeout=60'] + seeds[at:at + batch]
        p = subprocess.run(cmd, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True, errors='replace')
        current = f'{target}/(start)'
        for line in p.stderr.splitlines():
            m = RUNNING.match(line)
            if m:
                current = f'{target}/{os.path.basename(m.group(1))}'
                continue
            m = REPORT.match(line)
            if m:
                path = m.group(1)
                cut = path.rfind('/src/')
                rel = path[cut + 1:] if cut >= 0 else path
                found.setdefault((rel, int(m.group(2))), current)
        if p.returncode != 0:
            print(f'{target}: exit {p.returncode} on a kept seed', file=sys.stderr)
    return found


def reached_from_fuzz(build, root, jobs):
    seeds_dir = os.path.join(root, 'tests', 'fuzz', 'seeds')
    jobs_list = []
    for name in sorted(os.listdir(seeds_dir)):
        d = os.path.join(seeds_dir, name)
        if not os.path.isdir(d):
            continue
        binary = os.path.join(build, 'tests', 'fuzz', f'fuzz_{name}')
        if not os.access(binary, os.X_OK):
            print(f'{name}: no target in {build}', file=sys.stderr)
            continue
        seeds = sorted(os.path.join(d, f) for f in os.listdir(d) if os.path.isfile(os.path.join(d, f)))
        if seeds:
            jobs_list.append((binary, seeds))
    found = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for part in pool.map(lambda j: run_target(j[0], j[1], root), jobs_list):
            for k, v in part.items():
                if k not in found or v < found[k]:
                    found[k] = v
    return found


def write(sites, rows, path, found):
    old = {}
    for r in rows:
        old.setdefault(row_key(r), []).append(r)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(HEADER)
        for s in sites:
            kept = old.get(s.key(), [])
            prev = kept.pop(0) if kept else None
            if found is not None:
                hits = [found[(s.file, ln)] for ln in range(s.line, s.last_line + 1) if (s.file, ln) in found]
                reached = min(hits) if hits else 'unreached'
            else:
                reached = prev[4] if prev else 'unreached'
            reason = prev[5] if prev and prev[5] != '-' else s.reason.replace('\t', ' ')
            f.write('\t'.join([s.file, s.func, s.expr, s.kind, reached, reason]) + '\n')


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--root', required=True)
    ap.add_argument('--check')
    ap.add_argument('--write')
    ap.add_argument('--fuzz-build')
    ap.add_argument('--jobs', type=int, default=4)
    a = ap.parse_args(argv)
    sites = scan(a.root)
    if a.check:
        faults = check(sites, read_table(a.check))
        for line in faults:
            print(line)
        if faults:
            print(f'{len(faults)} differences between the tree and {a.check}; '
                  'tools/assert_sites.py --write brings the table up to date, '
                  'after each new site is shown to be no input check')
            return 1
        return 0
    if a.write:
        rows = read_table(a.write) if os.path.exists(a.write) else []
        found = reached_from_fuzz(a.fuzz_build, a.root, a.jobs) if a.fuzz_build else None
        write(sites, rows, a.write, found)
        return 0
    ap.error('--check or --write')


if __name__ == '__main__':
    sys.exit(main())
