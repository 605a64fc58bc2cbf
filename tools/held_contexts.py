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
a verdict. A field found safe says why in a comment on its line, or in the
comment lines right above it, that starts with "unwatched:" and gives the
reason; the check then reports it as such, with the reason, and leaves it
out of the unguarded list. Usage: held_contexts.py [--unguarded] [SRC_DIR]"""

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
FIELD = re.compile(r'^\s*(?:struct\s+)?(' + '|'.join(CONTEXTS) + r')\s*\*\s*([A-Za-z_0-9]+)\s*;([^\n]*)', re.M)
REASON = re.compile(r'//\s*unwatched:\s*(.*\S)')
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
                body = m.group(2)
                for fm in FIELD.finditer(body):
                    kind, name = fm.group(1), fm.group(2)
                    guarded = any(re.search(re.escape(g) + r'[^\n]*\b' + re.escape(name) + r'\b', text)
                                  for g in GUARDS)
                    line = text.count('\n', 0, m.start()) + 1
                    reason = None if guarded else safe_reason(body, fm)
                    found.append((os.path.relpath(path, src), line, m.group(1), kind, name, guarded, reason))
    return found


def safe_reason(body, fm):
    """The reason an "unwatched:" comment gives for the field: on its own
    line, else in the comment lines right above it (the reason may run on
    over the comment lines that follow the marker)."""
    m = REASON.search(fm.group(3))
    if m:
        return m.group(1)
    above = body[:fm.start()].split('\n')
    # the text before the field on its line (indentation) is not a line above
    above.pop()
    comments = []
    while above and above[-1].strip().startswith('//'):
        comments.insert(0, above.pop().strip())
    for i, c in enumerate(comments):
        m = REASON.search(c)
        if m:
            rest = [r[2:].strip() for r in comments[i + 1:]]
            return ' '.join([m.group(1)] + rest)
    return None


def main(argv):
    only_unguarded = '--unguarded' in argv
    args = [a for a in argv if not a.startswith('--')]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    rows = scan(src)
    for path, line, state, kind, name, guarded, reason in rows:
        if only_unguarded and (guarded or reason):
            continue
        verdict = 'watched' if guarded else f'unwatched: {reason}' if reason else 'unguarded'
        print(f'{path}:{line}: {state}.{name} ({kind}) {verdict}')
    n_guarded = sum(1 for r in rows if r[5])
    n_safe = sum(1 for r in rows if r[6])
    print(f'{len(rows)} held, {n_guarded} watched, {n_safe} safe unwatched, {len(rows) - n_guarded - n_safe} to audit',
          file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
