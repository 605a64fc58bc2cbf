#!/usr/bin/python3
"""Base64 (RFC 4648) of the UTF-8 argument, as Python's base64 module gives it."""
import base64
import sys

print(base64.b64encode(sys.argv[1].encode()).decode())
