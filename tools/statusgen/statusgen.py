#!/usr/bin/env python3
"""Builds the status-code tables and the public constant headers.

Input: the published code tables in data/ (tab-separated: code, name,
description) and the system's own rows in own_rows.py.  Output (only files
whose content changed are rewritten, so a re-run does not force a rebuild):

  <out>/include/korvi/ntstatus_codes.h   NT_STATUS_* and STATUS_* constants
  <out>/include/korvi/werror_codes.h     WERR_* constants
  <out>/include/korvi/hresult_codes.h    HRES_* constants
  <out>/include/korvi/doserr_codes.h     DOS error classes and codes
  <out>/status/tables.cpp                every lookup table

Usage: statusgen.py <out-dir> [--stats]
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import own_rows as own  # noqa: E402

DATA = os.path.join(HERE, 'data')


def fail(msg):
    sys.stderr.write('statusgen: %s\n' % msg)
    sys.exit(1)


def load(name):
    rows = []
    with open(os.path.join(DATA, name), encoding='utf-8') as f:
        for lineno, line in enumerate(f, 1):
            if line.startswith('#') or not line.strip():
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) < 2:
                fail('%s:%d: malformed row' % (name, lineno))
            rows.append((int(parts[0], 16), parts[1],
                         parts[2].strip() if len(parts) > 2 else ''))
    return rows


def c_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch in '"\\':
            out.append('\\' + ch)
        elif 32 <= o < 127:
            out.append(ch)
        else:
            for b in ch.encode('utf-8'):
                out.append('\\%03o' % b)
    out.append('"')
    # "??" could form a trigraph in old compilers; split it.
    return ''.join(out).replace('??', '?" "?')


IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')


# ---------------------------------------------------------------- NTSTATUS

def nt_name(published):
    if published == 'STATUS_SUCCESS':
        return 'NT_STATUS_OK'
    if published.startswith('STATUS_'):
        return 'NT_STATUS_' + published[len('STATUS_'):]
    if published.startswith('RPC_NT_'):
        return 'NT_STATUS_RPC_' + published[len('RPC_NT_'):]
    if published.startswith('EPT_NT_'):
        # the endpoint-mapper codes follow the RPC_NT_ pattern
        return 'NT_STATUS_EPT_' + published[len('EPT_NT_'):]
    return 'NT_STATUS_' + published


# Codes with two rows: the extra name and whether it comes first.
NT_EXTRA_FIRST = {
    0x00000080: 'NT_STATUS_ABANDONED',
    0xC0220018: 'NT_STATUS_FWP_TOO_MANY_BOOTTIME_FILTERS',
}
NT_DS_ROWS = [
    ('NT_STATUS_ERROR_DS_OBJ_STRING_NAME_EXISTS', 0xC0002071),
    ('NT_STATUS_ERROR_DS_INCOMPATIBLE_VERSION', 0xC0002177),
]


def build_nt(nt):
    keep = {code: name for name, code in own.NT_KEEP_NAMES}
    rows = []          # (name, code)
    for code, name, _ in nt:
        if code in NT_EXTRA_FIRST:
            rows.append((NT_EXTRA_FIRST[code], code))
        rows.append((keep.get(code, nt_name(name)), code))
    missing = set(keep) - {c for c, _, _ in nt}
    if missing:
        fail('kept names without a published code: %s' % sorted(missing))
    rows += NT_DS_ROWS
    for cls_name, cls, code_name, code in own.NT_DOS_ROWS:
        rows.append(('%s:%s' % (cls_name, code_name),
                     0xF1000000 | (cls << 16) | code))
    for name, result in own.NT_LDAP_ROWS:
        rows.append((name, 0xF2000000 + result))

    seen = {}
    for name, code in rows:
        if name.upper() in seen:
            fail('NTSTATUS name %s twice' % name)
        seen[name.upper()] = code
    counts = {}
    for _, code in rows:
        counts[code] = counts.get(code, 0) + 1
    dups = sorted(c for c, n in counts.items() if n > 1)
    if dups != sorted(NT_EXTRA_FIRST):
        fail('unexpected duplicate NTSTATUS codes %s' % [hex(c) for c in dups])

    own_codes = [c for c, _ in own.NT_OWN_MESSAGES]
    if len(set(own_codes)) != len(own_codes):
        fail('own NTSTATUS message repeats a code')
    desc = list(own.NT_OWN_MESSAGES)
    own_set = set(own_codes)
    desc += [(code, text) for code, _, text in nt
             if text and code not in own_set]
    return rows, desc


# ------------------------------------------------------------------ WERROR

def werr_name(published):
    if published.startswith('ERROR_'):
        published = published[len('ERROR_'):]
    return 'WERR_' + published.upper()


def build_werror(win, nerr):
    own_names = {}
    for name, code in own.WERR_OWN_NAMES:
        if name in own_names and own_names[name] != code:
            fail('own WERROR name %s with two codes' % name)
        own_names[name] = code
    win_codes = {c for c, _, _ in win}
    published = [(c, n) for c, n, _ in win]
    published += [(c, n) for c, n, _ in nerr if c not in win_codes]
    published.sort(key=lambda r: r[0])
    rows = list(own.WERR_OWN_NAMES)
    for code, name in published:
        w = werr_name(name)
        if w in own_names:
            if own_names[w] != code:
                fail('%s: own code 0x%x, published 0x%x' % (w, own_names[w], code))
            continue
        rows.append((w, code))
    # Constants: every row's name, plus the published names that share a
    # code with another published name (NERR_Success and the like).
    consts = dict()
    for name, code in rows:
        consts.setdefault(name, code)
    for code, name, _ in nerr:
        w = werr_name(name)
        if consts.setdefault(w, code) != code:
            fail('WERROR constant %s with two codes' % w)

    own_codes = [c for c, _ in own.WERR_OWN_MESSAGES]
    if len(set(own_codes)) != len(own_codes):
        fail('own WERROR message repeats a code')
    desc = list(own.WERR_OWN_MESSAGES)
    own_set = set(own_codes)
    desc += [(c, t) for c, _, t in win if t and c not in own_set]
    return rows, consts, desc


# ----------------------------------------------------------------- HRESULT

def build_hresult(hres):
    rows = [(c, 'HRES_' + n, t) for c, n, t in hres]
    for i in range(1, len(rows)):
        if rows[i - 1][0] >= rows[i][0]:
            fail('HRESULT table not sorted at 0x%08x' % rows[i][0])
    for c, n, t in rows:
        if not t:
            fail('HRESULT 0x%08x without a message' % c)
        if not IDENT.match(n):
            fail('HRESULT name %r is no identifier' % n)
    return rows


# ---------------------------------------------------------------- mappings

def build_ntstatus_werror(nt, win, nt_by_name):
    """The NTSTATUS -> WERROR pairs, one per status, in ascending status order.

    Rows: the pairs the system fixes by hand; the statuses mapped onto
    themselves; statuses paired with a Win32 code of related meaning (the
    RPC runtime codes RPC_NT_x / RPC_S_x and EPT_NT_x / EPT_S_x, and codes
    whose published descriptions are the same); then statuses paired with
    the Win32 code of the same name in the classic status range, where the
    low 16 bits of the status would not give that code.
    """
    win_by_name = {n: c for c, n, _ in win}
    nt_pub = {c: n for c, n, _ in nt}

    def same_named(status, werr):
        n = nt_pub.get(status, '')
        return n.startswith('STATUS_') and win_by_name.get('ERROR_' + n[7:]) == werr

    same, related = [], []
    for status, werr in own.NT_WERROR_FIXED:
        if isinstance(status, str):
            status = nt_by_name[status]
        (same if same_named(status, werr) else related).append((status, werr))
    related += [(s, s) for s in own.NT_WERROR_SELF]
    taken = {s for s, _ in same + related}

    win_desc = {}
    for c, n, t in win:
        win_desc.setdefault(t.lower().rstrip('.'), []).append(c)
    rel_cands, same_cands = [], []
    for code, name, text in nt:
        if code == 0 or code in taken:
            continue
        if name.startswith('STATUS_') and 'ERROR_' + name[7:] in win_by_name:
            werr = win_by_name['ERROR_' + name[7:]]
            if werr != (code & 0xFFFF):
                same_cands.append((code, werr))
            continue
        werr = None
        for a, b in (('RPC_NT_', 'RPC_S_'), ('EPT_NT_', 'EPT_S_')):
            if name.startswith(a) and b + name[len(a):] in win_by_name:
                werr = win_by_name[b + name[len(a):]]
        if werr is None:
            cands = win_desc.get(text.lower().rstrip('.'), [])
            if len(cands) == 1:
                werr = cands[0]
        if werr is not None and werr != (code & 0xFFFF):
            rel_cands.append((code, werr))
    # errors before warnings, each in ascending order
    key = lambda r: (r[0] < 0xC0000000, r[0])
    same_cands.sort(key=key)
    rel_cands.sort(key=key)
    same += same_cands[:max(0, own.NT_WERROR_SAME_NAME_ROWS - len(same))]
    related += rel_cands[:max(0, own.NT_WERROR_RELATED_ROWS - len(related))]
    pairs = {}
    for status, werr in same + related:
        if status in pairs:
            fail('status 0x%08x paired twice' % status)
        pairs[status] = werr

    rows = sorted(pairs.items())
    first = {}
    for status, werr in rows:
        first.setdefault(werr, status)
    for werr, status in ((2, 0xC000000E), (5, 0xC000001E), (0xEA, 0x00000105)):
        if first.get(werr) != status:
            fail('first status paired with 0x%x is 0x%08x, not 0x%08x'
                 % (werr, first.get(werr, 0), status))
    return rows


def build_ntstatus_dos(nt, nt_werror, nt_by_name):
    special = {}
    for status, cls, code in own.NT_DOS_SPECIAL:
        special[status] = (1 if cls == 'ERRDOS' else 2, code)
    rows = dict(special)
    # Statuses whose DOS code is their Win32 code: warnings and errors of the
    # NTSTATUS -> WERROR table whose code fits a DOS error code.
    errdos = 0
    for status, werr in nt_werror:
        if status in rows or status < 0x80000000 or status in own.NT_DOS_HRD_FIRST:
            continue
        if werr > 0xFFFF or werr == status:
            continue
        if errdos == own.NT_DOS_ERRDOS_BY_WERROR:
            break
        rows[status] = (1, werr)
        errdos += 1
    hrd = 0
    candidates = list(own.NT_DOS_HRD_FIRST) + [c for c, _, _ in nt if c >= 0xC0000000]
    for status in candidates:
        if hrd == own.NT_DOS_ERRHRD_ROWS:
            break
        if status in rows:
            continue
        rows[status] = (3, 31)
        hrd += 1
    return sorted((s, cls, code) for s, (cls, code) in rows.items()), errdos, hrd


def build_dos_ntstatus(nt_by_name):
    def status(x):
        if isinstance(x, int):
            return x
        return nt_by_name[x]

    rows = [(1, c, status(s)) for c, s in own.DOS_NT_ERRDOS]
    rows += [(2, c, status(s)) for c, s in own.DOS_NT_ERRSRV]
    hrd_change = {2: 'NT_STATUS_NO_SUCH_DEVICE', 5: 'NT_STATUS_INVALID_LOCK_SEQUENCE',
                  12: 'NT_STATUS_INVALID_LOCK_SEQUENCE', 234: 'STATUS_MORE_ENTRIES'}
    for c, s in own.DOS_NT_ERRDOS:
        rows.append((3, c, status(hrd_change.get(c, s))))
        if c == 38:
            rows.append((3, 39, status('NT_STATUS_DISK_FULL')))
    return rows


# ----------------------------------------------------------------- writers

def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


HEADER_NOTE = '/* Generated by tools/statusgen from the status tables; do not edit. */\n'


def header(guard, parent, body):
    parent_guard = 'KORVI_' + parent.upper().replace('.', '_')
    return (HEADER_NOTE + '#ifndef %s\n#define %s\n\n' % (guard, guard) +
            '#ifndef %s\n#error "include <korvi/%s> instead"\n#endif\n\n' % (
                parent_guard, parent) + body + '\n#endif\n')


def gen_nt_header(nt_rows):
    lines = []
    for name, code in nt_rows:
        if IDENT.match(name) and (name.startswith('NT_STATUS_') or name.startswith('STATUS_')):
            lines.append('#define %s NT_STATUS(0x%08XU)\n' % (name, code))
    return header('KORVI_NTSTATUS_CODES_H', 'ntstatus.h', ''.join(lines))


def gen_werror_header(consts):
    lines = ['#define %s W_ERROR(0x%08XU)\n' % (n, c) for n, c in consts.items()]
    return header('KORVI_WERROR_CODES_H', 'werror.h', ''.join(lines))


def gen_hresult_header(hrows):
    lines = ['#define %s HRES_ERROR(0x%08XU)\n' % (n, c) for c, n, _ in hrows]
    return header('KORVI_HRESULT_CODES_H', 'hresult.h', ''.join(lines))


def gen_doserr_header():
    lines = ['/* classes */\n']
    # class 0 ("SUCCESS") gets no macro: the word is too common
    classes = [('ERRDOS', 1), ('ERRSRV', 2), ('ERRHRD', 3),
               ('ERRXOS', 4), ('ERRRMX1', 0xE1), ('ERRRMX2', 0xE2),
               ('ERRRMX3', 0xE3), ('ERRCMD', 0xFF)]
    for n, c in classes:
        lines.append('#define %s 0x%02X\n' % (n, c))
    lines.append('\n/* codes */\n')
    codes = {}
    clash = set()
    pairs = [(n, c) for _, _, n, c in own.NT_DOS_ROWS]
    for tab in own.DOS_CODE_TABLES.values():
        pairs += tab
    for n, c in pairs:
        if n in codes and codes[n] != c:
            clash.add(n)
        codes.setdefault(n, c)
    for n in sorted(codes, key=lambda k: (codes[k], k)):
        if n in clash:
            continue          # a placeholder name used for several codes
        lines.append('#define %s %d\n' % (n, codes[n]))
    return header('KORVI_DOSERR_CODES_H', 'doserr.h', ''.join(lines))


def errno_rows_cpp():
    out = []
    for e, status, optional in own.ERRNO_COMMON:
        out.append(('#ifdef %s\n' % e if optional else '') +
                   '    {%s, %s},\n' % (e, status) + ('#endif\n' if optional else ''))
    return ''.join(out)


def gen_tables_cpp(nt_rows, nt_desc, w_rows, w_desc, h_rows, nt_werror,
                   nt_dos, dos_nt):
    o = [HEADER_NOTE, '// The constant lookup tables of the status subsystem.\n\n',
         '#include <errno.h>\n\n#include "status/tables.h"\n\n']
    # declared (exported, extern "C") in <korvi/status.h>
    o.append('KORVI_BEGIN_DECLS\n\n')
    o.append('const struct nt_err_row nt_errs[] = {\n')
    for name, code in nt_rows:
        o.append('    {%s, NT_STATUS(0x%08XU)},\n' % (c_string(name), code))
    o.append('    {NULL, NT_STATUS(0)},\n};\n\n')
    o.append('const struct nt_err_desc_row nt_err_desc[] = {\n')
    for code, text in nt_desc:
        o.append('    {%s, NT_STATUS(0x%08XU)},\n' % (c_string(text), code))
    o.append('    {NULL, NT_STATUS(0)},\n};\n\n')
    o.append('const struct werror_desc_row dos_err_strs[] = {\n')
    for code, text in w_desc:
        o.append('    {W_ERROR(0x%08XU), %s},\n' % (code, c_string(text)))
    o.append('};\n\n')
    o.append('KORVI_END_DECLS\n\n')
    o.append('namespace korvi::status {\n\n')
    o.append('const size_t dos_err_strs_count = %d;\n\n' % len(w_desc))
    o.append('const werror_name_row werror_name_table[] = {\n')
    for name, code in w_rows:
        o.append('    {%s, W_ERROR(0x%08XU)},\n' % (c_string(name), code))
    o.append('    {nullptr, W_ERROR(0)},\n};\n\n')
    o.append('const hresult_row hresult_table[] = {\n')
    for code, name, text in h_rows:
        o.append('    {HRES_ERROR(0x%08XU), %s, %s},\n' % (code, c_string(name), c_string(text)))
    o.append('};\nconst size_t hresult_table_count = %d;\n\n' % len(h_rows))
    o.append('const ntstatus_werror_row ntstatus_werror_table[] = {\n')
    for status, werr in nt_werror:
        o.append('    {NT_STATUS(0x%08XU), W_ERROR(0x%08XU)},\n' % (status, werr))
    o.append('    {NT_STATUS(0), W_ERROR(0)},\n};\n\n')
    o.append('const ntstatus_dos_row ntstatus_dos_table[] = {\n')
    for status, cls, code in nt_dos:
        o.append('    {%d, %d, NT_STATUS(0x%08XU)},\n' % (cls, code, status))
    o.append('};\nconst size_t ntstatus_dos_table_count = %d;\n\n' % len(nt_dos))
    o.append('const ntstatus_dos_row dos_ntstatus_table[] = {\n')
    for cls, code, status in dos_nt:
        o.append('    {%d, %d, NT_STATUS(0x%08XU)},\n' % (cls, code, status))
    o.append('};\nconst size_t dos_ntstatus_table_count = %d;\n\n' % len(dos_nt))
    o.append('const errno_ntstatus_row errno_ntstatus_common_table[] = {\n')
    o.append(errno_rows_cpp())
    o.append('};\nconst size_t errno_ntstatus_common_count =\n'
             '    sizeof(errno_ntstatus_common_table) / sizeof(errno_ntstatus_common_table[0]);\n\n')
    for cls, tab in own.DOS_CODE_TABLES.items():
        o.append('static const dos_code_row %s_codes[] = {\n' % cls.lower())
        for n, c in tab:
            o.append('    {%s, %d},\n' % (c_string(n), c))
        o.append('    {nullptr, 0xFFFFFFFFU},\n};\n\n')
    o.append('const dos_class_row dos_error_class_table[] = {\n')
    for cls, name in ((0, 'SUCCESS'), (1, 'ERRDOS'), (2, 'ERRSRV'), (3, 'ERRHRD'),
                      (4, 'ERRXOS'), (0xE1, 'ERRRMX1'), (0xE2, 'ERRRMX2'),
                      (0xE3, 'ERRRMX3'), (0xFF, 'ERRCMD')):
        tab = '%s_codes' % name.lower() if name in own.DOS_CODE_TABLES else 'nullptr'
        o.append('    {0x%02XU, "%s", %s},\n' % (cls, name, tab))
    o.append('    {0xFFFFFFFFU, nullptr, nullptr},\n};\n\n')
    o.append('} // namespace korvi::status\n')
    return ''.join(o)


def main(argv):
    if len(argv) < 2:
        fail('usage: statusgen.py <out-dir> [--stats]')
    out = argv[1]
    nt = load('ntstatus.tsv')
    win = load('win32.tsv')
    nerr = load('nerr.tsv')
    hres = load('hresult.tsv')

    nt_rows, nt_desc = build_nt(nt)
    nt_by_name = {}
    for name, code in nt_rows:
        nt_by_name.setdefault(name, code)
    w_rows, w_consts, w_desc = build_werror(win, nerr)
    h_rows = build_hresult(hres)
    nt_werror = build_ntstatus_werror(nt, win, nt_by_name)
    nt_dos, errdos, hrd = build_ntstatus_dos(nt, nt_werror, nt_by_name)
    dos_nt = build_dos_ntstatus(nt_by_name)

    if '--stats' in argv:
        werrs = [w for _, w in nt_werror]
        multi = {w for w in werrs if werrs.count(w) > 1}
        print('nt_errs rows %d, nt_err_desc rows %d (own %d)' % (
            len(nt_rows), len(nt_desc), len(own.NT_OWN_MESSAGES)))
        print('werror_name_table rows %d (own %d), dos_err_strs rows %d (own %d)' % (
            len(w_rows), len(own.WERR_OWN_NAMES), len(w_desc), len(own.WERR_OWN_MESSAGES)))
        print('hresult_table rows %d' % len(h_rows))
        print('ntstatus_werror_table rows %d, distinct codes %d, repeated %d' % (
            len(nt_werror), len(set(werrs)), len(multi)))
        print('ntstatus_dos_table rows %d (ERRDOS by WERROR %d, ERRHRD %d)' % (
            len(nt_dos), errdos, hrd))
        print('dos_ntstatus_table rows %d' % len(dos_nt))

    inc = os.path.join(out, 'include', 'korvi')
    write_if_changed(os.path.join(inc, 'ntstatus_codes.h'), gen_nt_header(nt_rows))
    write_if_changed(os.path.join(inc, 'werror_codes.h'), gen_werror_header(w_consts))
    write_if_changed(os.path.join(inc, 'hresult_codes.h'), gen_hresult_header(h_rows))
    write_if_changed(os.path.join(inc, 'doserr_codes.h'), gen_doserr_header())
    write_if_changed(os.path.join(out, 'status', 'tables.cpp'),
                     gen_tables_cpp(nt_rows, nt_desc, w_rows, w_desc, h_rows,
                                    nt_werror, nt_dos, dos_nt))


if __name__ == '__main__':
    main(sys.argv)
