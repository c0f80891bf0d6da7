"""The library's presets next to libsoxr's recipes and libsamplerate's best, in floating point.

Imported by quality.py, which writes what this returns into docs/quality.md beside the classic
table. The presets run through the library's one-shot in bench/preset_convert (a build with
-DTAVORI_BENCH=ON): medium and high on float32, very_high on float64. The
peers run through ctypes on Debian's libsoxr0 and libsamplerate0: soxr_oneshot at MQ and HQ on
float32 and VHQ on float64, without dither, and src_simple at SRC_SINC_BEST_QUALITY (float32).
Nothing is rounded to 16 bits, so what the tones leave is read down to the arithmetic's own
floor: near -190 dB per reading in single precision, far lower in double.

Each tone is a steady sine at -6 dBFS, faded in and out inside guard frames. Its level is a
least-squares fit at its frequency (cosine and sine, weighted by a Kaiser window of beta 32,
whose sidelobes lie some 290 dB down), and what is left after the fit is the residual: its
RMS against the tone's for the residual column, and the peak of its windowed spectrum for the
aliases and images, which any rational ratio scatters over the band.
"""
import concurrent.futures
import ctypes
import ctypes.util
import math
import os
import subprocess
import sys

import numpy as np

PAIRS = [(44100, 48000), (48000, 44100), (48000, 16000), (44100, 16000), (96000, 44100),
         (8000, 16000), (16000, 48000), (44100, 22050), (22050, 44100), (16001, 16000)]
PICTURED_PAIRS = [(96000, 44100), (44100, 48000)]

TONE_LEVEL = 0.5
FIT_FRAMES = 8192  # output frames read for each tone
GUARD_FRAMES = 1024  # output frames on either side: a fade of half of it, then the filters settle
WINDOW_BETA = 32.0
EDGE_HZ = 15  # a peak this close to 0 Hz or to the output's Nyquist frequency is not read
PASS_TONES = 24  # log-spaced from 20 Hz to 0.85 of the lower Nyquist frequency
EDGE_STEP = 0.002  # of the lower Nyquist frequency, from 0.85 to the lower Nyquist frequency
STOP_TONES = 40  # down-sampling: from the output's Nyquist frequency to the input's
RIPPLE_TOP = 0.9  # ripple and residual are read from 20 Hz to this fraction of the lower Nyquist frequency

PULSE_CENTRE = 1024 / 11025  # seconds
PULSE_SIGMA = 0.0005
PULSE_LEVEL = 0.5
PULSE_FRAMES_44K = 10007

SWEEP_SECONDS = 8.0
SWEEP_LEVEL = 0.5
SWEEP_FLOOR_DB = -200
SWEEP_COLUMNS = 300


def root_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def preset_program():
    """bench/preset_convert of a build with the benchmarks, or the one TAVORI_PRESET_CONVERT names."""
    named = os.environ.get("TAVORI_PRESET_CONVERT")
    if named:
        return named
    for build in ("build-release", "build"):
        path = os.path.join(root_dir(), build, "bench", "preset_convert")
        if os.access(path, os.X_OK):
            return path
    sys.exit("quality.py: the presets need bench/preset_convert: build with -DTAVORI_BENCH=ON (build-release or "
             "build), or name it in TAVORI_PRESET_CONVERT")


# ---------------------------------------------------------------- converters


