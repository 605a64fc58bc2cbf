"""Reads a self-relative security descriptor (hex on the command line) with
impacket's ldaptypes and prints its owner, group and DACL entries, one
"ACE type mask sid" line each."""
import sys

from impacket.ldap import ldaptypes

sd = ldaptypes.SR_SECURITY_DESCRIPTOR(data=bytes.fromhex(sys.argv[1]))
print("OWNER", sd["OwnerSid"].formatCanonical() if sd["OwnerSid"] else "-")
print("GROUP", sd["GroupSid"].formatCanonical() if sd["GroupSid"] else "-")
if sd["Dacl"]:
    for ace in sd["Dacl"].aces:
        print("ACE", ace["AceType"], "0x%x" % ace["Ace"]["Mask"]["Mask"], ace["Ace"]["Sid"].formatCanonical())
