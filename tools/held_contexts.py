#!/usr/bin/env python3
"""Lists the request states that keep a pointer to a context the caller may
free while the request is in flight (a cli_state, a connection, session or
tree connection, a pipe client, a stream, a datagram socket, a security
context, an LDAP, DNS or messaging context), and says for each whether the
file visibly makes the pointer forget a freed target (cli_slot_watch,
chunk_watch_new, the connection's request lists, a back-reference record).

A request state is a struct whose name ends in _state. The check reads the
source only: a state it reports as unguarded may be safe for a reason it
cannot see (the request is always freed with the context, or the pointer
is used only before the first wait), so the output is a list to audit, not
a verdict. Usage: held_contexts.py [--unguarded] [SRC_DIR]"""

import os
import re
import sys

CONTEXTS = [
    'cli_state', 'smbXcli_conn', 'smbXcli_session', 'smbXcli_tcon', 'rpc_pipe_client', 'rpc_cli_transport',
    'tstream_context', 'tdgram_context', 'gensec_security', 'messaging_context', 'ldap_connection',
    'dns_client', 'cldap_socket', 'nbt_name_socket', 'nbt_dgram_socket', 'dcerpc_binding_handle',
    'netlogon_creds_cli_context', 'db_context',
]
STRUCT = re.compile(r'^struct\s+([A-Za-z_0-9]+_state)\s*\{(.*?)^\};', re.S | re.M)
FIELD = re.compile(r'^\s*(?:struct\s+)?(' + '|'.join(CONTEXTS) + r')\s*\*\s*([A-Za-z_0-9]+)\s*;', re.M)
GUARDS = ('cli_slot_watch', 'chunk_watch_new', 'req_watch', 'watch_for_req', 'nl_cli_watch', '_forget_',
          'forget_', '_ref_destructor', 'np_ref_destructor')


def scan(src):
    found = []
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(root, f)
            with open(path, encoding='utf-8', errors='replace') as fh:
                text = fh.read()
            for m in STRUCT.finditer(text):
                for fm in FIELD.finditer(m.group(2)):
                    kind, name = fm.group(1), fm.group(2)
                    guarded = any(re.search(re.escape(g) + r'[^\n]*\b' + re.escape(name) + r'\b', text)
                                  for g in GUARDS)
                    line = text.count('\n', 0, m.start()) + 1
                    found.append((os.path.relpath(path, src), line, m.group(1), kind, name, guarded))
    return found


def main(argv):
    only_unguarded = '--unguarded' in argv
    args = [a for a in argv if not a.startswith('--')]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    rows = scan(src)
    for path, line, state, kind, name, guarded in rows:
        if only_unguarded and guarded:
            continue
        print(f'{path}:{line}: {state}.{name} ({kind}) {"watched" if guarded else "unguarded"}')
    n_guarded = sum(1 for r in rows if r[5])
    print(f'{len(rows)} held, {n_guarded} watched, {len(rows) - n_guarded} to audit', file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
