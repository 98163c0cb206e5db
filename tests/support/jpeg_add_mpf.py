#!/usr/bin/env python3
"""Puts further JPEG images behind a first one with an MPF index, each with an XMP packet naming
its kind, as phones store gain and depth maps: jpeg_add_mpf.py FIRST OUT (IMAGE KIND-XMP-FILE)..."""
import struct
import sys


def with_segment(jpeg, marker, payload):
    # Right after SOI: the readers look for these segments before the first scan.
    assert jpeg[:2] == b"\xff\xd8"
    return jpeg[:2] + struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload + jpeg[2:]


def main():
    first = open(sys.argv[1], "rb").read()
    pairs = sys.argv[3:]
    images = []
    for image, xmp in zip(pairs[0::2], pairs[1::2]):
        packet = b"http://ns.adobe.com/xap/1.0/\x00" + open(xmp, "rb").read()
        images.append(with_segment(open(image, "rb").read(), 0xE1, packet))
    count = len(images) + 1

    def index(first_size, offsets):
        entries = struct.pack(">IIIHH", 0x20030000, first_size, 0, 0, 0)
        for image, offset in zip(images, offsets):
            entries += struct.pack(">IIIHH", 0, len(image), offset, 0, 0)
        fields = struct.pack(">HHI4s", 0xB000, 7, 4, b"0100")
        fields += struct.pack(">HHII", 0xB001, 4, 1, count)
        fields += struct.pack(">HHII", 0xB002, 7, 16 * count, 8 + 2 + 3 * 12 + 4)
        return b"MPF\x00" + b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 3) + fields + b"\x00" * 4 + entries

    # The segment's size does not depend on the values in it: lay out once, then fill in.
    size = len(with_segment(first, 0xE2, index(0, [0] * len(images))))
    header = 2 + 4 + 4  # the TIFF header follows SOI, the marker and length, and "MPF\0"
    offsets, at = [], size
    for image in images:
        offsets.append(at - header)
        at += len(image)
    whole = with_segment(first, 0xE2, index(size, offsets)) + b"".join(images)
    open(sys.argv[2], "wb").write(whole)


main()
