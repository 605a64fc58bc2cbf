#!/usr/bin/python3
"""Reads an event log file with libevt (pyevt), the independent reader, and
prints one line per record: identifier, event id, type, category, source,
computer, SID, strings (joined by |) and the data in hex."""
import sys

import pyevt


def get(fn):
    """A record value, None when libevt finds none (it raises for an empty one)."""
    try:
        return fn()
    except OSError:
        return None


def main():
    f = pyevt.file()
    f.open(sys.argv[1])
    print("records %d corrupted %d" % (f.number_of_records, int(f.is_corrupted())))
    for r in f.records:
        strings = [r.get_string(i) for i in range(r.number_of_strings)]
        print("%d %d %d %d %s %s %s %s %s %d" % (
            r.identifier, r.event_identifier, r.event_type, r.event_category, r.source_name, r.computer_name,
            get(lambda: r.user_security_identifier) or "-", "|".join(strings),
            (get(lambda: r.data) or b"").hex() or "-",
            r.get_written_time_as_integer()))
    f.close()


if __name__ == "__main__":
    main()