class Soxr:
    """soxr_oneshot, no dither, one thread."""

    FLOAT32, FLOAT64 = 0, 1
    NO_DITHER = 8
    MQ, HQ, VHQ = 2, 4, 6

    class QualitySpec(ctypes.Structure):
        _fields_ = [("precision", ctypes.c_double), ("phase_response", ctypes.c_double),
                    ("passband_end", ctypes.c_double), ("stopband_begin", ctypes.c_double),
                    ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]

    class IoSpec(ctypes.Structure):
        _fields_ = [("itype", ctypes.c_int), ("otype", ctypes.c_int), ("scale", ctypes.c_double),
                    ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]

    class RuntimeSpec(ctypes.Structure):
        _fields_ = [("log2_min_dft_size", ctypes.c_uint), ("log2_large_dft_size", ctypes.c_uint),
                    ("coef_size_kbytes", ctypes.c_uint), ("num_threads", ctypes.c_uint),
                    ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]

    def __init__(self, recipe, dtype):
        library = ctypes.CDLL(ctypes.util.find_library("soxr") or "libsoxr.so.0")
        library.soxr_quality_spec.restype = self.QualitySpec
        library.soxr_quality_spec.argtypes = [ctypes.c_ulong, ctypes.c_ulong]
        library.soxr_io_spec.restype = self.IoSpec
        library.soxr_io_spec.argtypes = [ctypes.c_int, ctypes.c_int]
        library.soxr_runtime_spec.restype = self.RuntimeSpec
        library.soxr_runtime_spec.argtypes = [ctypes.c_uint]
        library.soxr_oneshot.restype = ctypes.c_char_p
        library.soxr_oneshot.argtypes = [
            ctypes.c_double, ctypes.c_double, ctypes.c_uint,
            ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
            ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
            ctypes.POINTER(self.IoSpec), ctypes.POINTER(self.QualitySpec), ctypes.POINTER(self.RuntimeSpec)]
        self.library = library
        self.dtype = dtype
        kind = self.FLOAT64 if dtype == np.float64 else self.FLOAT32
        self.io = library.soxr_io_spec(kind, kind)
        self.io.flags |= self.NO_DITHER
        self.quality = library.soxr_quality_spec(recipe, 0)
        self.runtime = library.soxr_runtime_spec(1)

    def __call__(self, x, in_rate, out_rate):
        x = np.ascontiguousarray(x, dtype=self.dtype)
        out = np.zeros(round(len(x) * out_rate / in_rate) + 64, dtype=self.dtype)
        done_in, done_out = ctypes.c_size_t(), ctypes.c_size_t()
        failure = self.library.soxr_oneshot(in_rate, out_rate, 1, x.ctypes.data, len(x), ctypes.byref(done_in),
                                            out.ctypes.data, len(out), ctypes.byref(done_out), ctypes.byref(self.io),
                                            ctypes.byref(self.quality), ctypes.byref(self.runtime))
        if failure:
            sys.exit(f"soxr_oneshot: {failure.decode()}")
        return out[:done_out.value].astype(np.float64)


class SamplerateBest:
    """src_simple at SRC_SINC_BEST_QUALITY, float32."""

    class Data(ctypes.Structure):
        _fields_ = [("data_in", ctypes.c_void_p), ("data_out", ctypes.c_void_p),
                    ("input_frames", ctypes.c_long), ("output_frames", ctypes.c_long),
                    ("input_frames_used", ctypes.c_long), ("output_frames_gen", ctypes.c_long),
                    ("end_of_input", ctypes.c_int), ("src_ratio", ctypes.c_double)]

    def __init__(self):
        library = ctypes.CDLL(ctypes.util.find_library("samplerate") or "libsamplerate.so.0")
        library.src_simple.restype = ctypes.c_int
        library.src_simple.argtypes = [ctypes.POINTER(self.Data), ctypes.c_int, ctypes.c_int]
        library.src_strerror.restype = ctypes.c_char_p
        self.library = library

    def __call__(self, x, in_rate, out_rate):
        x = np.ascontiguousarray(x, dtype=np.float32)
        out = np.zeros(round(len(x) * out_rate / in_rate) + 64, dtype=np.float32)
        data = self.Data(x.ctypes.data, out.ctypes.data, len(x), len(out), 0, 0, 0, out_rate / in_rate)
        failure = self.library.src_simple(ctypes.byref(data), 0, 1)
        if failure:
            sys.exit(f"src_simple: {self.library.src_strerror(failure).decode()}")
        return out[:data.output_frames_gen].astype(np.float64)


