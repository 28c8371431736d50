#!/usr/bin/env python3
"""Writes the zip_archive harness's seeds that no zip tool here makes:
zip64 end records, entry counts that disagree with the central directory,
compression methods other than stored and deflated (with real bzip2 and xz
data where Python packs them), flipped CRCs and sizes whose sum passes 64 bits.
Every archive is put together byte by byte below, so each field is the one
the seed is about.  Usage: fuzz/zip_archive_seeds.py [FOLDER]
(default fuzz/corpus/zip_archive beside this script)."""
import bz2
import lzma
import os
import struct
import sys
import zlib

DOS_TIME, DOS_DATE = 0x6C2A, 0x5A8B  # 2025-04-11 13:33:20
ALL_ONES = 0xFFFFFFFF


def entry(name, content, method=8, crc=None, size=None, zip64=False, wide=False, data=None):
    """One entry: `data` is stored as is; by default the content packed by `method`.
    zip64: the local header's sizes in a zip64 extra field (as minizip writes
    them); wide: the central directory's sizes and offset too."""
    if data is None:
        if method == 8:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            data = packer.compress(content) + packer.flush()
        elif method == 12:
            data = bz2.compress(content)
        elif method == 95:
            data = lzma.compress(content, format=lzma.FORMAT_XZ)
        else:
            data = content
    return {
        "name": name.encode(),
        "data": data,
        "method": method,
        "crc": zlib.crc32(content) if crc is None else crc,
        "size": len(content) if size is None else size,
        "zip64": zip64 or wide,
        "wide": wide,
    }


def archive(entries, zip64_end=False, counted=None):
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        needed = 45 if e["zip64"] else 20
        packed = ALL_ONES if e["zip64"] else len(e["data"])
        unpacked = ALL_ONES if e["zip64"] else e["size"]
        local_extra = struct.pack("<HHQQ", 1, 16, e["size"], len(e["data"])) if e["zip64"] else b""
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, 0, e["method"], DOS_TIME, DOS_DATE, e["crc"],
                           packed, unpacked, len(e["name"]), len(local_extra))
        out += e["name"] + local_extra + e["data"]
        wide = e["wide"]
        central_extra = struct.pack("<HHQQQ", 1, 24, e["size"], len(e["data"]), offset) if wide else b""
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | needed, needed, 0, e["method"],
                               DOS_TIME, DOS_DATE, e["crc"], packed if wide else len(e["data"]),
                               unpacked if wide else e["size"], len(e["name"]), len(central_extra), 0, 0, 0,
                               0o100644 << 16, ALL_ONES if wide else offset)
        central += e["name"] + central_extra
    count = len(entries) if counted is None else counted
    central_offset = len(out)
    out += central
    if zip64_end:
        record = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0, count, count, len(central),
                           central_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, ALL_ONES, ALL_ONES, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), central_offset, 0)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "zip_archive")
    os.makedirs(folder, exist_ok=True)
    client = b"#!/bin/sh\necho client 6\n"
    version = b"6\n"
    skin = b"<Window size=\"960,680\"><Label name=\"lbTitle\"/></Window>\n" * 4
    plain = [entry("student", client), entry("VERSION", version, method=0), entry("skin/ui_login.xml", skin)]
    wide = [dict(e, zip64=True) for e in plain]
    seeds = {
        "zip64_end_record": archive(wide, zip64_end=True),
        "zip64_end_record_plain_entries": archive(plain, zip64_end=True),
        "zip64_end_counts_short": archive(wide, zip64_end=True, counted=2),
        # Sizes and offsets only in the central directory's zip64 fields.
        "zip64_central_sizes": archive([dict(e, zip64=True, wide=True) for e in plain], zip64_end=True),
        "end_counts_short": archive(plain, counted=2),
        "end_counts_long": archive(plain, counted=4),
        "method_12_bzip2": archive([entry("student", client), entry("VERSION", version, method=12)]),
        "method_14_lzma": archive([entry("student", client), entry("VERSION", version, method=14,
                                                                     data=lzma.compress(version, format=lzma.FORMAT_ALONE))]),
        "method_93_zstd": archive([entry("student", client), entry("VERSION", version, method=93,
                                                                     data=b"\x28\xb5\x2f\xfd" + version)]),
        "method_95_xz": archive([entry("student", client), entry("VERSION", version, method=95)]),
        "crc_flipped_deflated": archive([entry("student", client), entry("skin/ui_login.xml", skin,
                                                                          crc=zlib.crc32(skin) ^ 1)]),
        "size_one_short_stored": archive([entry("VERSION", version, method=0, size=len(version) - 1)]),
        # Stated sizes near 2^63 each: their sum passes 64 bits.
        "size_sum_past_64_bits": archive([entry("a.bin", b"a", method=0, size=1 << 63, wide=True, data=b"a"),
                                          entry("b.bin", b"b", method=0, size=(1 << 63) + 5, wide=True, data=b"b")],
                                         zip64_end=True),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
