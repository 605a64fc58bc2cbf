#!/usr/bin/python3
"""python_threads: the library from several Python threads through ctypes.

usage: python_threads.py [-n THREADS] [-r ROUNDS] [--lib PATH] smb://server/share/dir KVF_FILE

Each thread, with a client context of its own, lists the directory and
reads every file in it through the client library, ROUNDS times, and stores
a record of its own into the kvf database KVF_FILE (made if missing) and
fetches it back, comparing every byte. It prints one line per file listed,
"name size sha256", from the first thread's listing (every thread's must be
the same), and a last line that ends "all equal" when every thread's bytes
were. Credentials come from SMB_USER, SMB_PASSWORD and SMB_WORKGROUP; the
settings (the protocol range above all) from ~/.smb/smb.conf.

The rule the script follows: every call into the library is made with
LIBRARY held, one threading.Lock. Without it the process crashes, with
ctypes.CDLL and ctypes.PyDLL alike: CDLL lets go of the interpreter lock for
the length of each call, so two threads are inside the library at once;
PyDLL keeps it, but the library calls back into Python for credentials (the
authentication callback below), and the interpreter may switch threads
there, letting another one in. The callback runs inside a call made under
LIBRARY already: it must not take the lock again.

The kvf database is opened once, by the main thread (a process opens a file
once), and the threads take turns with it under the same lock.
"""
import ctypes
import ctypes.util
import getopt
import hashlib
import os
import sys
import threading

LIBRARY = threading.Lock()

O_RDONLY, O_RDWR, O_CREAT = os.O_RDONLY, os.O_RDWR, os.O_CREAT
SEEK_SET, SEEK_END = 0, 2
SMBC_FILE = 8
KVF_DEFAULT = 0
KVF_STORE_REPLACE = 1


class KvfData(ctypes.Structure):
    _fields_ = [("dptr", ctypes.c_void_p), ("dsize", ctypes.c_size_t)]


class DirEntry(ctypes.Structure):
    _fields_ = [("entry_type", ctypes.c_uint), ("entry_length", ctypes.c_uint),
                ("comment_length", ctypes.c_uint), ("comment", ctypes.c_char_p),
                ("name_length", ctypes.c_uint), ("name", ctypes.c_char * 1)]


AUTH_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                           ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                           ctypes.c_void_p, ctypes.c_int)
OPEN_FN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint)
READ_FN = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
LSEEK_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int)
CLOSE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
OPENDIR_FN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)
READDIR_FN = ctypes.CFUNCTYPE(ctypes.POINTER(DirEntry), ctypes.c_void_p, ctypes.c_void_p)


def load(path):
    lib = ctypes.CDLL(path, use_errno=True)
    lib.smbc_new_context.restype = ctypes.c_void_p
    lib.smbc_init_context.restype = ctypes.c_void_p
    lib.smbc_init_context.argtypes = [ctypes.c_void_p]
    lib.smbc_free_context.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.smbc_setOptionDebugToStderr.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.smbc_setFunctionAuthDataWithContext.argtypes = [ctypes.c_void_p, AUTH_FN]
    for name in ("Open", "Read", "Lseek", "Close", "Opendir", "Readdir", "Closedir"):
        fn = getattr(lib, "smbc_getFunction" + name)
        fn.restype = ctypes.c_void_p
        fn.argtypes = [ctypes.c_void_p]
    lib.kvf_open.restype = ctypes.c_void_p
    lib.kvf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint]
    lib.kvf_close.argtypes = [ctypes.c_void_p]
    lib.kvf_store.argtypes = [ctypes.c_void_p, KvfData, KvfData, ctypes.c_int]
    lib.kvf_fetch.restype = KvfData
    lib.kvf_fetch.argtypes = [ctypes.c_void_p, KvfData]
    lib.kvf_errorstr.restype = ctypes.c_char_p
    lib.kvf_errorstr.argtypes = [ctypes.c_void_p]
    return lib


LIBC = ctypes.CDLL(ctypes.util.find_library("c"))
LIBC.free.argtypes = [ctypes.c_void_p]