def tavori_converter(program, quality, dtype):
    type_name = "float64" if dtype == np.float64 else "float32"

    def convert(x, in_rate, out_rate):
        done = subprocess.run([program, quality, str(in_rate), str(out_rate), type_name],
                              input=np.ascontiguousarray(x, dtype=dtype).tobytes(), capture_output=True)
        if done.returncode != 0:
            sys.exit(f"{program} {quality}: {done.stderr.decode().strip()}")
        return np.frombuffer(done.stdout, dtype=dtype).astype(np.float64)
    return convert


def very_high_taken(program):
    return subprocess.run([program, "very_high", "44100", "48000", "float64"], input=bytes(64),
                          capture_output=True).returncode == 0


def converters():
    """(name, precision, convert) of every row, tavori's presets first."""
    program = preset_program()
    rows = [("tavori medium", "float32", tavori_converter(program, "medium", np.float32)),
            ("tavori high", "float32", tavori_converter(program, "high", np.float32))]
    if very_high_taken(program):
        rows.append(("tavori very_high", "float64", tavori_converter(program, "very_high", np.float64)))
    rows += [("soxr MQ", "float32", Soxr(Soxr.MQ, np.float32)),
             ("soxr HQ", "float32", Soxr(Soxr.HQ, np.float32)),
             ("soxr VHQ", "float64", Soxr(Soxr.VHQ, np.float64)),
             ("SRC best", "float32", SamplerateBest())]
    return rows


# ---------------------------------------------------------------- signals


def tone_grid(in_rate, out_rate):
    low_nyquist = min(in_rate, out_rate) / 2
    grid = [np.geomspace(20, 0.85 * low_nyquist, PASS_TONES, endpoint=False),
            np.arange(0.85, 1.0 - EDGE_STEP / 2, EDGE_STEP) * low_nyquist]
    # Past the output's Nyquist frequency every tone is gone but for its aliases (none where the
    # input's Nyquist frequency is hardly higher: 16001 -> 16000 leaves half a hertz).
    if 0.995 * in_rate / 2 > out_rate / 2 + EDGE_HZ:
        grid.append(np.linspace(out_rate / 2 + EDGE_HZ, 0.995 * in_rate / 2, STOP_TONES))
    return np.concatenate(grid)


def segment_frames(in_rate, out_rate):
    """Input frames of one tone's segment, whose output holds the fit and both guards."""
    return math.ceil((FIT_FRAMES + 2 * GUARD_FRAMES) * in_rate / out_rate)


def tone_signal(in_rate, out_rate, freqs):
    segment = segment_frames(in_rate, out_rate)
    fade = math.ceil(GUARD_FRAMES / 2 * in_rate / out_rate)
    n = np.arange(segment)
    envelope = np.ones(segment)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    envelope[:fade] = ramp
    envelope[segment - fade:] = ramp[::-1]
    return np.concatenate([TONE_LEVEL * envelope * np.sin(2 * np.pi * f * n / in_rate + 0.37 * k)
                           for k, f in enumerate(freqs)])


def pulse_signal(in_rate):
    frames = PULSE_FRAMES_44K * in_rate // 44100
    t = np.arange(frames) / in_rate - PULSE_CENTRE
    return PULSE_LEVEL * np.exp(-0.5 * (t / PULSE_SIGMA) ** 2)


def sweep_signal(in_rate):
    t = np.arange(int(SWEEP_SECONDS * in_rate)) / in_rate
    f0, f1 = 20.0, in_rate / 2
    rate = math.log(f1 / f0) / SWEEP_SECONDS
    x = SWEEP_LEVEL * np.sin(2 * np.pi * f0 / rate * (np.exp(rate * t) - 1))
    fade = int(0.01 * in_rate)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    x[:fade] *= ramp
    x[-fade:] *= ramp[::-1]
    return x


# ---------------------------------------------------------------- reading


