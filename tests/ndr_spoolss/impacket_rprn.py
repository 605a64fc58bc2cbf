#!/usr/bin/python3
"""impacket's print spooler records (rprn, par) as the independent reader
and writer of the spooler calls and reply buffers.

  impacket_rprn.py decode KIND HEX   prints the fields of what we pushed
  impacket_rprn.py encode KIND       prints the hex of impacket's packing
"""
import struct
import sys

from impacket.dcerpc.v5 import par, rprn
from impacket.dcerpc.v5.dtypes import NULL, ULONG
from impacket.dcerpc.v5.ndr import NDRCALL, NDRPOINTER, NDRSTRUCT, NDRUniConformantArray


# rprn models the option types as a pointer to one record, without the
# array's count; the wire carries a conformant array of them
class OptionTypes(NDRUniConformantArray):
    item = rprn.RPC_V2_NOTIFY_OPTIONS_TYPE


class POptionTypes(NDRPOINTER):
    referent = (("Data", OptionTypes),)


class Options(NDRSTRUCT):
    structure = (("Version", ULONG), ("Reserved", ULONG), ("Count", ULONG), ("pTypes", POptionTypes))


class POptions(NDRPOINTER):
    referent = (("Data", Options),)


class FindFirstNotifyEx(NDRCALL):
    opnum = 65
    structure = tuple((n, POptions if n == "pOptions" else t)
                      for n, t in rprn.RpcRemoteFindFirstPrinterChangeNotificationEx.structure)


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def wstr(b, at):
    end = at
    while b[end:end + 2] != b"\0\0":
        end += 2
    return b[at:end].decode("utf-16-le")


def raw(h):
    return h if isinstance(h, bytes) else h.getData()


def devmode(name, form):
    d = name.encode("utf-16-le").ljust(64, b"\0")
    d += struct.pack("<HHHH", 0x401, 0x600, 220, 0)
    d += struct.pack("<I", 0x10003)
    d = d.ljust(102, b"\0")
    d += form.encode("utf-16-le").ljust(64, b"\0")
    return d.ljust(220, b"\0")


def opened(r):
    info = r["pClientInfo"]["ClientInfo"]["pClientInfo1"]
    dm = r["pDevModeContainer"]
    dev = b"".join(dm["pDevMode"]) if dm["pDevMode"] not in (None, NULL) and dm["cbBuf"] else b""
    devname = dev[:64].decode("utf-16-le").rstrip("\0") if dev else "-"
    return "name=%s type=%s dm=%d:%s access=0x%x level=%d client=%s user=%s build=%d arch=%d" % (
        r["pPrinterName"].rstrip("\0"), r["pDatatype"] if r["pDatatype"] else "-", dm["cbBuf"], devname,
        r["AccessRequired"], r["pClientInfo"]["Level"], info["pMachineName"].rstrip("\0"),
        info["pUserName"].rstrip("\0"), info["dwBuildNum"], info["wProcessorArchitecture"])


def printers2(buf, count):
    out = []
    for i in range(count):
        base = i * 84
        offs = [u32(buf, base + 4 * k) for k in range(13)]
        strings = [wstr(buf, base + o) if o else "-" for k, o in enumerate(offs) if k not in (7, 12)]
        dm = offs[7]
        dev = buf[base + dm:base + dm + 64].decode("utf-16-le").rstrip("\0") if dm else "-"
        sd = offs[12]
        rev = buf[base + sd] if sd else 0
        out.append("%s dm=%s sd=%d prio=%d status=0x%x" % (",".join(strings), dev, rev, u32(buf, base + 56),
                                                        u32(buf, base + 72)))
    return " | ".join(out)


def drivers2(buf, count):
    out = []
    for i in range(count):
        base = i * 24
        names = [wstr(buf, base + u32(buf, base + 4 + 4 * k)) for k in range(5)]
        out.append("%d:%s" % (u32(buf, base), ",".join(names)))
    return " | ".join(out)


