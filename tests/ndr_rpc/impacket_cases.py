"""The command line shared by the impacket case scripts of the interface
tests; each script names its cases (a name to a function that builds the
impacket structure) and hands them to main().

  SCRIPT encode CASE       the case packed by impacket, in hex
  SCRIPT check CASE HEX    unpacks HEX with the case's class and prints "ok"
                           when every field equals the case's own values,
                           else both dumps

impacket picks random referent ids, so bytes are compared through the
unpacked fields, never byte for byte.
"""
import contextlib
import io
import sys


def W(s):
    return s + "\x00"


def dump(r):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        r.dump()
    return out.getvalue()


def main(cases):
    cmd, name = sys.argv[1], sys.argv[2]
    built = cases[name]()
    if cmd == "encode":
        print(built.getData().hex())
        return
    # both sides unpacked, so that values compare in one representation
    ours = type(built)(built.getData())
    theirs = type(built)(bytes.fromhex(sys.argv[3]))
    a, b = dump(ours), dump(theirs)
    print("ok" if a == b else "expected:\n%s\ngot:\n%s" % (a, b))