def put_env(name, buf, room):
    value = os.environ.get(name, "").encode()[:max(room - 1, 0)]
    if room > 0:
        ctypes.memmove(buf, value + b"\0", len(value) + 1)


@AUTH_FN
def get_auth(ctx, server, share, wg, wglen, user, userlen, password, passwordlen):
    # Inside a library call: LIBRARY is held already.
    put_env("SMB_WORKGROUP", wg, wglen)
    put_env("SMB_USER", user, userlen)
    put_env("SMB_PASSWORD", password, passwordlen)


def fail(what):
    raise RuntimeError(what)


class Client:
    """One thread's client context; every method call takes LIBRARY."""

    def __init__(self, lib):
        self.lib = lib
        with LIBRARY:
            ctx = lib.smbc_new_context()
            if not ctx:
                fail("smbc_new_context: " + os.strerror(ctypes.get_errno()))
            lib.smbc_setOptionDebugToStderr(ctx, 1)
            lib.smbc_setFunctionAuthDataWithContext(ctx, get_auth)
            if not lib.smbc_init_context(ctx):
                err = ctypes.get_errno()
                lib.smbc_free_context(ctx, 0)
                fail("smbc_init_context: " + os.strerror(err))
            self.ctx = ctx
            self.open = OPEN_FN(lib.smbc_getFunctionOpen(ctx))
            self.read = READ_FN(lib.smbc_getFunctionRead(ctx))
            self.lseek = LSEEK_FN(lib.smbc_getFunctionLseek(ctx))
            self.close = CLOSE_FN(lib.smbc_getFunctionClose(ctx))
            self.opendir = OPENDIR_FN(lib.smbc_getFunctionOpendir(ctx))
            self.readdir = READDIR_FN(lib.smbc_getFunctionReaddir(ctx))
            self.closedir = CLOSE_FN(lib.smbc_getFunctionClosedir(ctx))

    def free(self):
        with LIBRARY:
            self.lib.smbc_free_context(self.ctx, 1)

    def list_files(self, url):
        names = []
        with LIBRARY:
            d = self.opendir(self.ctx, url.encode())
            if not d:
                fail("cannot list %s: %s" % (url, os.strerror(ctypes.get_errno())))
            while True:
                e = self.readdir(self.ctx, d)
                if not e:
                    break
                if e.contents.entry_type == SMBC_FILE:
                    at = ctypes.addressof(e.contents) + DirEntry.name.offset
                    names.append(ctypes.string_at(at).decode())
            self.closedir(self.ctx, d)
        return sorted(names)

    def read_file(self, url):
        """The whole file, read to the size the server gives."""
        with LIBRARY:
            f = self.open(self.ctx, url.encode(), O_RDONLY, 0)
            if not f:
                fail("cannot open %s: %s" % (url, os.strerror(ctypes.get_errno())))
            size = self.lseek(self.ctx, f, 0, SEEK_END)
            err = ctypes.get_errno()
            if size < 0 or self.lseek(self.ctx, f, 0, SEEK_SET) != 0:
                self.close(self.ctx, f)
                fail("cannot find the size of %s: %s" % (url, os.strerror(err)))
        data = bytearray()
        buf = ctypes.create_string_buffer(65536)
        try:
            while len(data) < size:
                want = min(size - len(data), len(buf))
                with LIBRARY:
                    got = self.read(self.ctx, f, buf, want)
                    err = ctypes.get_errno()
                if got <= 0:
                    fail("cannot read %s: %s" % (url, os.strerror(err) if got < 0 else "ends early"))
                data += buf.raw[:got]
        finally:
            with LIBRARY:
                self.close(self.ctx, f)
        return bytes(data)


def kvf_datum(b):
    buf = ctypes.create_string_buffer(b, len(b))
    return KvfData(ctypes.cast(buf, ctypes.c_void_p), len(b)), buf


