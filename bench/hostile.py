#!/usr/bin/python3
"""Small files that claim or unpack to far more pixels than they hold, and the ordinary photo
they are measured beside. `write_all(folder)` writes them; bench/hostile.sh times the CLI on
each, and fuzz/make_seeds.py keeps them as seeds.

Each is made here byte by byte, so what it claims and what it holds are plain to read."""
import io
import os
import struct
import sys
import zlib


class Bits:
    """Bits written least significant first, as lossless WebP reads them."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, value, n):
        self.value |= value << self.count
        self.count += n

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def riff_webp(fourcc, payload):
    chunk = fourcc + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) & 1)
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def webp_lossless(width, height):
    """A valid lossless WebP of one colour: every prefix code has a single symbol, so each
    pixel costs no bits and the file stays 36 bytes whatever it claims."""
    b = Bits()
    b.put(0x2F, 8)
    b.put(width - 1, 14)
    b.put(height - 1, 14)
    b.put(0, 1)  # no alpha
    b.put(0, 3)  # version
    b.put(0, 1)  # no transform
    b.put(0, 1)  # no colour cache
    b.put(0, 1)  # no meta prefix codes
    for _ in range(5):  # green, red, blue, alpha, distance: one symbol each
        b.put(1, 1)  # simple code
        b.put(0, 1)  # one symbol
        b.put(0, 1)  # of one bit
        b.put(0, 1)  # symbol 0
    return riff_webp(b"VP8L", b.bytes())


def webp_lossy(width, height, size=64):
    """A lossy WebP key frame whose partitions are zeros: a valid header of a flat picture,
    data for a few of its macroblock rows."""
    body = size - 20
    first_partition = 16
    tag = (first_partition << 5) | 0x10  # key frame, version 0, shown
    frame = struct.pack("<I", tag)[:3] + b"\x9d\x01\x2a" + struct.pack("<HH", width, height)
    frame += b"\0" * (body - len(frame))
    return riff_webp(b"VP8 ", frame)


def tiff_deflate(width, height, rows_per_strip=64, tiled=False):
    """An 8-bit RGB TIFF of zeros, Deflate-compressed: one compressed strip (or tile) repeated,
    each about a thousandth of what it unpacks to."""
    if tiled:
        tw = th = 512
        piece = zlib.compress(b"\0" * (tw * th * 3), 9)
        count = ((width + tw - 1) // tw) * ((height + th - 1) // th)
    else:
        piece = zlib.compress(b"\0" * (width * rows_per_strip * 3), 9)
        count = (height + rows_per_strip - 1) // rows_per_strip
    entries = []
    data_at = 8
    offsets_at = data_at + len(piece) * count
    counts_at = offsets_at + 4 * count
    bps_at = counts_at + 4 * count
    ifd_at = bps_at + 6
    entries = [
        (256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bps_at), (259, 3, 1, 8),
        (262, 3, 1, 2), (277, 3, 1, 3), (284, 3, 1, 1),
    ]
    if tiled:
        entries += [(322, 4, 1, tw), (323, 4, 1, th), (324, 4, count, offsets_at),
                    (325, 4, count, counts_at)]
    else:
        entries += [(273, 4, count, offsets_at), (278, 4, 1, rows_per_strip),
                    (279, 4, count, counts_at)]
    entries.sort()
    out = b"II*\0" + struct.pack("<I", ifd_at) + piece * count
    out += b"".join(struct.pack("<I", data_at + i * len(piece)) for i in range(count))
    out += struct.pack("<I", len(piece)) * count
    out += struct.pack("<HHH", 8, 8, 8)
    out += struct.pack("<H", len(entries))
    for tag, kind, n, value in entries:
        out += struct.pack("<HHI", tag, kind, n)
        out += struct.pack("<HH", value, 0) if kind == 3 and n == 1 else struct.pack("<I", value)
    return out + struct.pack("<I", 0)


def jpeg_segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def jpeg_progressive_grey(width, height, scans):
    """A greyscale progressive JPEG whose Huffman tables have one 1-bit code each: a DC
    difference of 0, and for AC scans an end-of-band run over every block of the picture. A DC
    scan costs a bit a block, an AC scan a few bytes whatever the size. `scans` is a list of
    (Ss, Se, Ah, Al)."""
    bw, bh = (width + 7) // 8, (height + 7) // 8
    blocks = bw * bh
    # AC scans: end-of-band runs of a power of two (its symbol then needs no extra bits set)
    # dividing the blocks, each the 1-bit code and its extra bits.
    run = 1
    while run < 16384 and blocks % (run * 2) == 0:
        run *= 2
    ac_symbol = (run.bit_length() - 1) << 4
    out = b"\xff\xd8"
    out += jpeg_segment(0xDB, b"\0" + bytes([1] * 64))
    out += jpeg_segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = bytes([1] + [0] * 15)
    out += jpeg_segment(0xC4, b"\x00" + one_code + b"\x00" + b"\x10" + one_code + bytes([ac_symbol]))
    dc_data = b"\0" * ((blocks + 7) // 8)
    bits = ("0" + "0" * (run.bit_length() - 1)) * (blocks // run)
    bits += "1" * (-len(bits) % 8)
    ac_data = int(bits, 2).to_bytes(len(bits) // 8, "big").replace(b"\xff", b"\xff\x00")
    for ss, se, ah, al in scans:
        data = dc_data if ss == 0 else ac_data
        out += jpeg_segment(0xDA, bytes([1, 1, 0x00, ss, se, ah << 4 | al])) + data
    return out + b"\xff\xd9"


def baseline_photo():
    """A 640x427 photo-like JPEG (Pillow), the ordinary file beside the hostile ones."""
    from PIL import Image, ImageFilter
    noise = Image.effect_noise((640, 427), 40).convert("RGB")
    grad = Image.linear_gradient("L").resize((640, 427)).convert("RGB")
    im = Image.blend(noise, grad, 0.6).filter(ImageFilter.GaussianBlur(1))
    out = io.BytesIO()
    im.save(out, "JPEG", quality=90)
    return out.getvalue()


def hostile():
    """name -> bytes of each hostile file."""
    return {
        "webp-lossless-13000x13000.webp": webp_lossless(13000, 13000),
        "webp-lossy-16383x10922.webp": webp_lossy(16383, 10922),
        "tiff-deflate-bomb.tif": tiff_deflate(11000, 11000),
        "jpeg-progressive-1bit-blocks.jpg": jpeg_progressive_grey(12288, 12000, [(0, 0, 0, 0)]),
        "jpeg-progressive-20000-scans.jpg":
            jpeg_progressive_grey(2048, 2048, [(0, 0, 0, 0)] + [(1, 63, 0, 0)] * 19999),
    }


def write_all(folder):
    os.makedirs(folder, exist_ok=True)
    files = dict(hostile())
    files["baseline.jpg"] = baseline_photo()
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return sorted(files)


if __name__ == "__main__":
    for name in write_all(sys.argv[1] if len(sys.argv) > 1 else "hostile"):
        print(name)
