#!/usr/bin/python3
"""Prints a stored key descriptor as impacket reads it: revision, control,
owner, group, then one line per DACL entry (type, flags, mask, trustee)."""
import sys

from impacket.ldap import ldaptypes

data = open(sys.argv[1], "rb").read()
sd = ldaptypes.SR_SECURITY_DESCRIPTOR(data=data)
print("revision", sd["Revision"][0] if isinstance(sd["Revision"], bytes) else sd["Revision"])
print("control 0x%04x" % sd["Control"])
print("owner", sd["OwnerSid"].formatCanonical() if sd["OffsetOwner"] else "-")
print("group", sd["GroupSid"].formatCanonical() if sd["OffsetGroup"] else "-")
if sd["OffsetDacl"]:
    for ace in sd["Dacl"].aces:
        print("ace %d %d 0x%08x %s" % (ace["AceType"], ace["AceFlags"], ace["Ace"]["Mask"]["Mask"],
                                     ace["Ace"]["Sid"].formatCanonical()))
