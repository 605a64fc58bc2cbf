#!/usr/bin/env python3
"""Every exported declaration in the hand-written public headers carries a
comment of its own: a caller must be able to read what it does, who owns
what it returns and what it returns on failure without opening the source.

A declaration counts as commented when
  - a comment ends on the line right above it, or
  - it belongs to a group: a run of exported declarations with no blank
    line (and nothing but those declarations) between them, headed by a
    comment right above the run's first declaration. The group comment
    speaks for every member, so it should name what they share.
A section banner followed by a blank line heads nothing. Declarations in the
body of a macro definition are the macro's: its comment sits above the
#define. Generated headers are not checked (their generator writes the
interface's own comments).
Usage: check_comments.py DIR..."""
import pathlib
import re
import sys


def declarations(lines):
    """Yields (first, last) line indexes of each statement starting with KORVI_EXPORT
    (after KORVI_CHECK_TEARDOWN, if any)."""
    i = 0
    while i < len(lines):
        # an attribute that must come first may stand before it
        s = re.sub(r'^KORVI_CHECK_TEARDOWN\s+', '', lines[i].lstrip())
        in_macro = i > 0 and lines[i - 1].rstrip().endswith('\\')
        if s.startswith('KORVI_EXPORT') and not in_macro:
            depth, j = 0, i
            done = False
            while j < len(lines) and not done:
                for c in lines[j]:
                    if c in '({':
                        depth += 1
                    elif c in ')}':
                        depth -= 1
                    elif c == ';' and depth == 0:
                        done = True
                        break
                if not done:
                    j += 1
            yield i, j
            i = j + 1
        else:
            i += 1


def ends_comment(line):
    s = line.strip()
    return s.endswith('*/') or s.startswith('//')


def check(path):
    lines = path.read_text().split('\n')
    decls = list(declarations(lines))
    owner = {}  # line index -> index of the declaration covering it
    for k, (a, b) in enumerate(decls):
        for n in range(a, b + 1):
            owner[n] = k
    commented = [False] * len(decls)
    for k, (a, b) in enumerate(decls):
        above = a - 1
        if above >= 0 and ends_comment(lines[above]):
            commented[k] = True
        elif above >= 0 and above in owner and commented[owner[above]]:
            commented[k] = True  # a member of a commented group
    for k, (a, b) in enumerate(decls):
        if not commented[k]:
            yield a + 1, ' '.join(' '.join(lines[a:b + 1]).split())


bad = 0
for d in sys.argv[1:]:
    for path in sorted(pathlib.Path(d).glob('*.h')):
        for line, stmt in check(path):
            print('%s:%d: exported without a comment: %s' % (path, line, stmt[:110]))
            bad += 1
print('%d exported declarations without a comment' % bad)
sys.exit(1 if bad else 0)
