"""The reference listing of a directory: one line per entry of os.listdir,
name, size, modification time (whole seconds) and whether it is a
directory, tab-separated."""
import os
import sys

top = sys.argv[1]
for name in sorted(os.listdir(top)):
    st = os.stat(os.path.join(top, name))
    print("%s\t%d\t%d\t%d" % (name, st.st_size, int(st.st_mtime), 1 if os.path.isdir(os.path.join(top, name)) else 0))
