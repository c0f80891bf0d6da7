#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus next to this script: small valid WAV files in the layouts
real writers produce, and broken ones of the kinds met in practice."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(cid, payload, pad=True):
    body = cid + struct.pack("<I", len(payload)) + payload
    return body + (b"\0" if pad and len(payload) % 2 else b"")


def fmt(tag=1, channels=1, rate=22050, bits=16, extra=b""):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def riff(chunks, form=b"WAVE", magic=b"RIFF"):
    return magic + struct.pack("<I", len(chunks) + 4) + form + chunks


def tone(frames, channels, rate):
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            out += struct.pack("<h", round(8000 * math.sin(2 * math.pi * (440 + 220 * c) * i / rate)))
    return bytes(out)


def main():
    seeds = {}
    for rate in (11025, 22050, 44100):
        for channels in (1, 2):
            seeds[f"pcm-{rate}-{channels}ch.wav"] = riff(fmt(1, channels, rate) + chunk(b"data", tone(300, channels, rate)))
    data = tone(200, 2, 44100)
    seeds["fmt18.wav"] = riff(fmt(1, 2, 44100, 16, b"\0\0") + chunk(b"data", data))
    seeds["junk-first.wav"] = riff(chunk(b"JUNK", bytes(28)) + fmt(1, 2, 44100) + chunk(b"data", data))
    seeds["odd-list.wav"] = riff(fmt(1, 2, 44100) + chunk(b"LIST", b"INFOISFT\5\0\0\0Lavf\0") + chunk(b"data", data))
    seeds["odd-list-no-pad.wav"] = riff(fmt(1, 2, 44100) + chunk(b"LIST", b"INFOabc", pad=False) + chunk(b"data", data))
    guid = struct.pack("<I", 1) + bytes([0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    seeds["extensible.wav"] = riff(fmt(0xFFFE, 2, 44100, 16, struct.pack("<HHI", 22, 16, 3) + guid) + chunk(b"data", data))
    seeds["adpcm.wav"] = riff(fmt(2, 1, 22050, 4) + chunk(b"data", bytes(100)))
    seeds["8bit.wav"] = riff(fmt(1, 2, 11025, 8) + chunk(b"data", bytes(100)))
    seeds["three-channels.wav"] = riff(fmt(1, 3, 22050) + chunk(b"data", bytes(120)))
    seeds["bits0.wav"] = riff(fmt(0x55, 2, 44100, 0) + chunk(b"data", bytes(64)))
    streamed = bytearray(riff(fmt(1, 2, 22050) + chunk(b"data", tone(150, 2, 22050))))
    streamed[4:8] = b"\xff\xff\xff\xff"
    streamed[40:44] = b"\xff\xff\xff\xff"
    seeds["streamed-sizes.wav"] = bytes(streamed)
    seeds["truncated.wav"] = riff(fmt(1, 1, 44100) + chunk(b"data", tone(400, 1, 44100)))[:301]
    seeds["rifx.wav"] = riff(fmt(1, 1, 22050) + chunk(b"data", bytes(8)), magic=b"RIFX")
    seeds["no-data.wav"] = riff(fmt(1, 1, 22050))
    seeds["data-first.wav"] = riff(chunk(b"data", bytes(8)) + fmt(1, 1, 22050))
    seeds["short-fmt.wav"] = riff(chunk(b"fmt ", bytes(12)) + chunk(b"data", bytes(8)))
    seeds["48000.wav"] = riff(fmt(1, 1, 48000) + chunk(b"data", bytes(64)))
    # The rest of the family, for the option mode's reader.
    def extensible_fmt(channels, rate, bits, mask, tag):
        sub = struct.pack("<H", tag) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        return fmt(0xFFFE, channels, rate, bits, struct.pack("<HHI", 22, bits, mask) + sub)
    seeds["family-24bit-6ch.wav"] = riff(extensible_fmt(6, 48000, 24, 0x3F, 1) + chunk(b"data", bytes(6 * 3 * 40)))
    seeds["family-float32.wav"] = riff(extensible_fmt(2, 96000, 32, 3, 3) + chunk(b"data", struct.pack("<64f", *[
        math.sin(i / 5) for i in range(64)])))
    seeds["family-float64.wav"] = riff(fmt(3, 1, 8000, 64) + chunk(b"data", struct.pack("<32d", *[
        math.sin(i / 3) for i in range(32)])))
    seeds["family-32bit.wav"] = riff(fmt(1, 2, 16000, 32) + chunk(b"data", bytes(8 * 30)))
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 0, 4 * 50, 50, 0))
    rf64 = bytearray(riff(ds64 + fmt(1, 2, 44100) + chunk(b"data", tone(50, 2, 44100)), magic=b"RF64"))
    rf64[4:8] = b"\xff\xff\xff\xff"
    at = rf64.index(b"data")
    rf64[at + 4:at + 8] = b"\xff\xff\xff\xff"
    seeds["family.rf64"] = bytes(rf64)
    suffix = bytes([0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A])
    w64_fmt = struct.pack("<HHIIHH", 1, 2, 22050, 22050 * 6, 6, 24)
    w64_data = bytes(6 * 40)
    body = (b"wave" + suffix + b"fmt " + suffix + struct.pack("<Q", 24 + len(w64_fmt)) + w64_fmt + bytes(8 - len(w64_fmt) % 8 if len(w64_fmt) % 8 else 0)
            + b"data" + suffix + struct.pack("<Q", 24 + len(w64_data)) + w64_data)
    riff_guid = b"riff" + bytes([0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00])
    seeds["family.w64"] = riff_guid + struct.pack("<Q", 24 + len(body)) + body
    for name, content in seeds.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
