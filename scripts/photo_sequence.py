#!/usr/bin/env python3
"""Turns a JPEG photograph into a panning 4:2:2 sequence for qo_bench --input.

The photograph is decoded by djpeg, scaled by the smallest of djpeg's M/8
factors that leaves room for the pan, and cropped about its centre. Each frame
is a W x H window that moves STEP pixels to the right per frame. Samples are
BT.709 Y'CbCr in studio range (8-bit: Y' 16-235, Cb/Cr 16-240; 10-bit four
times that), chroma filtered [1 2 1]/4 onto the even luma columns. Output
frames are back to back, each Y, Cb, Cr planes with rows back to back: bytes,
or little-endian 16-bit words with --10bit (the 422p and p10l host layouts).

Usage: photo_sequence.py PHOTO.jpg OUT.yuv --width W --height H
           [--frames N] [--step PIXELS] [--10bit]
"""

import argparse
import array
import subprocess
import sys

KR, KB = 0.2126, 0.0722
KG = 1.0 - KR - KB
FRAC = 20  # fraction bits of the fixed-point tables


def jpeg_size(path):
    """Width and height from the JPEG's frame header."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8":
        raise ValueError(f"{path}: not a JPEG file")
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            raise ValueError(f"{path}: damaged marker at byte {i}")
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        length = int.from_bytes(data[i + 2:i + 4], "big")
        # Frame headers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height = int.from_bytes(data[i + 5:i + 7], "big")
            width = int.from_bytes(data[i + 7:i + 9], "big")
            return width, height
        i += 2 + length
    raise ValueError(f"{path}: no frame header")


def decode_ppm(path, scale):
    """Runs djpeg at scale/8 and returns (width, height, RGB bytes)."""
    ppm = subprocess.run(["djpeg", "-scale", f"{scale}/8", "-ppm", path],
                         check=True, stdout=subprocess.PIPE).stdout
    fields, i = [], 0
    while len(fields) < 4:
        while ppm[i:i + 1].isspace():
            i += 1
        if ppm[i:i + 1] == b"#":
            i = ppm.index(b"\n", i)
            continue
        j = i
        while not ppm[j:j + 1].isspace():
            j += 1
        fields.append(ppm[i:j])
        i = j
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("djpeg gave no 8-bit colour PPM (is the photograph greyscale?)")
    width, height = int(fields[1]), int(fields[2])
    pixels = ppm[i + 1:i + 1 + 3 * width * height]
    if len(pixels) != 3 * width * height:
        raise ValueError("djpeg output is short")
    return width, height, pixels


def tables(gain):
    """Fixed-point contributions of R', G' and B' codes 0-255 to Y', Cb and Cr,
    `gain` being the studio range's luma span per unit (219 for 8-bit)."""
    one = 1 << FRAC
    chroma_gain = gain * 224 / 219

    def table(k):
        return [round(k * v / 255 * one) for v in range(256)]

    y = (table(gain * KR), table(gain * KG), table(gain * KB))
    cb = tuple(table(chroma_gain * k / (2 * (1 - KB))) for k in (-KR, -KG, 1 - KB))
    cr = tuple(table(chroma_gain * k / (2 * (1 - KR))) for k in (1 - KR, -KG, -KB))
    return y, cb, cr


def convert(width, height, pixels, x0, y0, region_w, region_h, ten_bit):
    """Y', Cb, Cr planes (lists of rows of sample values) of the region."""
    gain, base = (876, 64) if ten_bit else (219, 16)
    (yr, yg, yb), (br, bg, bb), (rr, rg, rb) = tables(gain)
    luma_round = (base << FRAC) + (1 << (FRAC - 1))
    # Four filter taps' worth of offset and rounding for the chroma sums.
    chroma_round = ((base * 8) << (FRAC + 2)) + (1 << (FRAC + 1))
    planes = ([], [], [])
    for y in range(y0, y0 + region_h):
        row = pixels[3 * (y * width + x0):3 * (y * width + x0 + region_w)]
        r, g, b = row[0::3], row[1::3], row[2::3]
        planes[0].append([(yr[p] + yg[q] + yb[s] + luma_round) >> FRAC
                          for p, q, s in zip(r, g, b)])
        for plane, (tr, tg, tb) in ((planes[1], (br, bg, bb)), (planes[2], (rr, rg, rb))):
            c = [tr[p] + tg[q] + tb[s] for p, q, s in zip(r, g, b)]
            even, odd = c[0::2], c[1::2]
            left = [even[0]] + odd[:-1]  # the first column repeats at the edge
            plane.append([(a + 2 * e + o + chroma_round) >> (FRAC + 2)
                          for a, e, o in zip(left, even, odd)])
    return planes


def pack(values, ten_bit):
    if not ten_bit:
        return bytes(values)
    words = array.array("H", values)
    if sys.byteorder != "little":
        words.byteswap()
    return words.tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("photo")
    parser.add_argument("output")
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--frames", type=int, default=4)
    parser.add_argument("--step", type=int, default=8, help="pan per frame, even pixels")
    parser.add_argument("--10bit", dest="ten_bit", action="store_true")
    a = parser.parse_args()
    if a.width <= 0 or a.width % 2 or a.height <= 0 or a.frames <= 0 or a.step < 0 or a.step % 2:
        parser.error("width and step must be even, width, height and frames positive")

    need_w = a.width + a.step * (a.frames - 1)
    jw, jh = jpeg_size(a.photo)
    # djpeg's scaled size is the full size times M/8, rounded up.
    scale = next((m for m in range(1, 17)
                  if -(-jw * m // 8) >= need_w and -(-jh * m // 8) >= a.height), None)
    if scale is None:
        sys.exit(f"{a.photo} ({jw}x{jh}) is too small for {need_w}x{a.height} even at 16/8")
    width, height, pixels = decode_ppm(a.photo, scale)
    x0, y0 = (width - need_w) // 2 & ~1, (height - a.height) // 2
    planes = convert(width, height, pixels, x0, y0, need_w, a.height, a.ten_bit)

    with open(a.output, "wb") as out:
        for f in range(a.frames):
            x = f * a.step
            for p, plane in enumerate(planes):
                lo, n = (x, a.width) if p == 0 else (x // 2, a.width // 2)
                out.write(b"".join(pack(row[lo:lo + n], a.ten_bit) for row in plane))
    print(f"{a.output}: {a.frames} frames {a.width}x{a.height} {'10' if a.ten_bit else '8'}-bit, "
          f"{a.photo} at {scale}/8 ({width}x{height}), window from x={x0}, y={y0}, "
          f"{a.step} pixels per frame")


if __name__ == "__main__":
    main()