def decode(kind, data):
    if kind in ("openprinterex", "par_openprinter"):
        r = (rprn.RpcOpenPrinterEx if kind == "openprinterex" else par.RpcAsyncOpenPrinter)(data)
        return opened(r)
    if kind == "openprinterex_rep":
        r = rprn.RpcOpenPrinterExResponse(data)
        return "handle=%s err=%d" % (raw(r["pHandle"]).hex(), r["ErrorCode"])
    if kind == "closeprinter":
        return "handle=%s" % raw(rprn.RpcClosePrinter(data)["phPrinter"]).hex()
    if kind == "closeprinter_rep":
        r = rprn.RpcClosePrinterResponse(data)
        return "handle=%s err=%d" % (raw(r["phPrinter"]).hex(), r["ErrorCode"])
    if kind == "enumprinters":
        r = rprn.RpcEnumPrinters(data)
        return "flags=0x%x name=%s level=%d offered=%d" % (r["Flags"], r["Name"].rstrip("\0"), r["Level"], r["cbBuf"])
    if kind in ("enumprinters_rep", "enumdrivers_rep"):
        r = (rprn.RpcEnumPrintersResponse if kind == "enumprinters_rep" else rprn.RpcEnumPrinterDriversResponse)(data)
        field = "pPrinterEnum" if kind == "enumprinters_rep" else "pDrivers"
        buf = b"".join(r[field])
        body = printers2(buf, r["pcReturned"]) if kind == "enumprinters_rep" else drivers2(buf, r["pcReturned"])
        return "needed=%d count=%d err=%d len=%d %s" % (r["pcbNeeded"], r["pcReturned"], r["ErrorCode"], len(buf), body)
    if kind == "adddriver":
        r = rprn.RpcAddPrinterDriverEx(data)
        c = r["pDriverContainer"]
        d = c["DriverInfo"]["Level2"]
        return "server=%s level=%d version=%d name=%s env=%s path=%s data=%s config=%s flags=0x%x" % (
            r["pName"].rstrip("\0"), c["Level"], d["cVersion"], d["pName"].rstrip("\0"),
            d["pEnvironment"].rstrip("\0"), d["pDriverPath"].rstrip("\0"), d["pDataFile"].rstrip("\0"),
            d["pConfigFile"].rstrip("\0"), r["dwFileCopyFlags"])
    if kind == "notify":
        r = FindFirstNotifyEx(data)
        o = r["pOptions"]
        types = []
        for t in o["pTypes"]:
            types.append("%d:%s" % (t["Type"], ",".join(str(f) for f in t["pFields"])))
        return "flags=0x%x options=%d machine=%s local=%d version=%d count=%d types=%s" % (
            r["fdwFlags"], r["fdwOptions"], r["pszLocalMachine"].rstrip("\0"), r["dwPrinterLocal"], o["Version"],
            o["Count"], ";".join(types))
    raise SystemExit("unknown kind " + kind)


def handle():
    h = rprn.PRINTER_HANDLE()
    h["Data"] = bytes(range(1, 21))
    return h


