#!/usr/bin/env python3
"""The README's header map against the headers an install puts in place.

    check_header_map.py README.md INCLUDE_DIR AREAS_FILE HEADERS_FILE

INCLUDE_DIR is an installed include/korvi. The table under "## Headers"
must give every header there exactly one row (a row's first cell names one
header or several, `a.h`, `b.h`; `gen/ndr_<file>.h` stands for every
generated marshalling header), and nothing that is not installed. A row's
area is the header's area as the include check places it (cmake/headers.txt,
else the area its name starts with; gen/*.h are ndr's), "(all)" standing for
the headers every area may include. The first name in "first call to read"
is declared or defined in the row's header (a function, a macro, a type or
an enumerator): a call that moved to another header shows. A description
that stops in the middle of a parenthesis, or only says the header's own
name again, is refused too.

Status 0 when the map holds, 1 with one line per fault."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layers"))
from check_includes import parse_headers, public_area  # noqa: E402
from check_layers import parse_areas  # noqa: E402

TICKED = re.compile(r"`([^`]+)`")


def table_rows(readme):
    """[(line number, cells)] of the table under "## Headers"."""
    rows = []
    inside = False
    for lineno, line in enumerate(readme.splitlines(), 1):
        if line.startswith("## "):
            inside = line.strip() == "## Headers"
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "header" or set(cells[0]) <= set("-: "):
            continue
        rows.append((lineno, cells))
    return rows


def installed(include_dir):
    out = []
    for root, _, files in os.walk(include_dir):
        for f in files:
            if f.endswith(".h"):
                out.append(os.path.relpath(os.path.join(root, f), include_dir).replace(os.sep, "/"))
    return sorted(out)


def pattern(name):
    """A row's header name as a regular expression (<file> is a wildcard)."""
    return re.compile(re.sub(r"<[a-z_]+>", r"[A-Za-z0-9_]+", re.escape(name).replace(r"\<", "<").replace(r"\>", ">"))
                      + r"\Z")


def code_of(path):
    """The header's text without its comments."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declares(code, name):
    """Whether code declares or defines name (<x> in name: any word)."""
    n = re.sub(r"<[a-z_]+>", r"\\w+", re.escape(name).replace(r"\<", "<").replace(r"\>", ">"))
    forms = (
        r"#\s*define\s+" + n + r"\b",                      # a macro
        r"[\w*)]\s+\**\s*\(?\s*\**" + n + r"\s*\)?\s*\(",   # a function (or a pointer to one)
        r"\b(struct|union|enum)\s+" + n + r"\s*(#[^\n]*\n|:[^{]*|\s)*\{",  # a tagged type
        r"}\s*" + n + r"\s*;",                              # typedef struct {...} name;
        r"\btypedef\b[^;{}]*\b" + n + r"\s*;",              # typedef x name;
        r"[{,]\s*" + n + r"\s*(=[^,}]*)?[,}]",              # an enumerator
        r"\bextern\b[^;]*\b" + n + r"\s*(\[[^]]*\])?\s*;",  # an object
    )
    return any(re.search(f, code) for f in forms)


def opening_sentence(path):
    """The first sentence of the header's opening comment, on one line."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    if not m:
        m = re.match(r"\s*((?://[^\n]*\n)+)", text)
        if not m:
            return ""
        body = re.sub(r"^\s*//", "", m.group(1), flags=re.M)
    else:
        body = re.sub(r"^\s*\*", "", m.group(1), flags=re.M)
    para = re.split(r"\n\s*\n", body.strip(), maxsplit=1)[0]
    para = " ".join(para.split())
    end = re.search(r"[.:](\s|$)", para)
    return para[:end.start()] if end else para


def cut_short(what, sentence):
    """Whether what is the sentence's start, cut before its end (a first
    comment line taken for the whole)."""
    w = " ".join(what.rstrip(".").split())
    rest = sentence[len(w):]
    return len(w) < len(sentence) and sentence.startswith(w) and not rest[0].isalnum() and \
        not re.match(r"[,;] |\s\(", rest)


