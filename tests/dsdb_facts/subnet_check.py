#!/usr/bin/env python3
"""For each address, every one of the subnets that holds it, comma-separated
(or "-" for none): the reference for which subnets may give a client its
site.

Usage: subnet_check.py SUBNET,SUBNET,... ADDRESS...
"""
import ipaddress
import sys

subnets = sys.argv[1].split(",")
for text in sys.argv[2:]:
    addr = ipaddress.ip_address(text)
    holders = [s for s in subnets if addr in ipaddress.ip_network(s, strict=False)]
    print(",".join(holders) if holders else "-")
