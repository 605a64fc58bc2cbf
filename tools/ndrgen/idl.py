"""Lexer and parser of the interface-definition language read by ndrgen.

The grammar follows the usual interface-definition syntax: attribute lists in
square brackets, typedef'd structs, unions, enums and bitmaps, and function
declarations inside an interface block. The parser produces plain Python
objects (see the classes below); the meaning of attributes is left to the
model in types.py.
"""

import re

_TOKEN_RE = re.compile(r'''
    (?P<ws>[ \t\r\n]+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pp>\#[^\n]*)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<number>0[xX][0-9a-fA-F]+[uUlL]*|[0-9]+[uUlL]*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<op><<|>>|&&|\|\||==|!=|<=|>=|->|[-+*/%&|^~!<>?:=;,.(){}\[\]])
''', re.VERBOSE | re.DOTALL)


class IdlError(Exception):
    def __init__(self, filename, line, msg):
        super().__init__("%s:%d: %s" % (filename, line, msg))


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind
        self.text = text
        self.line = line

    def __repr__(self):
        return "Token(%s,%r,%d)" % (self.kind, self.text, self.line)


def tokenize(text, filename="<idl>"):
    pos = 0
    line = 1
    out = []
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            raise IdlError(filename, line, "unexpected character %r" % text[pos])
        kind = m.lastgroup
        tok = m.group(kind)
        if kind not in ("ws", "comment", "pp"):
            out.append(Token(kind, tok, line))
        line += tok.count("\n")
        pos = m.end()
    out.append(Token("eof", "", line))
    return out


class Attr:
    """One attribute: a name and its raw argument texts (None without
    parentheses)."""

    def __init__(self, name, args, line):
        self.name = name
        self.args = args
        self.line = line

    def __repr__(self):
        return "Attr(%s,%r)" % (self.name, self.args)


class Attrs(dict):
    """Attribute name -> Attr, in declaration order."""

    def has(self, name):
        return name in self

    def arg(self, name, idx=0, default=None):
        a = self.get(name)
        if a is None or a.args is None or len(a.args) <= idx:
            return default
        return a.args[idx]

    def args(self, name):
        a = self.get(name)
        return [] if a is None or a.args is None else a.args


class Declarator:
    """A member, parameter or arm: attributes, type name, pointer count,
    array dimensions (None for [] or the dimension text)."""

    def __init__(self, attrs, type_name, ptrs, name, dims, line):
        self.attrs = attrs
        self.type_name = type_name
        self.ptrs = ptrs
        self.name = name
        self.dims = dims
        self.line = line


class TypeDecl:
    """typedef of a struct, union, enum, bitmap, scalar alias or an
    external type."""

    def __init__(self, kind, name, attrs, line):
        self.kind = kind          # struct, union, enum, bitmap, alias, external
        self.name = name
        self.attrs = attrs
        self.line = line
        self.members = []         # struct members / union arms (Declarator or None)
        self.elements = []        # enum/bitmap (name, value text)
        self.alias_of = None
        self.ext_kind = None      # for external: struct, union or scalar
        self.ext_ctype = None
        self.tag = None           # for external: the C tag (struct dom_sid)


class Function:
    def __init__(self, name, attrs, ret, params, line):
        self.name = name
        self.attrs = attrs
        self.ret = ret            # type name or None for void
        self.params = params
        self.line = line


class Interface:
    def __init__(self, name, attrs, line):
        self.name = name
        self.attrs = attrs
        self.line = line
        self.items = []           # TypeDecl, Function, ("cpp_quote", text), ("const", ...)


class IdlFile:
    def __init__(self, filename):
        self.filename = filename
        self.imports = []
        self.items = []           # Interface or ("cpp_quote", text)


def unquote(s):
    if len(s) >= 2 and s[0] == '"' and s[-1] == '"':
        body = s[1:-1]
        return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), body)
    return s