def encode(kind):
    if kind in ("openprinterex", "par_openprinter"):
        r = rprn.RpcOpenPrinterEx() if kind == "openprinterex" else par.RpcAsyncOpenPrinter()
        r["pPrinterName"] = "\\\\srv\\lp\x00"
        r["pDatatype"] = "RAW\x00"
        dm = devmode("dev", "A4")
        r["pDevModeContainer"]["cbBuf"] = len(dm)
        r["pDevModeContainer"]["pDevMode"] = dm
        r["AccessRequired"] = rprn.PRINTER_ACCESS_USE
        r["pClientInfo"]["Level"] = 1
        r["pClientInfo"]["ClientInfo"]["tag"] = 1
        c = r["pClientInfo"]["ClientInfo"]["pClientInfo1"]
        c["dwSize"] = 28
        c["pMachineName"] = "ws\x00"
        c["pUserName"] = "me\x00"
        c["dwBuildNum"] = 7601
        c["dwMajorVersion"] = 6
        c["dwMinorVersion"] = 1
        c["wProcessorArchitecture"] = 9
        return r.getData()
    if kind == "closeprinter":
        r = rprn.RpcClosePrinter()
        r["phPrinter"] = handle()
        return r.getData()
    if kind in ("enumprinters", "par_enumprinters"):
        r = rprn.RpcEnumPrinters() if kind == "enumprinters" else par.RpcAsyncEnumPrinters()
        r["Flags"] = rprn.PRINTER_ENUM_LOCAL | rprn.PRINTER_ENUM_SHARED
        r["Name"] = "srv\x00"
        r["Level"] = 2
        r["pPrinterEnum"] = b"\0" * 16
        r["cbBuf"] = 16
        return r.getData()
    if kind == "adddriver":
        r = rprn.RpcAddPrinterDriverEx()
        r["pName"] = "srv\x00"
        r["pDriverContainer"]["Level"] = 2
        r["pDriverContainer"]["DriverInfo"]["tag"] = 2
        d = r["pDriverContainer"]["DriverInfo"]["Level2"]
        d["cVersion"] = 3
        d["pName"] = "Generic\x00"
        d["pEnvironment"] = "Windows x64\x00"
        d["pDriverPath"] = "a.dll\x00"
        d["pDataFile"] = "b.gpd\x00"
        d["pConfigFile"] = "c.dll\x00"
        r["dwFileCopyFlags"] = rprn.APD_COPY_NEW_FILES
        return r.getData()
    if kind == "notify":
        r = FindFirstNotifyEx()
        r["hPrinter"] = handle()
        r["fdwFlags"] = rprn.PRINTER_CHANGE_ADD_JOB
        r["fdwOptions"] = 0
        r["pszLocalMachine"] = "\\\\ws\x00"
        r["dwPrinterLocal"] = 7
        o = Options()
        o["Version"] = 2
        o["Reserved"] = 0
        o["Count"] = 1
        t = rprn.RPC_V2_NOTIFY_OPTIONS_TYPE()
        t["Type"] = 1
        t["Reserved0"] = t["Reserved1"] = t["Reserved2"] = 0
        t["Count"] = 2
        t["pFields"] = [10, 13]
        o["pTypes"] = [t]
        r["pOptions"] = o
        return r.getData()
    if kind == "enumprinters_rep":
        # one level-2 printer laid out by hand: strings, then a device mode
        size = 512
        buf = bytearray(size)
        strings = ["\\\\srv", "\\\\srv\\lp", "lp", "LPT1:", "Generic", "c", "l", "", "winprint", "RAW", ""]
        end = size
        offs = []
        for s in strings:
            b = (s + "\0").encode("utf-16-le")
            end -= len(b)
            end &= ~1
            buf[end:end + len(b)] = b
            offs.append(end)
        dm = devmode("dev", "A4")
        end = (end - len(dm)) & ~3
        buf[end:end + len(dm)] = dm
        fixed = offs[:7] + [end] + offs[7:] + [0]
        struct.pack_into("<13I", buf, 0, *fixed)
        struct.pack_into("<8I", buf, 52, 0x8, 5, 1, 0, 0, 0x1, 2, 3)
        r = rprn.RpcEnumPrintersResponse()
        r["pPrinterEnum"] = bytes(buf)
        r["pcbNeeded"] = 400
        r["pcReturned"] = 1
        r["ErrorCode"] = 0
        return r.getData()
    if kind == "enumdrivers_rep":
        size = 256
        buf = bytearray(size)
        end = size
        offs = []
        for s in ("Generic", "Windows x64", "a.dll", "b.gpd", "c.dll"):
            b = (s + "\0").encode("utf-16-le")
            end -= len(b)
            buf[end:end + len(b)] = b
            offs.append(end)
        struct.pack_into("<6I", buf, 0, 3, *offs)
        r = rprn.RpcEnumPrinterDriversResponse()
        r["pDrivers"] = bytes(buf)
        r["pcbNeeded"] = 120
        r["pcReturned"] = 1
        r["ErrorCode"] = 0
        return r.getData()
    raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        print(decode(sys.argv[2], bytes.fromhex(sys.argv[3])))
    else:
        print(encode(sys.argv[2]).hex())
