"""Reads an LDIF file with python3-ldap's LDIFParser and prints, per record,
the DN and each attribute's values in hex, one line each."""
import sys

from ldif import LDIFParser


class Printer(LDIFParser):
    def handle(self, dn, entry):
        print("dn " + dn)
        for name in sorted(entry):
            for value in entry[name]:
                print(name + " " + value.hex())


with open(sys.argv[1], "rb") as f:
    Printer(f).parse()
