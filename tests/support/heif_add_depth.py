#!/usr/bin/env python3
"""Gives the primary image of a HEIF file a depth map: the picture of a second, one-image HEIC.

Usage: heif_add_depth.py MAIN DEPTH OUT [URN]

With a URN the picture is linked as an auxiliary image of that type instead (a portrait matte, an
HDR gain map).

The depth picture's coded data is appended in an mdat box of its own; the main file's meta box gets
an hvc1 item for it with the depth file's hvcC and ispe, an auxC property naming the depth URN and
an auxl reference to the primary item. Every item location is moved by the meta box's growth.
"""

import struct
import sys

DEPTH_URN = b"urn:mpeg:hevc:2015:auxid:2\0"


def boxes(data, start, end):
    out = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        out.append((kind.decode("latin1"), at, header, size))
        at += size
    return out


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind.encode("latin1")) + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def uint(data, at, size):
    return int.from_bytes(data[at:at + size], "big") if size else 0


class Meta:
    def __init__(self, data, at, header, size):
        self.data = data
        self.children = {}
        self.order = []
        for kind, start, head, length in boxes(data, at + header + 4, at + size):
            self.order.append(kind)
            self.children[kind] = (start, head, length)
        self.prefix = data[at + header:at + header + 4]

    def payload(self, kind):
        start, head, length = self.children[kind]
        return self.data[start + head:start + length]

    def raw(self, kind):
        start, _, length = self.children[kind]
        return self.data[start:start + length]

    def primary(self):
        p = self.payload("pitm")
        return uint(p, 4, 2 if p[0] == 0 else 4)

    def items(self):
        p = self.payload("iinf")
        version = p[0]
        first = 4 + (2 if version == 0 else 4)
        entries = []
        for kind, start, head, length in boxes(p, first, len(p)):
            body = p[start + head:start + length]
            entry_version = body[0]
            size = 2 if entry_version == 2 else 4
            entries.append((uint(body, 4, size), body[4 + size + 2:4 + size + 6], p[start:start + length]))
        return version, entries

    def locations(self):
        p = self.payload("iloc")
        version = p[0]
        offset_size, length_size = p[4] >> 4, p[4] & 15
        base_size = p[5] >> 4
        index_size = p[5] & 15 if version in (1, 2) else 0
        at = 6
        id_size = 2 if version < 2 else 4
        count = uint(p, at, id_size)
        at += id_size
        items = []
        for _ in range(count):
            item = uint(p, at, id_size)
            at += id_size
            method = 0
            if version in (1, 2):
                method = uint(p, at, 2) & 15
                at += 2
            reference = uint(p, at, 2)
            at += 2
            base = uint(p, at, base_size)
            at += base_size
            n = uint(p, at, 2)
            at += 2
            extents = []
            for _ in range(n):
                index = uint(p, at, index_size)
                at += index_size
                offset = uint(p, at, offset_size)
                at += offset_size
                length = uint(p, at, length_size)
                at += length_size
                extents.append((index, offset, length))
            items.append([item, method, reference, base, extents])
        return (version, offset_size, length_size, base_size, index_size), items

    def properties(self):
        p = self.payload("iprp")
        children = {kind: (start, head, length) for kind, start, head, length in boxes(p, 0, len(p))}
        start, head, length = children["ipco"]
        ipco = [p[s:s + n] for _, s, _, n in boxes(p, start + head, start + length)]
        start, head, length = children["ipma"]
        ipma = p[start + head:start + length]
        version, flags = ipma[0], uint(ipma, 1, 3)
        at = 8
        entries = []
        for _ in range(uint(ipma, 4, 4)):
            id_size = 2 if version < 1 else 4
            item = uint(ipma, at, id_size)
            at += id_size
            n = ipma[at]
            at += 1
            associations = []
            for _ in range(n):
                if flags & 1:
                    raw = uint(ipma, at, 2)
                    at += 2
                    associations.append((bool(raw & 0x8000), raw & 0x7FFF))
                else:
                    raw = ipma[at]
                    at += 1
                    associations.append((bool(raw & 0x80), raw & 0x7F))
            entries.append((item, associations))
        return ipco, version, flags, entries


def encode_iloc(form, items):
    version, offset_size, length_size, base_size, index_size = form
    id_size = 2 if version < 2 else 4
    out = bytes([(offset_size << 4) | length_size, (base_size << 4) | index_size])
    out += len(items).to_bytes(id_size, "big")
    for item, method, reference, base, extents in items:
        out += item.to_bytes(id_size, "big")
        if version in (1, 2):
            out += method.to_bytes(2, "big")
        out += reference.to_bytes(2, "big")
        if base_size:
            out += base.to_bytes(base_size, "big")
        out += len(extents).to_bytes(2, "big")
        for index, offset, length in extents:
            if index_size:
                out += index.to_bytes(index_size, "big")
            out += offset.to_bytes(offset_size, "big") + length.to_bytes(length_size, "big")
    return full_box("iloc", version, 0, out)