class Parser:
    def __init__(self, text, filename):
        self.filename = filename
        self.toks = tokenize(text, filename)
        self.i = 0

    # -- token helpers
    def peek(self, k=0):
        return self.toks[self.i + k]

    def next(self):
        t = self.toks[self.i]
        self.i += 1
        return t

    def error(self, msg, tok=None):
        tok = tok or self.peek()
        raise IdlError(self.filename, tok.line, msg)

    def accept(self, text):
        if self.peek().text == text and self.peek().kind != "string":
            return self.next()
        return None

    def expect(self, text):
        t = self.next()
        if t.text != text or t.kind == "string":
            raise IdlError(self.filename, t.line, "expected %r, got %r" % (text, t.text))
        return t

    def ident(self):
        t = self.next()
        if t.kind != "ident":
            raise IdlError(self.filename, t.line, "expected a name, got %r" % t.text)
        return t.text

    # -- grammar
    def parse(self):
        f = IdlFile(self.filename)
        while self.peek().kind != "eof":
            if self.accept("import"):
                f.imports.extend(self.string_list())
                self.expect(";")
            elif self.peek().text == "cpp_quote":
                f.items.append(self.cpp_quote())
            else:
                attrs = self.attributes()
                if self.accept("interface") is None:
                    self.error("expected interface")
                line = self.peek().line
                iface = Interface(self.ident(), attrs, line)
                self.expect("{")
                self.interface_body(iface, f)
                self.expect("}")
                self.accept(";")
                f.items.append(iface)
        return f

    def string_list(self):
        out = [unquote(self.string())]
        while self.accept(","):
            out.append(unquote(self.string()))
        return out

    def string(self):
        t = self.next()
        if t.kind != "string":
            raise IdlError(self.filename, t.line, "expected a string")
        return t.text

    def cpp_quote(self):
        self.expect("cpp_quote")
        self.expect("(")
        s = unquote(self.string())
        self.expect(")")
        self.accept(";")
        return ("cpp_quote", s)

    def attributes(self):
        attrs = Attrs()
        while self.peek().text == "[":
            self.next()
            if self.accept("]"):
                continue
            while True:
                line = self.peek().line
                name = self.ident()
                args = None
                if self.accept("("):
                    args = self.arg_list()
                if name in attrs and name == "case":
                    # a shared arm: several case labels
                    attrs[name].args.extend(args or [])
                else:
                    attrs[name] = Attr(name, args, line)
                if self.accept("]"):
                    break
                self.expect(",")
        return attrs

    def arg_list(self):
        """Comma-separated raw texts up to the matching ')'."""
        args = []
        cur = []
        depth = 0
        while True:
            t = self.next()
            if t.kind == "eof":
                self.error("unterminated attribute")
            if t.text in ("(", "[") and t.kind == "op":
                depth += 1
            elif t.text in (")", "]") and t.kind == "op":
                if depth == 0:
                    if cur or args:
                        args.append(join_tokens(cur))
                    return args
                depth -= 1
            elif t.text == "," and depth == 0 and t.kind == "op":
                args.append(join_tokens(cur))
                cur = []
                continue
            cur.append(t)

    def interface_body(self, iface, f):
        while self.peek().text != "}":
            if self.peek().text == "cpp_quote":
                iface.items.append(self.cpp_quote())
                continue
            if self.accept("import"):
                f.imports.extend(self.string_list())
                self.expect(";")
                continue
            if self.accept("const"):
                self.type_name()
                name = self.ident()
                self.expect("=")
                val = []
                while self.peek().text != ";":
                    val.append(self.next())
                self.expect(";")
                iface.items.append(("const", name, join_tokens(val)))
                continue
            if self.accept("typedef"):
                iface.items.append(self.typedef())
                continue
            attrs = self.attributes()
            if self.accept("typedef"):
                td = self.typedef()
                td.attrs.update(attrs)
                iface.items.append(td)
                continue
            iface.items.append(self.function(attrs))

    def type_name(self):
        t = self.peek()
        if t.text in ("struct", "union", "enum", "bitmap"):
            self.next()
            return t.text + " " + self.ident()
        if t.text in ("unsigned", "signed"):
            self.next()
        return self.ident()

    def typedef(self):
        attrs = self.attributes()
        t = self.peek()
        line = t.line
        if t.text in ("struct", "union", "enum", "bitmap"):
            kind = self.next().text
            tag = None
            if self.peek().kind == "ident":
                tag = self.ident()
            if self.peek().text != "{":
                # an external type: typedef [external] struct dom_sid dom_sid;
                name = self.ident() if self.peek().kind == "ident" else tag
                self.expect(";")
                td = TypeDecl("external", name, attrs, line)
                td.ext_kind = kind
                td.tag = tag
                return td
            self.expect("{")
            td = TypeDecl(kind, None, attrs, line)
            if kind in ("struct", "union"):
                while not self.accept("}"):
                    td.members.append(self.member(kind == "union"))
            else:
                while not self.accept("}"):
                    ename = self.ident()
                    val = None
                    if self.accept("="):
                        vt = []
                        depth = 0
                        while True:
                            p = self.peek()
                            if p.text in ("(",):
                                depth += 1
                            elif p.text == ")":
                                depth -= 1
                            elif p.text in (",", "}") and depth == 0:
                                break
                            vt.append(self.next())
                        val = join_tokens(vt)
                    td.elements.append((ename, val))
                    if not self.accept(","):
                        self.expect("}")
                        break
            td.name = self.ident()
            self.expect(";")
            return td
        base = self.type_name()
        name = self.ident()
        self.expect(";")
        td = TypeDecl("alias", name, attrs, line)
        td.alias_of = base
        return td

    def member(self, in_union):
        attrs = self.attributes()
        line = self.peek().line
        if in_union and self.accept(";"):
            return Declarator(attrs, None, 0, None, [], line)
        decl = self.declarator(attrs, line)
        self.expect(";")
        return decl

    def declarator(self, attrs, line):
        """type, pointer stars, name and array dimensions of a member or parameter"""
        tname = self.type_name()
        ptrs = 0
        while self.accept("*"):
            ptrs += 1
        name = self.ident()
        dims = []
        while self.accept("["):
            d = []
            while self.peek().text != "]":
                d.append(self.next())
            self.expect("]")
            dims.append(join_tokens(d) if d else None)
        return Declarator(attrs, tname, ptrs, name, dims, line)

    def function(self, attrs):
        line = self.peek().line
        ret = self.type_name()
        if ret == "void":
            ret = None
        name = self.ident()
        self.expect("(")
        params = []
        if not self.accept(")"):
            while True:
                pattrs = self.attributes()
                pline = self.peek().line
                if self.peek().text == "void" and self.peek(1).text == ")":
                    self.next()
                    self.expect(")")
                    break
                params.append(self.declarator(pattrs, pline))
                if self.accept(")"):
                    break
                self.expect(",")
        self.expect(";")
        return Function(name, attrs, ret, params, line)


def join_tokens(toks):
    out = ""
    prev = None
    for t in toks:
        if prev is not None and (prev.kind in ("ident", "number") and t.kind in ("ident", "number")):
            out += " "
        out += t.text
        prev = t
    return out


def parse_file(path):
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    return Parser(text, path).parse()


def parse_text(text, filename="<idl>"):
    return Parser(text, filename).parse()
