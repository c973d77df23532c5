#!/usr/bin/env python3
"""Writes the reference service's case files for the test kit: small pictures and what this
service's layout makes of them, computed here from BT.601 (not from the service)."""
import json, os, struct

HERE = os.path.dirname(os.path.abspath(__file__))
RGBA, NV21 = 1, 17
COLOURS = [(255, 0, 0), (0, 200, 0), (30, 60, 220), (128, 128, 128)]  # 2x2 blocks
YUV = [(40, 90, 160), (100, 128, 128), (160, 150, 100), (220, 110, 140)]


def clamp(v):
    return max(0, min(255, int(round(v))))


def bt601(r, g, b):
    y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
    u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
    v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
    return clamp(y), clamp(u), clamp(v)


def rgb601(y, u, v):
    c, d, e = 1.164383 * (y - 16), u - 128, v - 128
    return clamp(c + 1.596027 * e), clamp(c - 0.391762 * d - 0.812968 * e), clamp(c + 2.017232 * d)


def picture(fmt, w, h, stride=0, offset=0):
    return struct.pack("<iHHII", fmt, w, h, stride, offset)


def copybit_plain(src, dst, rotation=0):
    return (src + struct.pack("<H", rotation) + bytes(6) + dst).hex()


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bytes(data))


w = 2 * len(COLOURS)
rgba = []
for _ in range(2):
    for x in range(w):
        rgba += list(COLOURS[x // 2]) + [255]
write("blocks.rgba", rgba)
nv21 = []
for _ in range(2):
    nv21 += [bt601(*COLOURS[x // 2])[0] for x in range(w)]
for b in range(len(COLOURS)):
    _, u, v = bt601(*COLOURS[b])
    nv21 += [v, u]
write("blocks-expected.nv21", nv21)

yuv_in = []
for _ in range(2):
    yuv_in += [YUV[x // 2][0] for x in range(w)]
for y, u, v in YUV:
    yuv_in += [v, u]
write("blocks.nv21", yuv_in)
rgba_out = []
for _ in range(2):
    for x in range(w):
        rgba_out += list(rgb601(*YUV[x // 2])) + [255]
write("blocks-expected.rgba", rgba_out)

# A grey ramp for the encoder: chroma neutral, so the decoded picture is the expanded luma.
jw, jh = 16, 16
ramp = [16 + (x + y) * 7 for y in range(jh) for x in range(jw)]
write("ramp.nv21", ramp + [128] * (jw * jh // 2))
write("ramp-expected.rgb", [clamp((v - 16) * 255 / 219) for v in ramp for _ in range(3)])
jpeg_plain = (picture(NV21, jw, jh)[:12] + struct.pack("<II", jw * jh * 3 // 2, 65536) + bytes([90, 0, 0, 0])).hex()

cases = {
    "version": 1,
    "cases": [
        {"name": "default output format is NV21", "method": "getCopybitDefaultOutFormat", "result": NV21},
        {"name": "RGBA is supported", "method": "isCopybitSupportedOutFormat", "args": [RGBA], "result": True},
        {"name": "format 99 is not supported", "method": "isCopybitSupportedOutFormat", "args": [99], "result": False},
        {"name": "NV21 output usage", "method": "getCopybitOutUsage", "args": [NV21], "result": 0x33},
        {"name": "usage of an unsupported format", "method": "getCopybitOutUsage", "args": [99], "result": -95},
        {"name": "RGBA blocks to NV21", "method": "copybit",
         "plain": copybit_plain(picture(RGBA, w, 2), picture(NV21, w, 2)),
         "handle1": {"file": "blocks.rgba"}, "handle2": {"size": w * 3},
         "result": 0, "expect": [{"handle": 2, "file": "blocks-expected.nv21", "tolerance": 2}]},
        {"name": "NV21 blocks to RGBA", "method": "copybit",
         "plain": copybit_plain(picture(NV21, w, 2), picture(RGBA, w, 2)),
         "handle1": {"file": "blocks.nv21"}, "handle2": {"size": w * 8},
         "result": 0, "expect": [{"handle": 2, "file": "blocks-expected.rgba", "tolerance": 3},
                                 {"handle": 1, "file": "blocks.nv21"}]},
        {"name": "a missing source handle", "method": "copybit",
         "plain": copybit_plain(picture(RGBA, w, 2), picture(NV21, w, 2)),
         "handle1": None, "handle2": {"size": w * 3}, "result": -22},
        {"name": "a grey ramp encodes", "method": "jpegencode", "openClient": [jw, jh], "plain": jpeg_plain,
         "handle1": {"file": "ramp.nv21"}, "handle2": {"size": 65536}, "result": 0,
         "expect": [{"handle": 2, "jpeg": {"file": "ramp-expected.rgb", "width": jw, "height": jh}, "tolerance": 10}]},
        {"name": "no encoder client", "method": "jpegencode", "plain": jpeg_plain,
         "handle1": {"file": "ramp.nv21"}, "handle2": {"size": 65536}, "result": -2, "encodedSize": 0},
    ],
}
with open(os.path.join(HERE, "reference-cases.json"), "w") as f:
    json.dump(cases, f, indent=2)
    f.write("\n")
