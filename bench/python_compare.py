#!/usr/bin/python3
"""Times tavori.resample next to the resamplers Python users reach for, on large arrays and small calls.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_compare.py [--minutes 10] [--rounds 5] [--small-only]

(or the Python of a virtual environment that has tavori installed). Ten minutes of stereo
float32 noise at each input rate, in memory, go through:

- tavori.resample at quality high (its default) with threads=1 and with every processor
  (threads=None), at quality medium and very_high on one thread, and the classic filter of
  256 taps at the ratios it takes ("classic");
- scipy.signal.resample_poly, with its default Kaiser window;
- resampy with kaiser_fast and kaiser_best (python3-resampy, on one thread);
- libsoxr through ctypes and soxr_oneshot, on one thread (Debian's libsoxr0), at the recipe
  that matches each preset: HQ (20 bits, linear phase) beside high, MQ (16 bits) beside
  medium, VHQ (28 bits) beside very_high.

Small calls: a 64- and a 1,024-frame mono float32 call at 44100 -> 22050 and 44100 -> 48000,
tavori.resample at quality high against soxr_oneshot at HQ, in microseconds a call (the
fastest of several runs of many calls); and ResampleStream.resample_chunk on 256 frames
against the kernel's own time for 256 frames (the same stream's time a frame over chunks of
a million frames, times 256).

Each round runs every resampler once on every pair, one after the other, so that a slow
moment of the machine touches them all alike; the table gives the median of the rounds, in
seconds, as Markdown. tavori's columns leave out the filter's design (a short call of each
setting comes first; a design takes up to some 80 ms), libsoxr's one-shot designs on every
call. scipy and resampy only copy the input at equal rates.
"""
import argparse
import ctypes
import ctypes.util
import os
import platform
import statistics
import subprocess
import time
from math import gcd

import numpy as np
import resampy
import scipy
import scipy.signal

import tavori

PAIRS = [(a, b) for a in (11025, 22050, 44100) for b in (11025, 22050, 44100)] + [
    (44100, 48000), (48000, 16000), (96000, 44100), (8000, 16000)]
RATES = sorted({rate for pair in PAIRS for rate in pair})
SMALL_PAIRS = [(44100, 22050), (44100, 48000)]
CHANNELS = 2