def read_tones(out, in_rate, out_rate, freqs):
    """For each tone: (frequency, pass level dB or None, residual RMS dB, residual peak dB, its Hz)."""
    window = np.kaiser(FIT_FRAMES, WINDOW_BETA)
    spectrum_gain = 2 / np.sum(window)
    bins = np.fft.rfftfreq(2 * FIT_FRAMES, 1 / out_rate)
    readable = (bins >= EDGE_HZ) & (bins <= out_rate / 2 - EDGE_HZ)
    segment = segment_frames(in_rate, out_rate)
    m = np.arange(FIT_FRAMES)
    rows = []
    for k, f in enumerate(freqs):
        # Where the segment starts in the output, and the fit after its guard.
        start = math.ceil(k * segment * out_rate / in_rate) + GUARD_FRAMES
        y = out[start:start + FIT_FRAMES]
        if f < out_rate / 2:
            # The phase is fitted from this frame on, so its absolute position does not matter.
            phase = 2 * np.pi * f * m / out_rate
            basis = np.stack([np.cos(phase), np.sin(phase)], axis=1)
            root = np.sqrt(window)
            coef, *_ = np.linalg.lstsq(basis * root[:, None], y * root, rcond=None)
            residual = y - basis @ coef
            level = 20 * math.log10(max(math.hypot(*coef), 1e-300) / TONE_LEVEL)
        else:
            residual = y
            level = None
        rms = math.sqrt(np.sum(window * residual ** 2) / np.sum(window))
        peaks = np.abs(np.fft.rfft(residual * window, 2 * FIT_FRAMES)) * spectrum_gain
        peaks[~readable] = 0
        at = int(np.argmax(peaks))
        rows.append((f, level, 20 * math.log10(max(rms * math.sqrt(2), 1e-300) / TONE_LEVEL),
                     20 * math.log10(max(peaks[at], 1e-300) / TONE_LEVEL), bins[at]))
    return rows


def crossing(rows, level):
    """The first tone frequency at which the pass level falls below level, interpolated."""
    points = [(f, db) for f, db, *_ in rows if db is not None]
    for (f0, d0), (f1, d1) in zip(points[:-1], points[1:]):
        if d0 >= level > d1:
            return f0 + (f1 - f0) * (d0 - level) / (d0 - d1)
    return float("nan")


def pulse_delay(out, out_rate):
    centre = PULSE_CENTRE * out_rate
    width = int(8 * PULSE_SIGMA * out_rate)
    m = np.arange(int(centre) - width, int(centre) + width + 1)
    y = out[m]
    sigma = PULSE_SIGMA * out_rate
    # Least squares over the shape's position: a few Newton-free bisections of the misfit.
    def misfit(delay):
        shape = np.exp(-0.5 * ((m - centre - delay) / sigma) ** 2)
        gain = np.dot(shape, y) / np.dot(shape, shape)
        return np.sum((y - gain * shape) ** 2)
    from scipy.optimize import minimize_scalar
    coarse = int(np.argmax(out)) - centre
    return minimize_scalar(misfit, bounds=(coarse - 2, coarse + 2), method="bounded", options={"xatol": 1e-7}).x


def summarise(rows, pulse_out, pulse_in_frames, in_rate, out_rate):
    low_nyquist = min(in_rate, out_rate) / 2
    flat = [(db, rms) for f, db, rms, _, _ in rows if db is not None and f <= RIPPLE_TOP * low_nyquist]
    worst = max(rows, key=lambda r: r[3])
    return {
        "edge_001": crossing(rows, -0.01),
        "edge_01": crossing(rows, -0.1),
        "edge_3": crossing(rows, -3.0),
        "ripple": max(db for db, _ in flat) - min(db for db, _ in flat),
        "residual": max(rms for _, rms in flat),
        "worst": worst[3],
        "worst_tone": worst[0],
        "worst_at": worst[4],
        "delay": pulse_delay(pulse_out, out_rate),
        "length": len(pulse_out) - round(pulse_in_frames * out_rate / in_rate),
        "rows": rows,
    }


