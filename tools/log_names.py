#!/usr/bin/python3
"""Log texts that name a function which does not exist.

A debug text of the form "name: ..." (at its start) or "... name() ..."
names the function that logs it. When the tree has no function of that
name, the text misleads whoever greps for it. This lists such texts with
the function each one is in:

  tools/log_names.py [--gen DIR] [--fixed DIR] [--allowed FILE] [--fix]
                     [--skip PATH ...]

--gen adds the generated sources (their functions exist too); --fixed names
a folder of Markdown documents whose double-quoted texts are fixed (a text
quoted there stays as it is); --allowed names a file of such fixed texts,
one a line as they stand between the quotes in the source ("#" starts a
comment line), and each of them must still be the text, or the start of the
text, of a log call that names no function: a line nothing needs any more
fails the run, so the list stays the list of what is kept; --fix renames
the name to the enclosing function, in place, where the name and the text
are on one line; --skip leaves files (or folders) alone. Exit status 1 when
a text is left to rename or a listed text is kept for nothing.
"""
import argparse
import json
import os
import re
import subprocess
import sys

LOG_CALL = re.compile(r"\b(DEBUG|DEBUGADD|DEBUGC|DEBUGLF|DBG_[A-Z]+)\s*\(")
STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# "name: ..." at the start of a text, "name() ..." anywhere in it
AT_START = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*(\(\))?\s*:")
CALLED = re.compile(r"(?<![%\w])([A-Za-z_][A-Za-z0-9_]*)\(\)|\b([a-z][a-z0-9]*(?:_[a-z0-9]+)+) called\b")


def functions(roots):
    """Every function name defined or declared under roots, and, per file,
    the definitions as (first line, last line, name)."""
    names = set()
    spans = {}
    cmd = ["ctags", "--output-format=json", "--fields=+ne", "--languages=C,C++",
           "--kinds-C=fp", "--kinds-C++=fp", "--extras=-F", "-R", "-f", "-"] + roots
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag":
            continue
        names.add(tag["name"])
        if tag["kind"] == "function" and "end" in tag:
            spans.setdefault(os.path.normpath(tag["path"]), []).append((tag["line"], tag["end"], tag["name"]))
    return names, spans


def macros(roots):
    names = set()
    for root in roots:
        for dirpath, _, files in os.walk(root):
            for f in files:
                if f.endswith((".h", ".cpp", ".c")):
                    with open(os.path.join(dirpath, f), errors="replace") as fh:
                        names.update(re.findall(r"^\s*#\s*define\s+([A-Za-z_]\w*)\(", fh.read(), re.M))
    return names


def fixed_texts_in(folder):
    """Every double-quoted text of the documents under folder."""
    texts = set()
    if folder is None:
        return texts
    for dirpath, _, files in os.walk(folder):
        for f in files:
            if f.endswith(".md"):
                with open(os.path.join(dirpath, f), errors="replace") as fh:
                    texts.update(re.findall(r'"([^"\n]+)"', fh.read()))
    return texts


def allowed_texts_in(path):
    """The fixed texts of an --allowed file, each with its line."""
    texts = {}
    if path is None:
        return texts
    with open(path) as fh:
        for lineno, line in enumerate(fh, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line in texts:
                raise SystemExit("%s:%d: listed twice (first on line %d): %s" % (path, lineno, texts[line], line))
            texts[line] = lineno
    return texts


def fixed_match(text, fixed_texts):
    """The fixed text that keeps text as it is: the whole text, or a
    sentence it starts with (a bare name is not one)."""
    if text in fixed_texts:
        return text
    best = None
    for t in fixed_texts:
        if " " in t and text.startswith(t) and (best is None or len(t) > len(best)):
            best = t
    return best


def enclosing(spans, path, line):
    best = None
    for first, last, name in spans.get(path, []):
        if first <= line <= last and (best is None or first >= best[0]):
            best = (first, last, name)
    return best[2] if best else None


def log_texts(path):
    """(line of the text's first piece, the text) of each log call: the
    first string after the call's name, with the pieces that follow it
    joined, as the compiler joins them."""
    with open(path, errors="replace") as fh:
        src = fh.read()
    for m in LOG_CALL.finditer(src):
        at = m.end()
        stop = src.find(";", at)
        q = src.find('"', at, stop if stop != -1 else len(src))
        if q == -1:
            continue
        line = src.count("\n", 0, q) + 1
        text = ""
        pos = q
        while True:
            s = STRING.match(src, pos)
            if not s:
                break
            text += s.group(1)
            pos = s.end()
            while pos < len(src) and src[pos] in " \t\n":
                pos += 1
            if pos >= len(src) or src[pos] != '"':
                break
        yield line, text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--gen", action="append", default=[])
    ap.add_argument("--fixed")
    ap.add_argument("--allowed")
    ap.add_argument("--fix", action="store_true")
    ap.add_argument("--skip", action="append", default=[])
    args = ap.parse_args()
    allowed = allowed_texts_in(args.allowed)
    os.chdir(args.root)
    names, spans = functions(["src", "include"] + args.gen)
    names |= macros(["src", "include"] + args.gen)
    fixed_texts = fixed_texts_in(args.fixed) | set(allowed)
    needed = set()
    skips = [os.path.normpath(s) for s in args.skip]
    found = renamed = 0
    for dirpath, _, files in os.walk("src"):
        for f in sorted(files):
            if not f.endswith((".cpp", ".c", ".h")):
                continue
            path = os.path.normpath(os.path.join(dirpath, f))
            skipped = any(path == s or path.startswith(s + os.sep) for s in skips)
            edits = []
            for line, text in log_texts(path):
                cands = []
                m = AT_START.match(text)
                if m and ("_" in m.group(1) or m.group(2)):
                    cands.append(m.group(1))
                cands += [a or b for a, b in CALLED.findall(text) if (a or b) not in cands]
                for name in cands:
                    if name in names:
                        continue
                    # a fixed sentence, whole or as the start of a
                    # text that goes on, is fixed; a bare name is not
                    kept = fixed_match(text, fixed_texts)
                    if kept is not None:
                        needed.add(kept)
                        continue
                    inside = enclosing(spans, path, line)
                    found += 1
                    mark = "skipped" if skipped else ("no function" if inside is None else "-> " + inside)
                    print("%s:%d: %s (%s): \"%s\"" % (path, line, name, mark, text[:70]))
                    if not skipped and inside is not None:
                        edits.append((line, name, inside))
            if args.fix and edits:
                with open(path) as fh:
                    lines = fh.read().split("\n")
                for line, name, inside in edits:
                    new = re.sub(r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % re.escape(name), inside,
                                 lines[line - 1], count=1)
                    if new != lines[line - 1]:
                        lines[line - 1] = new
                        renamed += 1
                with open(path, "w") as fh:
                    fh.write("\n".join(lines))
    unused = sorted((line, t) for t, line in allowed.items() if t not in needed)
    for line, t in unused:
        print("%s:%d: listed, but no log text that names no function needs it: \"%s\"" % (args.allowed, line, t[:70]))
    print("%d texts name a function that does not exist; %d renamed" % (found, renamed))
    return 1 if found > renamed or unused else 0


if __name__ == "__main__":
    sys.exit(main())
