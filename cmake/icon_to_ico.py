#!/usr/bin/env python3
"""TarvelW's text icon (windows/tarvelw.icon) as a Windows .ico file for
windres: one 32 x 32, 16-colour image with its AND mask (all opaque).
   icon_to_ico.py tarvelw.icon tarvelw.ico"""
import struct
import sys


def main(src, dst):
    palette, rows, width, height = {}, [], 0, 0
    for line in open(src, encoding="ascii"):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        if parts[0] == "icon":
            width, height = int(parts[1]), int(parts[2])
        elif len(parts) == 2 and len(parts[0]) == 1 and len(parts[1]) == 6:
            palette[parts[0]] = len(palette), int(parts[1], 16)
        else:
            rows.append(line)
    if len(rows) != height or any(len(r) != width for r in rows) or not 0 < len(palette) <= 16:
        sys.exit(f"{src}: expected {height} rows of {width} pixels and up to 16 colours")
    colours = [0] * 16
    for index, rgb in palette.values():
        colours[index] = rgb
    xor = bytearray()
    for row in reversed(rows):  # bottom up
        for x in range(0, width, 2):
            xor.append(palette[row[x]][0] << 4 | palette[row[x + 1]][0])
    mask = bytes(((width + 31) // 32 * 4) * height)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    quads = b"".join(struct.pack("<BBBB", c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, 0) for c in colours)
    image = header + quads + bytes(xor) + mask
    icondir = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", width, height, 16, 0, 1, 4, len(image), 22)
    with open(dst, "wb") as out:
        out.write(icondir + image)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
