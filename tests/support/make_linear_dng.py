#!/usr/bin/env python3
"""Writes a small LinearRaw DNG: three 16-bit samples a pixel, already demosaiced.

usage: make_linear_dng.py OUTPUT WIDTH HEIGHT [ORIENTATION]
"""
import struct
import sys

SHORT, LONG, RATIONAL, SRATIONAL, BYTE, ASCII = 3, 4, 5, 10, 1, 2


def main():
    out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    orientation = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            r = x * 60000 // max(1, width - 1) + 2000
            g = y * 60000 // max(1, height - 1) + 2000
            b = 20000 + (x * 7 + y * 13) % 30000
            pixels += struct.pack("<HHH", r, g, b)

    model = b"Brimvaler Test\0"
    # Identity-like colour matrix (XYZ to camera), in hundredths.
    matrix = [3240, -1537, -498, -969, 1876, 41, 56, -204, 1057]
    entries = [
        (254, LONG, 1, [0]),
        (256, LONG, 1, [width]),
        (257, LONG, 1, [height]),
        (258, SHORT, 3, [16, 16, 16]),
        (259, SHORT, 1, [1]),
        (262, SHORT, 1, [34892]),
        (271, ASCII, 10, b"Brimvaler\0"),
        (272, ASCII, len(model), model),
        (273, LONG, 1, ["pixels"]),
        (274, SHORT, 1, [orientation]),
        (277, SHORT, 1, [3]),
        (278, LONG, 1, [height]),
        (279, LONG, 1, [len(pixels)]),
        (284, SHORT, 1, [1]),
        (50706, BYTE, 4, [1, 4, 0, 0]),
        (50708, ASCII, len(model), model),
        (50721, SRATIONAL, 9, [(v, 1000) for v in matrix]),
        (50728, RATIONAL, 3, [(1, 1), (1, 1), (1, 1)]),
        (50778, SHORT, 1, [21]),
    ]

    def encode(kind, values):
        if kind == ASCII:
            return values
        if kind == BYTE:
            return bytes(values)
        if kind == SHORT:
            return b"".join(struct.pack("<H", v) for v in values)
        if kind == LONG:
            return b"".join(struct.pack("<I", v) for v in values)
        code = "<I" if kind == RATIONAL else "<i"
        return b"".join(struct.pack(code, n) + struct.pack(code, d) for n, d in values)

    directory_offset = 8
    directory_size = 2 + 12 * len(entries) + 4
    data_offset = directory_offset + directory_size
    extra = bytearray()
    pixel_offset = None
    records = []
    for tag, kind, count, values in entries:
        if values == ["pixels"]:
            records.append((tag, kind, count, None))
            continue
        payload = encode(kind, values)
        if len(payload) <= 4:
            records.append((tag, kind, count, payload.ljust(4, b"\0")))
        else:
            records.append((tag, kind, count, data_offset + len(extra)))
            extra += payload
            if len(extra) % 2:
                extra += b"\0"
    pixel_offset = data_offset + len(extra)

    body = bytearray(b"II*\0" + struct.pack("<I", directory_offset))
    body += struct.pack("<H", len(records))
    for tag, kind, count, value in records:
        body += struct.pack("<HHI", tag, kind, count)
        if value is None:
            body += struct.pack("<I", pixel_offset)
        elif isinstance(value, int):
            body += struct.pack("<I", value)
        else:
            body += value
    body += struct.pack("<I", 0)
    body += extra
    body += pixels
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
