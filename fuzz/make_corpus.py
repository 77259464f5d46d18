#!/usr/bin/env python3
"""Writes the seed corpus of table_fuzz into corpus/: a few tables of the
shared layout (lock, count, then slots of source and target, 260 bytes each).
The last byte of a target field chooses the result the flush's operation gets:
0 done, 1 source gone (ENOENT), 2 EACCES, 3 EBUSY.  A removal refused with
EACCES stays, and a rename refused with EBUSY (onto a name without a
trailing slash); every other refusal drops the entry."""
import os
import struct

SLOT = 520
FIELD = 260


def slot(source, target=b"", verdict=0):
    source_field = source.ljust(FIELD, b"\0")[:FIELD]
    target_field = bytearray(target.ljust(FIELD, b"\0")[:FIELD])
    target_field[FIELD - 1] = verdict
    return source_field + bytes(target_field)


def table(count, slots, lock=1):
    return struct.pack("<Ii", lock, count) + b"".join(slots)


seeds = {
    "empty": table(0, []),
    "mixed": table(3, [slot(b"/a", verdict=0), slot(b"/b", b"/c", 2), slot(b"/d", b"/e", 1)]),
    "full": table(100, [slot(b"/stays/%d" % i, verdict=2) for i in range(100)]),
    "negative-count": table(-5, [slot(b"/a")]),
    "count-too-large": table(1 << 30, [slot(b"/a", verdict=3)] * 4),
    "unterminated": table(3, [slot(b"/a", verdict=2), b"/" * SLOT, slot(b"/b", b"/c", 3)]),
    "relative": table(2, [slot(b"a"), slot(b"/b", b"c")]),
    "longest": table(1, [slot(b"/" + b"x" * 258, b"/" + b"y" * 258, 2)]),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(data)