def kvf_store(lib, kvf, key, value):
    k, kbuf = kvf_datum(key)
    v, vbuf = kvf_datum(value)
    with LIBRARY:
        if lib.kvf_store(kvf, k, v, KVF_STORE_REPLACE) != 0:
            fail("kvf_store %r: %s" % (key, lib.kvf_errorstr(kvf).decode()))


def kvf_fetch(lib, kvf, key):
    k, kbuf = kvf_datum(key)
    with LIBRARY:
        got = lib.kvf_fetch(kvf, k)
        if not got.dptr:
            fail("kvf_fetch %r: %s" % (key, lib.kvf_errorstr(kvf).decode()))
        value = ctypes.string_at(got.dptr, got.dsize)
        LIBC.free(got.dptr)
    return value


def record(index, rnd):
    """A value that differs per thread and round, of a size on no block edge."""
    seed = hashlib.sha256(b"%d/%d" % (index, rnd)).digest()
    n = 1000 + index * 3001 + rnd * 517
    return (seed * (n // len(seed) + 1))[:n]


def worker(lib, kvf, url, index, rounds, results):
    try:
        client = Client(lib)
        try:
            listing = None
            for rnd in range(rounds):
                files = []
                for name in client.list_files(url):
                    data = client.read_file(url.rstrip("/") + "/" + name)
                    files.append((name, len(data), hashlib.sha256(data).hexdigest()))
                if listing is not None and files != listing:
                    fail("round %d listed other files or bytes than round 0" % rnd)
                listing = files
                key = b"thread-%d-round-%d" % (index, rnd)
                value = record(index, rnd)
                kvf_store(lib, kvf, key, value)
                if kvf_fetch(lib, kvf, key) != value:
                    fail("record %r came back changed" % key)
            results[index] = listing
        finally:
            client.free()
    except Exception as e:  # the thread's failure, reported by main
        results[index] = e


def main(argv):
    nthreads, rounds, libpath = 4, 2, "libkorvi.so"
    try:
        opts, args = getopt.getopt(argv, "n:r:", ["lib="])
        for o, a in opts:
            if o == "-n":
                nthreads = int(a)
            elif o == "-r":
                rounds = int(a)
            else:
                libpath = a
        url, kvf_path = args
        if not 1 <= nthreads <= 64 or not 1 <= rounds <= 1000:
            raise ValueError
    except ValueError:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2

    lib = load(libpath)
    with LIBRARY:
        kvf = lib.kvf_open(kvf_path.encode(), 0, KVF_DEFAULT, O_RDWR | O_CREAT, 0o600)
        if not kvf:
            print("python_threads: cannot open %s: %s" % (kvf_path, os.strerror(ctypes.get_errno())),
                  file=sys.stderr)
            return 1
    results = [None] * nthreads
    threads = [threading.Thread(target=worker, args=(lib, kvf, url, i, rounds, results))
               for i in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    status = 0
    for i, r in enumerate(results):
        if isinstance(r, Exception) or r is None:
            print("python_threads: thread %d: %s" % (i, r), file=sys.stderr)
            status = 1
        elif r != results[0]:
            print("python_threads: thread %d listed other files or bytes than thread 0" % i, file=sys.stderr)
            status = 1
    # Every record once more, from the main thread, after all the others.
    records = 0
    for i in range(nthreads):
        for rnd in range(rounds):
            try:
                if kvf_fetch(lib, kvf, b"thread-%d-round-%d" % (i, rnd)) != record(i, rnd):
                    raise RuntimeError("changed")
                records += 1
            except RuntimeError as e:
                print("python_threads: record of thread %d round %d: %s" % (i, rnd, e), file=sys.stderr)
                status = 1
    with LIBRARY:
        lib.kvf_close(kvf)
    if status == 0:
        for name, size, digest in results[0]:
            print(name, size, digest)
    files = len(results[0]) if isinstance(results[0], list) else 0
    print("python_threads: %d threads, %d files each read %d times, %d records stored and fetched: %s"
          % (nthreads, files, rounds, records, "all equal" if status == 0 else "FAILED"))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
