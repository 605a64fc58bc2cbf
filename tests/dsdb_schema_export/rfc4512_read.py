#!/usr/bin/env python3
"""Reads schema description texts with python3-ldap3's RFC 4512 parser.

Input file: one text per line, after a kind letter and a tab (A attribute
type, C object class, D content rule). Output: per text one line of the
fields the parser found, '|'-separated, lists ','-joined.
"""
import sys

from ldap3.protocol.rfc4512 import AttributeTypeInfo, DitContentRuleInfo, ObjectClassInfo



def one(parser, text):
    parsed = parser.from_definition([text])
    if len(parsed) != 1:
        raise SystemExit('not one definition: ' + text)
    return next(iter(parsed.values()))


def names(v):
    if v is None:
        return ''
    if isinstance(v, str):
        return v
    return ','.join(v)


def main():
    for line in open(sys.argv[1], encoding='utf-8'):
        kind, text = line.rstrip('\n').split('\t', 1)
        if kind == 'A':
            a = one(AttributeTypeInfo, text)
            print('|'.join([a.oid, names(a.name), str(bool(a.single_value)), str(bool(a.no_user_modification)),
                            a.syntax or '']))
        elif kind == 'C':
            c = one(ObjectClassInfo, text)
            kind_name = {'Structural': 'STRUCTURAL', 'Abstract': 'ABSTRACT', 'Auxiliary': 'AUXILIARY'}
            print('|'.join([c.oid, names(c.name), kind_name.get(str(c.kind), str(c.kind)), names(c.superior),
                            names(c.must_contain), names(c.may_contain)]))
        elif kind == 'D':
            d = one(DitContentRuleInfo, text)
            print('|'.join([d.oid, names(d.name), names(d.auxiliary_classes), names(d.must_contain),
                            names(d.may_contain)]))
        else:
            raise SystemExit('bad kind ' + kind)


if __name__ == '__main__':
    main()