STOP = {"the", "a", "an", "of"}


def only_the_name(what, header):
    """Whether every word of what is a piece of the header's name."""
    stem = re.sub(r"\.h$", "", os.path.basename(header)).lower().replace("_", "")
    words = [w for w in re.findall(r"[a-z0-9]+", what.lower()) if w not in STOP]
    return bool(words) and all(w in stem or w.rstrip("s") in stem for w in words)


def first_name(cell):
    """The first name the cell gives ("struct x" and "enum x" name x)."""
    for t in TICKED.findall(cell):
        if not t.startswith("<korvi/"):
            return re.sub(r"^(struct|union|enum)\s+", "", t)
    return None


def check(readme_text, include_dir, areas_text, headers_text):
    order, _ = parse_areas(areas_text)
    known = set(order)
    owner = parse_headers(headers_text, known)
    headers = installed(include_dir)
    faults = []
    rows_of = {h: [] for h in headers}
    for lineno, cells in table_rows(readme_text):
        if len(cells) != 4:
            faults.append("README.md:%d: a row of the header map has %d cells, not 4" % (lineno, len(cells)))
            continue
        names = [t for t in TICKED.findall(cells[0]) if t.endswith(".h")]
        if not names:
            faults.append("README.md:%d: the row names no header" % lineno)
            continue
        matched = []
        for name in names:
            hits = [h for h in headers if pattern(name).match(h)]
            if not hits:
                faults.append("README.md:%d: %s is not an installed header" % (lineno, name))
            matched.extend(hits)
        for h in matched:
            rows_of[h].append(lineno)
        # the area
        wrong = {}
        for h in matched:
            area = public_area(h, owner, known)
            want = "(all)" if area == "any" else area
            if cells[2] != want:
                wrong.setdefault(want, []).append(h)
        for want, hs in sorted(wrong.items()):
            shown = hs[0] if len(hs) == 1 else "%s and %d more" % (hs[0], len(hs) - 1)
            faults.append("README.md:%d: %s is of the area %s, the row says %s" % (lineno, shown, want, cells[2]))
        # the first call
        first = first_name(cells[3])
        if first is None:
            faults.append("README.md:%d: the row names no first call" % lineno)
        elif matched and not any(declares(code_of(os.path.join(include_dir, h)), first) for h in matched):
            faults.append("README.md:%d: %s is declared in none of %s" % (lineno, first, ", ".join(names)))
        # the description
        what = cells[1]
        if len(matched) == 1:
            if what.count("(") != what.count(")"):
                faults.append("README.md:%d: the description of %s stops inside a parenthesis" % (lineno, names[0]))
            elif cut_short(what, opening_sentence(os.path.join(include_dir, matched[0]))):
                faults.append("README.md:%d: the description of %s stops in the middle of its header's first "
                              "sentence" % (lineno, names[0]))
            if only_the_name(what, matched[0]):
                faults.append("README.md:%d: the description of %s only repeats its name" % (lineno, names[0]))
    for h in headers:
        if not rows_of[h]:
            faults.append("%s has no row in the README's header map" % h)
        elif len(rows_of[h]) > 1:
            faults.append("%s has %d rows (README.md lines %s)" % (h, len(rows_of[h]), ", ".join(map(str, rows_of[h]))))
    return faults


def main(argv):
    if len(argv) != 4:
        print(__doc__.splitlines()[2].strip(), file=sys.stderr)
        return 2
    readme, include_dir, areas, headers = argv
    if not os.path.isdir(include_dir):
        print("check_header_map: no folder %s" % include_dir, file=sys.stderr)
        return 2
    with open(readme, encoding="utf-8") as f:
        readme_text = f.read()
    with open(areas, encoding="utf-8") as f:
        areas_text = f.read()
    with open(headers, encoding="utf-8") as f:
        headers_text = f.read()
    faults = check(readme_text, include_dir, areas_text, headers_text)
    for line in faults:
        print(line)
    print("header map: %s" % ("%d faults" % len(faults) if faults else "every installed header has its row"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