# ---------------------------------------------------------------- the run


def measure(workers=None):
    """Every converter at every pair: {(name, in, out): summary}, the names and precisions,
    and the sweeps of the pictured pairs."""
    rows = converters()
    signals = {}
    for in_rate, out_rate in PAIRS:
        freqs = tone_grid(in_rate, out_rate)
        signals[(in_rate, out_rate)] = (freqs, tone_signal(in_rate, out_rate, freqs), pulse_signal(in_rate))

    def one(job):
        (name, _, convert), (in_rate, out_rate) = job
        freqs, tones, pulse = signals[(in_rate, out_rate)]
        out = convert(tones, in_rate, out_rate)
        summary = summarise(read_tones(out, in_rate, out_rate, freqs), convert(pulse, in_rate, out_rate), len(pulse),
                            in_rate, out_rate)
        return (name, in_rate, out_rate), summary

    jobs = [(row, pair) for pair in PAIRS for row in rows]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
        results = dict(pool.map(one, jobs))
    sweeps = {}
    for in_rate, out_rate in PICTURED_PAIRS:
        x = sweep_signal(in_rate)
        for name, _, convert in rows:
            if name in ("tavori high", "soxr HQ"):
                sweeps[(name, in_rate, out_rate)] = convert(x, in_rate, out_rate)
    return results, [(name, precision) for name, precision, _ in rows], sweeps


def db_cell(value):
    return f"{value:.1f}"


