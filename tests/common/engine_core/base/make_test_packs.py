#!/usr/bin/python3
"""Writes model packs for the pack reader's tests, independently of it.

    /usr/bin/python3 make_test_packs.py OUT_DIR
    /usr/bin/python3 make_test_packs.py --seed FILE

OUT_DIR receives good.pack, its entries as entries/<n>.bin (listed in
manifest.tsv as name TAB file, in table order), empty.pack, and one damaged
pack per fault, named after it. The tests run this at test time, so nothing
here is checked in; --seed writes the small pack kept as the fuzz seed
(fuzz/corpus/file_packer/seed.pack).

Layout (little-endian): 888-byte header (uint32 table size at 292, int64
file length at 552, uint32 entry count at 560, "File Packer Identifier v"
and "1.0\\0" at 596), 304-byte records (256-byte NUL-filled name, 32 hex
digest characters, uint64 offset, uint64 size), then the entries' bytes.
"""
import hashlib
import os
import random
import struct
import sys

HEADER = 888
RECORD = 304


def build(entries):
    """The pack bytes and each record's offset in them. Entry bytes are laid
    out last entry first, with gaps, so offsets follow no order."""
    count = len(entries)
    table_end = HEADER + count * RECORD
    blob = bytearray()
    offsets = [0] * count
    for i in reversed(range(count)):
        blob += b"\xaa" * 3
        offsets[i] = table_end + len(blob)
        blob += entries[i][1]
    records = bytearray()
    for i, (name, body) in enumerate(entries):
        records += name.ljust(256, b"\0")
        records += hashlib.md5(body).hexdigest().encode()
        records += struct.pack("<QQ", offsets[i], len(body))
    # Areas the reader skips hold junk, not zeros.
    header = bytearray((i * 37 + 11) & 0xFF for i in range(HEADER))
    struct.pack_into("<I", header, 292, (count * RECORD) & 0xFFFFFFFF)
    struct.pack_into("<q", header, 552, table_end + len(blob))
    struct.pack_into("<I", header, 560, count)
    header[596:620] = b"File Packer Identifier v"
    header[620:624] = b"1.0\0"
    data = bytearray(header + records + blob)
    return data, [HEADER + i * RECORD for i in range(count)], offsets


def set_length(data, length=None):
    struct.pack_into("<q", data, 552, len(data) if length is None else length)
    return data


def good_entries():
    rng = random.Random(7)
    return [
        (b"kwsr/kwsr.cfg", b"--KwsrRecognizer::beam=12\n--KwsrRecognizer::min_count=2\n"),
        (b"fe/fbank.cfg", b"# filter bank\n--num-bins=40\n"),
        (b"model/net.bin", bytes(rng.randrange(256) for _ in range(5000))),
        (b"empty.dat", b""),
        (b"abcdefghijklmnopqrstuvwxyz0123456", b"thirty-three character name"),
        (b"n" * 255, b"the longest name that still has its NUL"),
        (b"dir/sub", bytes(range(256)) * 3),
    ]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "--seed":
        data, _, _ = build([(b"a.cfg", b"--x=1\n"), (b"m/b.bin", bytes(range(40)))])
        write(argv[2], data)
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    os.makedirs(os.path.join(out, "entries"), exist_ok=True)
    entries = good_entries()
    good, records, offsets = build(entries)
    write(os.path.join(out, "good.pack"), good)
    with open(os.path.join(out, "manifest.tsv"), "wb") as manifest:
        for i, (name, body) in enumerate(entries):
            file_name = "entries/%d.bin" % i
            write(os.path.join(out, file_name), body)
            manifest.write(name + b"\t" + file_name.encode() + b"\n")
    write(os.path.join(out, "empty.pack"), build([])[0])

    damaged = {}
    d = bytearray(good)
    d[offsets[2] + 100] ^= 0x01
    damaged["digest_mismatch"] = d
    d = bytearray(good)
    d[596:620] = b"File Packer Identifier w"
    damaged["bad_identifier"] = d
    d = bytearray(good)
    d[620:624] = b"1.1\0"
    damaged["bad_version"] = d
    d = bytearray(good)
    d[623] = ord("x")
    damaged["version_without_nul"] = d
    damaged["length_plus_one"] = set_length(bytearray(good), len(good) + 1)
    d = bytearray(good)
    struct.pack_into("<I", d, 292, len(entries) * RECORD + RECORD)
    damaged["table_size_mismatch"] = d
    damaged["truncated_header"] = bytearray(good[:500])
    damaged["truncated_table"] = set_length(bytearray(good[: HEADER + 2 * RECORD + 10]))
    damaged["cut_unpatched"] = bytearray(good[:-10])
    # Cut in the data area, length patched: the first entry's bytes (laid out
    # last) now pass the end.
    damaged["truncated_data"] = set_length(bytearray(good[:-10]))
    d = bytearray(good)
    d[records[0] : records[0] + 256] = b"a" * 256
    damaged["unterminated_name"] = d
    d = bytearray(good)
    struct.pack_into("<Q", d, records[1] + 296, len(good) - offsets[1] + 1)
    damaged["entry_past_end"] = d
    d = bytearray(good)
    struct.pack_into("<QQ", d, records[1] + 288, 2**64 - 1, 2)
    damaged["offset_wraps"] = d
    d = bytearray(good)
    struct.pack_into("<I", d, 560, 65536)
    struct.pack_into("<I", d, 292, (65536 * RECORD) & 0xFFFFFFFF)
    damaged["count_65536"] = d
    # A count whose 32-bit table size wraps to 32 bytes.
    d = bytearray(good)
    struct.pack_into("<I", d, 560, 14128182)
    struct.pack_into("<I", d, 292, (14128182 * RECORD) & 0xFFFFFFFF)
    damaged["count_wraps"] = d
    for name, data in damaged.items():
        write(os.path.join(out, name + ".pack"), data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