def main():
    main_path, depth_path, out_path = sys.argv[1:4]
    urn = sys.argv[4].encode() + b"\0" if len(sys.argv) > 4 else DEPTH_URN
    data = open(main_path, "rb").read()
    depth_data = open(depth_path, "rb").read()

    top = boxes(data, 0, len(data))
    meta_box = next(b for b in top if b[0] == "meta")
    meta = Meta(data, meta_box[1], meta_box[2], meta_box[3])
    depth_top = boxes(depth_data, 0, len(depth_data))
    depth_meta_box = next(b for b in depth_top if b[0] == "meta")
    depth = Meta(depth_data, depth_meta_box[1], depth_meta_box[2], depth_meta_box[3])

    # The depth picture: its coded bytes and its hvcC and ispe.
    depth_item = depth.primary()
    _, depth_locations = depth.locations()
    location = next(l for l in depth_locations if l[0] == depth_item)
    if location[1] != 0:
        raise SystemExit("the depth picture is not stored in the file's data")
    coded = b"".join(depth_data[location[3] + o:location[3] + o + n] for _, o, n in location[4])
    depth_ipco, _, _, depth_entries = depth.properties()
    depth_props = next(a for i, a in depth_entries if i == depth_item)
    picked = {}
    for essential, index in depth_props:
        prop = depth_ipco[index - 1]
        kind = prop[4:8].decode("latin1")
        if kind in ("hvcC", "ispe"):
            picked[kind] = prop

    primary = meta.primary()
    iinf_version, infos = meta.items()
    new_item = max(i for i, _, _ in infos) + 1
    if iinf_version == 0 and new_item > 0xFFFF:
        raise SystemExit("too many items")

    ipco, ipma_version, ipma_flags, entries = meta.properties()
    base = len(ipco)
    ipco = ipco + [picked["hvcC"], picked["ispe"], full_box("auxC", 0, 0, urn)]
    entries = entries + [(new_item, [(True, base + 1), (False, base + 2), (True, base + 3)])]
    ipma = b""
    ipma += len(entries).to_bytes(4, "big")
    for item, associations in entries:
        ipma += item.to_bytes(2 if ipma_version < 1 else 4, "big") + bytes([len(associations)])
        for essential, index in associations:
            if ipma_flags & 1:
                ipma += ((0x8000 if essential else 0) | index).to_bytes(2, "big")
            else:
                ipma += bytes([(0x80 if essential else 0) | index])
    iprp = box("iprp", box("ipco", b"".join(ipco)) + full_box("ipma", ipma_version, ipma_flags, ipma))

    infe = full_box("infe", 2, 0, new_item.to_bytes(2, "big") + b"\0\0" + b"hvc1" + b"\0")
    iinf_payload = (len(infos) + 1).to_bytes(2 if iinf_version == 0 else 4, "big")
    iinf_payload += b"".join(raw for _, _, raw in infos) + infe
    iinf = full_box("iinf", iinf_version, 0, iinf_payload)

    auxl = box("auxl", new_item.to_bytes(2, "big") + (1).to_bytes(2, "big") + primary.to_bytes(2, "big"))
    if "iref" in meta.children:
        old = meta.payload("iref")
        if old[0] != 0:
            raise SystemExit("only 16-bit item references are handled")
        iref = full_box("iref", 0, 0, old[4:] + auxl)
    else:
        iref = full_box("iref", 0, 0, auxl)

    form, locations = meta.locations()

    def build_meta(delta, new_offset):
        moved = []
        for item, method, reference, base_offset, extents in locations:
            if method == 0:
                if form[3]:
                    base_offset += delta
                else:
                    extents = [(i, o + delta, n) for i, o, n in extents]
            moved.append([item, method, reference, base_offset, extents])
        moved.append([new_item, 0, 0, 0, [(0, new_offset, len(coded))]])
        if form[3]:
            moved[-1][3] = new_offset
            moved[-1][4] = [(0, 0, len(coded))]
        parts = []
        for kind in meta.order:
            if kind == "iinf":
                parts.append(iinf)
            elif kind == "iprp":
                parts.append(iprp)
            elif kind == "iloc":
                parts.append(encode_iloc(form, moved))
            elif kind == "iref":
                parts.append(iref)
            else:
                parts.append(meta.raw(kind))
        if "iref" not in meta.children:
            parts.append(iref)
        return box("meta", meta.prefix + b"".join(parts))

    grown = len(build_meta(0, 0)) - meta_box[3]
    before_meta = b"".join(data[s:s + n] for kind, s, _, n in top if s < meta_box[1])
    after_meta = b"".join(data[s:s + n] for kind, s, _, n in top if s > meta_box[1])
    new_offset = len(before_meta) + meta_box[3] + grown + len(after_meta) + 8
    new_meta = build_meta(grown, new_offset)
    assert len(new_meta) == meta_box[3] + grown
    with open(out_path, "wb") as out:
        out.write(before_meta + new_meta + after_meta + box("mdat", coded))


if __name__ == "__main__":
    main()
