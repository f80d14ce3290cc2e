#!/usr/bin/env python3
"""pack_ico.py OUT.ico IMAGE.png...: packs square 32-bit PNG images into one Windows icon.

Windows Vista and later read PNG-compressed icon entries at every size, so the PNGs go in as
they are; only their header is read, for the size and the pixel format."""
import struct
import sys


def png_size(data: bytes, name: str) -> int:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"pack_ico: {name} is not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if width != height or not 1 <= width <= 256:
        sys.exit(f"pack_ico: {name} is {width}x{height}; an icon entry is square, at most 256 pixels")
    if depth != 8 or colour != 6:
        sys.exit(f"pack_ico: {name} is not 8-bit RGBA (bit depth {depth}, colour type {colour})")
    return width


def main() -> None:
    if len(sys.argv) < 3:
        sys.exit("usage: pack_ico.py OUT.ico IMAGE.png...")
    images = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        images.append((png_size(data, name), data))
    images.sort(key=lambda image: image[0])
    if len({size for size, _ in images}) != len(images):
        sys.exit("pack_ico: two images of the same size")
    # ICONDIR, one ICONDIRENTRY per image (a size of 256 is written as 0), then the images.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
