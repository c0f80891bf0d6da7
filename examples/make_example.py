#!/usr/bin/env python3
"""Writes examples/example.wav: half a second of a stereo chord at 22050 Hz, 16-bit PCM.

A major triad on the left, its fifth an octave up on the right, faded in and out so that
the sound starts and ends in silence.
"""
import math
import os
import struct
import wave

RATE = 22050
FRAMES = RATE // 2
FADE = RATE // 100


def level(i):
    edge = min(i, FRAMES - 1 - i)
    return 1.0 if edge >= FADE else 0.5 - 0.5 * math.cos(math.pi * edge / FADE)


def chord(hz_list, t):
    return sum(math.sin(2 * math.pi * hz * t) for hz in hz_list) / len(hz_list)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "example.wav")
    frames = bytearray()
    for i in range(FRAMES):
        t = i / RATE
        left = round(12000 * level(i) * chord((261.63, 329.63, 392.00), t))
        right = round(12000 * level(i) * chord((392.00, 784.00), t))
        frames += struct.pack("<hh", left, right)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(frames))


if __name__ == "__main__":
    main()
