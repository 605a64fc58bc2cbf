#!/usr/bin/env python3
"""Whole seconds since 1601-01-01 UTC for random instants, with their
two-digit-year and generalized time texts, from Python's datetime.
Usage: time_reference.py SEED COUNT; prints "seconds utc_text gen_text"."""
import datetime
import random
import sys

seed, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
# Two-digit years stand for 1950-2049; the time_t range covers them all.
lo = datetime.datetime(1970, 1, 2, tzinfo=datetime.timezone.utc)
hi = datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)
span = int((hi - lo).total_seconds())
for _ in range(count):
    t = lo + datetime.timedelta(seconds=rng.randrange(span))
    seconds = int((t - epoch).total_seconds())
    print(seconds, t.strftime('%y%m%d%H%M%SZ'), t.strftime('%Y%m%d%H%M%S.0Z'))