class SoxrOneshot:
    """soxr_oneshot at one of libsoxr's recipes (SOXR_HQ by default), float32 interleaved in and out."""

    SOXR_MQ = 2
    SOXR_HQ = 4
    SOXR_VHQ = 6

    class QualitySpec(ctypes.Structure):
        _fields_ = [("precision", ctypes.c_double), ("phase_response", ctypes.c_double),
                    ("passband_end", ctypes.c_double), ("stopband_begin", ctypes.c_double),
                    ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]

    def __init__(self, recipe=SOXR_HQ):
        library = ctypes.CDLL(ctypes.util.find_library("soxr") or "libsoxr.so.0")
        library.soxr_quality_spec.restype = self.QualitySpec
        library.soxr_quality_spec.argtypes = [ctypes.c_ulong, ctypes.c_ulong]
        library.soxr_oneshot.restype = ctypes.c_char_p
        library.soxr_oneshot.argtypes = [
            ctypes.c_double, ctypes.c_double, ctypes.c_uint,
            ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
            ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
            ctypes.c_void_p, ctypes.POINTER(self.QualitySpec), ctypes.c_void_p]
        self.library = library
        self.quality = library.soxr_quality_spec(recipe, 0)

    def __call__(self, x, in_rate, out_rate):
        x = np.ascontiguousarray(x, dtype=np.float32)
        frames, channels = x.shape
        out = np.empty(((2 * frames * out_rate + in_rate) // (2 * in_rate), channels), dtype=np.float32)
        done_in, done_out = ctypes.c_size_t(), ctypes.c_size_t()
        failure = self.library.soxr_oneshot(in_rate, out_rate, channels, x.ctypes.data, frames,
                                            ctypes.byref(done_in), out.ctypes.data, len(out),
                                            ctypes.byref(done_out), None, ctypes.byref(self.quality), None)
        if failure:
            raise RuntimeError(failure.decode())
        return out[:done_out.value]


def classic_ratio(in_rate, out_rate):
    return any(in_rate * k == out_rate or out_rate * k == in_rate for k in (1, 2, 4))


def per_call(call, calls):
    """Microseconds a call: the fastest of seven runs of `calls` calls."""
    best = float("inf")
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def small_calls():
    soxr = SoxrOneshot()
    generator = np.random.default_rng(2)
    print("| small call, mono float32 | tavori high, us | soxr HQ oneshot, us | tavori / soxr |")
    print("|---|---|---|---|")
    for frames in (64, 1024):
        x = generator.uniform(-0.5, 0.5, size=frames).astype(np.float32)
        for in_rate, out_rate in SMALL_PAIRS:
            ours = per_call(lambda: tavori.resample(x, in_rate, out_rate), 2000)
            theirs = per_call(lambda: soxr(x[:, None], in_rate, out_rate), 2000)
            print(f"| {frames} frames, {in_rate} -> {out_rate} | {ours:.1f} | {theirs:.1f} | {ours / theirs:.2f} |")
    print()
    # The kernel's own time for 256 frames: a stream's time a frame over chunks of a million
    # frames, where the call's own cost is lost, times 256.
    print("| stream, 256-frame chunks, mono float32 | resample_chunk, us | kernel for 256 frames, us | ratio |")
    print("|---|---|---|---|")
    chunk = generator.uniform(-0.5, 0.5, size=256).astype(np.float32)
    long_chunk = generator.uniform(-0.5, 0.5, size=1 << 20).astype(np.float32)
    for in_rate, out_rate in SMALL_PAIRS:
        stream = tavori.ResampleStream(in_rate, out_rate, 1, "float32")
        chunked = per_call(lambda: stream.resample_chunk(chunk), 5000)
        kernel = per_call(lambda: stream.resample_chunk(long_chunk), 3) * 256 / len(long_chunk)
        print(f"| {in_rate} -> {out_rate} | {chunked:.1f} | {kernel:.1f} | {chunked / kernel:.2f} |")
    print()


def resample_poly(x, in_rate, out_rate):
    common = gcd(in_rate, out_rate)
    return scipy.signal.resample_poly(x, out_rate // common, in_rate // common, axis=0)


def resampers():
    soxr = SoxrOneshot()
    return {
        "tavori": lambda x, a, b: tavori.resample(x, a, b),
        "threads=1": lambda x, a, b: tavori.resample(x, a, b, threads=1),
        "medium, threads=1": lambda x, a, b: tavori.resample(x, a, b, quality="medium", threads=1),
        "very_high, threads=1": lambda x, a, b: tavori.resample(x, a, b, quality="very_high", threads=1),
        "classic": lambda x, a, b: tavori.resample(x, a, b, n_tap=256) if classic_ratio(a, b) else None,
        "scipy": resample_poly,
        "resampy fast": lambda x, a, b: resampy.resample(x, a, b, filter="kaiser_fast", axis=0),
        "resampy best": lambda x, a, b: resampy.resample(x, a, b, filter="kaiser_best", axis=0),
        "soxr HQ": soxr,
        "soxr MQ": SoxrOneshot(SoxrOneshot.SOXR_MQ),
        "soxr VHQ": SoxrOneshot(SoxrOneshot.SOXR_VHQ),
    }


def processor_name():
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown processor"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the sound (10)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds; the table gives their median (5)")
    parser.add_argument("--small-only", action="store_true", help="only the small calls' tables")
    arguments = parser.parse_args()

    print(f"{processor_name()}; tavori {tavori.__version__}\n")
    small_calls()
    if arguments.small_only:
        return

    methods = resampers()
    generator = np.random.default_rng(1)
    sounds = {rate: generator.uniform(-0.5, 0.5, size=(int(rate * 60 * arguments.minutes), CHANNELS))
              .astype(np.float32) for rate in RATES}
    # resampy compiles its loops on first use.
    for method in methods.values():
        for in_rate, out_rate in PAIRS:
            method(sounds[in_rate][:4096], in_rate, out_rate)

    times = {(pair, name): [] for pair in PAIRS for name in methods}
    for round_number in range(arguments.rounds):
        for pair in PAIRS:
            # The library keeps the filter designs of its last few settings, fewer than the
            # table's: a short call first designs this pair's filters, so that no column pays
            # for a design that another column of the pair then reuses.
            for method in methods.values():
                method(sounds[pair[0]][:64], *pair)
            for name, method in methods.items():
                start = time.perf_counter()
                method(sounds[pair[0]], *pair)
                times[pair, name].append(time.perf_counter() - start)
        print(f"round {round_number + 1} of {arguments.rounds} done", flush=True)

    print(f"\n{processor_name()}, {len(os.sched_getaffinity(0))} processors; {arguments.minutes:g} minutes of "
          f"stereo float32, medians of {arguments.rounds}, seconds; tavori {tavori.__version__}, numpy "
          f"{np.__version__}, scipy {scipy.__version__}, resampy {resampy.__version__}\n")
    names = list(methods)
    print("| conversion | " + " | ".join(names)
          + " | threads=1 / fastest peer | tavori / soxr HQ | medium / soxr MQ | very_high / soxr VHQ |")
    print("|---" * (len(names) + 5) + "|")
    # The peers of high: scipy, resampy and libsoxr at HQ.
    peers = [name for name in names if not name.startswith(("tavori", "threads=1", "medium", "very_high", "classic"))
             and name not in ("soxr MQ", "soxr VHQ")]
    for pair in PAIRS:
        median = {name: statistics.median(times[pair, name]) for name in names}
        # At equal rates scipy and resampy only copy, so they are not the peers there.
        rivals = peers if pair[0] != pair[1] else ["soxr HQ"]
        fastest_peer = min(median[name] for name in rivals)
        cells = [f"{median[name]:.3f}" if name != "classic" or classic_ratio(*pair) else "-" for name in names]
        print(f"| {pair[0]} -> {pair[1]} | " + " | ".join(cells)
              + f" | {median['threads=1'] / fastest_peer:.2f} | {median['tavori'] / median['soxr HQ']:.3f}"
              + f" | {median['medium, threads=1'] / median['soxr MQ']:.2f}"
              + f" | {median['very_high, threads=1'] / median['soxr VHQ']:.2f} |")


if __name__ == "__main__":
    main()
