#!/usr/bin/env python3
"""Every exported function declaration in the public headers (hand-written
and generated) carries KORVI_NOEXCEPT: C callers cannot catch, and C++
callers are promised no exception. Usage: check_noexcept.py DIR..."""
import pathlib
import re
import sys


def statements(text):
    """Yields (line, statement) for each statement that starts with KORVI_EXPORT."""
    for m in re.finditer(r'\bKORVI_EXPORT\b', text):
        line_start = text.rfind('\n', 0, m.start()) + 1
        if text[line_start:m.start()].lstrip().startswith('#'):
            continue  # the macro's own definition
        depth, j = 0, m.end()
        while j < len(text):
            c = text[j]
            if c == '(':
                depth += 1
            elif c == ')':
                depth -= 1
            elif c == ';' and depth == 0:
                break
            j += 1
        yield text.count('\n', 0, m.start()) + 1, text[m.start():j]


def is_function(stmt):
    head = re.sub(r'\b(KORVI_[A-Z_]+|__attribute__)\s*\(\([^)]*\)\)|\bKORVI_[A-Z_]+\s*\([^)]*\)', '', stmt)
    return '(' in head and not re.match(r'KORVI_EXPORT\s+extern\b', stmt) and not re.search(r'\(\s*\*\s*\w+\s*\)\s*\(', head)


bad = 0
for d in sys.argv[1:]:
    for path in sorted(pathlib.Path(d).rglob('*.h')):
        text = path.read_text()
        for line, stmt in statements(text):
            if is_function(stmt) and 'KORVI_NOEXCEPT' not in stmt:
                print('%s:%d: exported without KORVI_NOEXCEPT: %s' % (path, line, ' '.join(stmt.split())[:120]))
                bad += 1
print('%d exported declarations without KORVI_NOEXCEPT' % bad)
sys.exit(1 if bad else 0)
