"""An independent reader and re-signer of the compact model file layout
(docs/file-format.md), for tests that build damaged or hostile files: it
parses header and section table, lets a test change any field or section,
and writes the checksums anew so that the damage reaches the checks behind
them.
"""

import struct

HEADER = struct.Struct("<8sIIIIQI24sI")  # magic .. header checksum: 64 bytes
ENTRY = struct.Struct("<IIQQII")          # tag, element size, offset, length, checksum, reserved

_TABLE = []
for _byte in range(256):
    _crc = _byte
    for _ in range(8):
        _crc = (_crc >> 1) ^ 0x82F63B78 if _crc & 1 else _crc >> 1
    _TABLE.append(_crc)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ _TABLE[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


class Layout:
    """A parsed file: header fields, and per section its tag, element size
    and bytes (offsets are recomputed on writing)."""

    def __init__(self, data):
        (self.magic, self.version, self.byte_order, self.class_id, count, self.file_size,
         _table_crc, self.reserved, _header_crc) = HEADER.unpack_from(data, 0)
        self.sections = []
        for index in range(count):
            tag, size, offset, length, _crc, _ = ENTRY.unpack_from(data, HEADER.size + index * ENTRY.size)
            self.sections.append([tag.to_bytes(4, "little").decode("ascii"), size, bytes(data[offset:offset + length])])

    def index(self, tag, occurrence=0):
        found = [i for i, section in enumerate(self.sections) if section[0] == tag]
        return found[occurrence]

    def values(self, tag, occurrence=0):
        _, size, raw = self.sections[self.index(tag, occurrence)]
        code = {1: "B", 4: "I", 8: "Q"}[size]
        return list(struct.unpack("<%d%s" % (len(raw) // size, code), raw))

    def set_values(self, tag, values, occurrence=0, code=None):
        section = self.sections[self.index(tag, occurrence)]
        code = code or {1: "B", 4: "I", 8: "Q"}[section[1]]
        section[2] = struct.pack("<%d%s" % (len(values), code), *values)

    def offsets(self):
        """Start and end of every section in the file this layout writes."""
        at = HEADER.size + ENTRY.size * len(self.sections)
        spans = []
        for _, _, raw in self.sections:
            spans.append((at, at + len(raw)))
            at += -(-len(raw) // 8) * 8
        return spans, at

    def write(self, file_size=None, section_crcs=True):
        spans, end = self.offsets()
        table = b""
        body = b""
        for (tag, size, raw), (start, _) in zip(self.sections, spans):
            crc = crc32c(raw) if section_crcs else 0
            table += ENTRY.pack(int.from_bytes(tag.encode("ascii"), "little"), size, start, len(raw), crc, 0)
            body += raw + b"\0" * (-len(raw) % 8)
        head = HEADER.pack(self.magic, self.version, self.byte_order, self.class_id, len(self.sections),
                           end if file_size is None else file_size, crc32c(table), self.reserved, 0)
        head = head[:60] + struct.pack("<I", crc32c(head[:60]))
        return head + table + body


def stored_section(data, tag):
    """The bytes of the section tagged `tag` and the checksum its table entry holds."""
    count = struct.unpack_from("<I", data, 20)[0]
    for index in range(count):
        entry_tag, _, offset, length, crc, _ = ENTRY.unpack_from(data, HEADER.size + index * ENTRY.size)
        if entry_tag.to_bytes(4, "little").decode("ascii") == tag:
            return bytes(data[offset:offset + length]), crc
    raise KeyError(tag)


def resign(data):
    """The same bytes with every checksum made right again."""
    return Layout(data).write()


def resign_head(data):
    """`data` with the table and header checksums recomputed over its bytes
    as they stand (lying offsets and lengths stay as they are)."""
    data = bytearray(data)
    count = struct.unpack_from("<I", data, 20)[0]
    table = bytes(data[HEADER.size:HEADER.size + ENTRY.size * count])
    struct.pack_into("<I", data, 32, crc32c(table))
    struct.pack_into("<I", data, 60, crc32c(bytes(data[:60])))
    return bytes(data)


def patch_entry(data, index, **fields):
    """Overwrites fields of section `index`'s table entry, then re-signs the head."""
    data = bytearray(data)
    at = HEADER.size + index * ENTRY.size
    entry = dict(zip(["tag", "size", "offset", "length", "crc", "reserved"], ENTRY.unpack_from(data, at)))
    entry.update(fields)
    ENTRY.pack_into(data, at, *entry.values())
    return resign_head(data)


def patch_header(data, offset, code, value):
    data = bytearray(data)
    struct.pack_into("<" + code, data, offset, value)
    return resign_head(data)