def table(results, names):
    lines = ["| converter | precision | conversion | -0.01 dB Hz | -0.1 dB Hz | -3 dB Hz | ripple dB "
             "| worst alias / image dB | tone Hz | at Hz | residual dB | delay frames | length error frames |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for in_rate, out_rate in PAIRS:
        for name, precision in names:
            r = results[(name, in_rate, out_rate)]
            lines.append(
                f"| {name} | {precision} | {in_rate} -> {out_rate} | {r['edge_001']:.0f} | {r['edge_01']:.0f} "
                f"| {r['edge_3']:.0f} | {r['ripple']:.4f} | {db_cell(r['worst'])} | {r['worst_tone']:.0f} "
                f"| {r['worst_at']:.0f} | {db_cell(r['residual'])} | {r['delay'] + 0.0:+.3f} | {r['length']:+d} |")
    return "\n".join(lines)


# ---------------------------------------------------------------- pictures and text


def spectrogram(y, rate):
    """dB re a full-scale sine in SWEEP_COLUMNS Kaiser-windowed (beta 32) frames of about
    93 ms across the sweep, as (times, frequencies, dB by frequency and time)."""
    size = 1 << max(9, int(round(math.log2(rate * 0.093))))
    window = np.kaiser(size, WINDOW_BETA)
    centres = np.linspace(0, SWEEP_SECONDS, SWEEP_COLUMNS)
    firsts = np.clip(np.round(centres * rate).astype(int) - size // 2, 0, len(y) - size)
    frames = np.stack([y[s:s + size] * window for s in firsts])
    amplitude = np.abs(np.fft.rfft(frames, axis=1)) * 2 / np.sum(window)
    return (firsts + size / 2) / rate, np.fft.rfftfreq(size, 1 / rate), 20 * np.log10(np.maximum(amplitude, 1e-15)).T


def draw_sweeps(plt, save_png, path, in_rate, out_rate, sweeps):
    from matplotlib.colors import ListedColormap
    names = ["tavori high", "soxr HQ"]
    steps = -SWEEP_FLOOR_DB // 20
    colours = ListedColormap(plt.get_cmap("inferno")(np.linspace(0.2, 1, steps))).with_extremes(under="black")
    fig, panels = plt.subplots(1, len(names), figsize=(11, 4), sharey=True, layout="constrained")
    image = None
    for axes, name in zip(panels, names):
        times, freqs, db = spectrogram(sweeps[(name, in_rate, out_rate)], out_rate)
        image = axes.imshow(db, origin="lower", aspect="auto", cmap=colours, vmin=SWEEP_FLOOR_DB, vmax=0,
                            extent=(times[0], times[-1], 0, freqs[-1] / 1000), interpolation="nearest")
        axes.set_title(f"{name} (float32)")
        axes.set_xlabel("s")
    panels[0].set_ylabel("kHz")
    fig.suptitle(f"{in_rate} -> {out_rate} Hz: log sweep 20 Hz to {in_rate // 2} Hz at -6 dBFS, float32 in and out")
    fig.colorbar(image, ax=list(panels), label="dB re full scale (20 dB a colour)", extend="min")
    save_png(fig, path)


def response_points(rows, in_rate, out_rate):
    """(Hz, dB): the passband by tone; beyond it, down-sampling, each tone's alias by the tone's
    frequency, up-sampling, the loudest image by where it lands."""
    passband = [(f, db) for f, db, *_ in rows if db is not None]
    if out_rate < in_rate:
        stop = [(f, peak) for f, db, _, peak, _ in rows if db is None]
    else:
        stop = sorted((at, peak) for _, _, _, peak, at in rows if at > in_rate / 2)
    return np.array(passband), np.array(stop) if stop else np.zeros((0, 2))


def draw_magnitude(plt, save_png, path, in_rate, out_rate, results, names):
    presets = [name for name, _ in names if name.startswith("tavori")]
    colours = {"tavori medium": "tab:green", "tavori high": "tab:blue", "tavori very_high": "tab:purple"}
    low_nyquist = min(in_rate, out_rate) / 2
    fig, (full, edge) = plt.subplots(1, 2, figsize=(11, 4), gridspec_kw={"width_ratios": [3, 2]})
    for name in presets:
        passband, stop = response_points(results[(name, in_rate, out_rate)]["rows"], in_rate, out_rate)
        full.plot(passband[:, 0], passband[:, 1], color=colours[name], lw=1, label=name)
        if len(stop):
            full.plot(stop[:, 0], stop[:, 1], ".", color=colours[name], ms=3)
        edge.plot(passband[:, 0], passband[:, 1], color=colours[name], lw=1, label=name)
    if out_rate < in_rate:
        xlabel = f"input tone (Hz); above {out_rate // 2} Hz, the level of its loudest alias"
    else:
        xlabel = f"output frequency (Hz); above {in_rate // 2} Hz, the loudest image of each tone"
    full.set_xlim(0, max(in_rate, out_rate) / 2)
    full.set_ylim(-220, 5)
    full.set_xlabel(xlabel)
    full.set_ylabel("level (dB re the tone)")
    full.set_title(f"{in_rate} -> {out_rate} Hz: the presets' magnitude response")
    full.legend(loc="lower left")
    edge.set_xlim(0.85 * low_nyquist, 1.0 * low_nyquist)
    edge.set_ylim(-3.5, 0.2)
    for level in (-0.01, -0.1, -3):
        edge.axhline(level, color="grey", lw=0.5, ls="--")
    edge.set_title("passband edge")
    edge.set_xlabel("Hz")
    for axes in (full, edge):
        axes.axvline(low_nyquist, color="black", lw=0.5, ls=":")
        axes.grid(alpha=0.3)
    fig.tight_layout()
    save_png(fig, path)


def pair_file(in_rate, out_rate):
    return f"{in_rate}-{out_rate}"


def section(results, names):
    """The Markdown of the presets' section of quality.md, its reading made from the figures."""
    def worst(name, key):
        return max(results[(name, i, o)][key] for i, o in PAIRS)

    def lowest(name, key):
        return min(results[(name, i, o)][key] for i, o in PAIRS)

    shown = {name for name, _ in names}
    reading = []
    for preset, peer in [("tavori medium", "soxr MQ"), ("tavori high", "soxr HQ"), ("tavori very_high", "soxr VHQ")]:
        if preset not in shown:
            continue
        reading.append(
            f"- {preset}: worst alias or image {worst(preset, 'worst'):.1f} dB over the ten pairs, residual "
            f"{worst(preset, 'residual'):.1f} dB at worst, ripple up to {worst(preset, 'ripple'):.4f} dB, "
            f"-0.1 dB at {min(results[(preset, i, o)]['edge_01'] / (min(i, o) / 2) for i, o in PAIRS):.3f} of the "
            f"lower Nyquist frequency or above; {peer}: {worst(peer, 'worst'):.1f} dB, {worst(peer, 'residual'):.1f} dB, "
            f"{worst(peer, 'ripple'):.4f} dB, -0.1 dB at "
            f"{min(results[(peer, i, o)]['edge_01'] / (min(i, o) / 2) for i, o in PAIRS):.3f} or above.")
    reading.append(f"- SRC best: worst alias or image {worst('SRC best', 'worst'):.1f} dB, residual "
                   f"{worst('SRC best', 'residual'):.1f} dB, length error {lowest('SRC best', 'length'):+d} to "
                   f"{worst('SRC best', 'length'):+d} frames.")
    if "tavori very_high" not in shown:
        reading.append("- very_high: not yet taken by the library; its rows appear when it is.")
    pictures = []
    for in_rate, out_rate in PICTURED_PAIRS:
        name = pair_file(in_rate, out_rate)
        pictures += [f"![Spectrograms of a log sweep converted from {in_rate} to {out_rate} Hz by tavori high and "
                     f"libsoxr HQ](sweep-presets-{name}.png)", "",
                     f"![Magnitude response of tavori's presets from {in_rate} to {out_rate} Hz]"
                     f"(magnitude-presets-{name}.png)", ""]
    return f"""
## The presets, in floating point

The same script measures the library's presets (its one-shot, through `bench/preset_convert`) next to libsoxr's
recipes (`soxr_oneshot` through ctypes, one thread, no dither: MQ and HQ in float32, VHQ in
float64) and libsamplerate's best sinc converter (`src_simple`, float32), at ten rate pairs,
with nothing rounded to 16 bits: `medium` and `high` in float32 and `very_high` in float64, as
the library computes them. Each tone is a steady sine at -6 dBFS; its level is a least-squares
fit at its frequency over {FIT_FRAMES} output frames weighted by a Kaiser window (beta
{WINDOW_BETA:g}, sidelobes some 290 dB down), and whatever the fit leaves is read twice: its RMS
against the tone's (the residual) and the peak of its windowed spectrum (the aliases and
images, which a rational ratio scatters over the band). A reading in single precision has a
floor near -190 dB; in double precision far below -200 dB.

{chr(10).join(pictures)}
{table(results, names)}

- -0.01, -0.1 and -3 dB: the first tone frequency at which the tone comes out that much
  quieter. Ripple: the largest minus the smallest level from 20 Hz to {RIPPLE_TOP} of the lower
  Nyquist frequency.
- Worst alias / image: the loudest peak of what any tone leaves besides itself, in dB re the
  tone; the tone's frequency and where the peak lies in the output. Down-sampling, tones run
  from 20 Hz to just below the input's Nyquist frequency; up-sampling, to just below the lower
  Nyquist frequency, {EDGE_STEP} of it apart near the edge.
- Residual: the RMS of all a tone leaves besides itself, re the tone's RMS, at worst over the
  tones from 20 Hz to {RIPPLE_TOP} of the lower Nyquist frequency.
- Delay: output frames late (+) or early (-) of a Gaussian pulse {PULSE_CENTRE * 1000:.0f} ms
  into the file. Length error: the output's frames minus the input's length at the new rate,
  rounded ({PULSE_FRAMES_44K} frames at 44100 Hz).

{chr(10).join(reading)}
"""
