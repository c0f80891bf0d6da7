#!/usr/bin/python3
"""Measures what tavori does to the sound, next to sox and ffmpeg, and draws it.

    /usr/bin/python3 bench/quality.py OUTDIR

Runs build/tavori (or the program that TAVORI names), the library through its example program
build/examples/library/tavori_resample (or the one that TAVORI_EXAMPLE names) with a filter of
its own, `sox -R in -r RATE out` (sox's default
quality; -R only fixes the seed of its dither, so that two runs give the same bits) and
`ffmpeg -i in -ar RATE out` (its default resampler) at 44100->22050, 22050->44100,
44100->11025 and 11025->44100, on test signals that it writes as 16-bit mono WAV files:

- stepped tones, one steady sine after another, each fitted by weighted least squares at the
  frequencies where it and its aliases or images must land: the magnitude response over the
  whole band, with the stopband read as the level of the aliases (down-sampling) or of the
  images (up-sampling) that reach the output;
- a Gaussian pulse 93 ms into the file, well inside every passband, whose position in the
  output gives the delay at the output's start to a small fraction of a frame;
- impulses, one for each phase of the output frames, for the impulse response between frames;
- a log sweep from 20 Hz to the input's Nyquist frequency at -6 dBFS, for the spectrograms.

It writes OUTDIR/quality.md (the page: how it measures, the pictures, the table and a reading
of it), sweep-IN-OUT.png and magnitude-IN-OUT.png for each pair, and impulse.png; then the
presets' section of the page from quality_presets.py (the library's presets next to libsoxr
and libsamplerate in floating point, through bench/preset_convert) with
sweep-presets-IN-OUT.png and magnitude-presets-IN-OUT.png for two of its pairs. Every signal
is fixed, so two runs give the same table and pictures. The reading is written for the
figures of the default filter: a change to the filter that moves them changes it too.
"""
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
import numpy as np  # noqa: E402
from scipy.io import wavfile  # noqa: E402
from scipy.ndimage import maximum_filter1d  # noqa: E402
from scipy.optimize import minimize_scalar  # noqa: E402

import quality_presets  # noqa: E402  (beside this script)

PAIRS = [(44100, 22050), (22050, 44100), (44100, 11025), (11025, 44100)]
EXTRA_TAPS = [255, 128, 64]  # tavori rows besides the default of 256
# The library's rolloff and beta, with 256 taps: the widest passband found (in steps of 0.005
# and 0.5) whose worst alias at 44100 -> 22050 stays below -80 dB. Rolloff 0.985 comes out
# at -82 dB, and 0.99 lets the transition band reach past 1.025 x the Nyquist frequency.
LIBRARY_FILTER = (0.98, 8.0)
FULL_SCALE = 32768.0

TONE_LEVEL = 10 ** (-1.5 / 20)  # dBFS: as far above the 16-bit noise as a steady sine safely goes
# A quieter sine under every tone keeps the output busy, so that rounding to 16 bits adds
# noise instead of wiping out an alias smaller than half a step (all that a lone tone above
# the new Nyquist frequency leaves when down-sampling).
CARRIER_HZ = 997.0
CARRIER_LEVEL = 10 ** (-30 / 20)
FIT_FRAMES = 8192  # output frames fitted for each tone
GUARD_FRAMES = 2048  # output frames on either side: a fade of half of it, then the filters settle
EDGE_HZ = 15  # a component this close to 0 Hz, to the output's Nyquist frequency or to another is not read
CHECK_HZ = 15000.0  # a tone whose alias is printed on its own, for a check by other means
NOISE_MARGIN_DB = 10  # a level must stand this far above its fit's noise to be read as more than a bound
RIPPLE_BAND = 0.8  # ripple is read from 20 Hz to this fraction of the lower Nyquist frequency
ALIAS_START = 1.025  # the alias column starts this far above the Nyquist frequency it folds at

PULSE_CENTRE = 1024 / 11025  # seconds: a whole number of frames at every rate
PULSE_SIGMA = 0.0005  # seconds; its spectrum is below -150 dB above 2 kHz
PULSE_LEVEL = 0.5
PULSE_FRAMES_44K = 10007  # a length that no factor divides, for the length column

SWEEP_SECONDS = 8.0
SWEEP_LEVEL = 10 ** (-6 / 20)
SWEEP_FLOOR_DB = -110
SWEEP_COLUMNS = 300  # frames across each spectrogram, about one to a pixel

PNG_DPI = 80


def save_png(fig, path):
    # No software version in the file, so that the same figures give the same bytes.
    fig.savefig(path, dpi=PNG_DPI, metadata={"Software": None}, pil_kwargs={"optimize": True})
    plt.close(fig)
    print(f"wrote {path}")


def write_wav(path, rate, samples):
    clipped = np.clip(np.round(samples * FULL_SCALE), -32768, 32767).astype(np.int16)
    wavfile.write(path, rate, clipped)


def read_wav(path, rate):
    got_rate, data = wavfile.read(path)
    if got_rate != rate or data.dtype != np.int16 or data.ndim != 1:
        sys.exit(f"{path}: expected 16-bit mono at {rate} Hz, got {data.dtype} {data.shape} at {got_rate} Hz")
    return data.astype(np.float64) / FULL_SCALE


# ---------------------------------------------------------------- converters


def tavori_program():
    named = os.environ.get("TAVORI")
    if named:
        return named
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "tavori")


def tavori_command(taps):
    program = tavori_program()

    def command(src, dst, out_rate):
        args = [program, src, dst, str(out_rate // 1000)]
        return args + [str(taps)] if taps else args

    return command


def example_program():
    named = os.environ.get("TAVORI_EXAMPLE")
    if named:
        return named
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "examples", "library", "tavori_resample")


def library_command(rolloff, beta):
    program = example_program()

    def command(src, dst, out_rate):
        return [program, src, dst, str(out_rate), "256", str(rolloff), str(beta)]

    return command


def sox_command(src, dst, out_rate):
    return ["sox", "-R", src, "-r", str(out_rate), dst]


def ffmpeg_command(src, dst, out_rate):
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, "-ar", str(out_rate), dst]


# (name, command maker, drawn in the pictures); plain "tavori" runs with its default of 256 taps
TOOLS = [("tavori", tavori_command(None), True)]
TOOLS += [(f"tavori {taps} taps", tavori_command(taps), False) for taps in EXTRA_TAPS]
TOOLS.append((f"libtavori rolloff {LIBRARY_FILTER[0]} beta {LIBRARY_FILTER[1]:g}", library_command(*LIBRARY_FILTER), False))
TOOLS += [("sox", sox_command, True), ("ffmpeg", ffmpeg_command, True)]
PICTURED = [name for name, _, pictured in TOOLS if pictured]
COLOURS = {"tavori": "tab:blue", "sox": "tab:orange", "ffmpeg": "tab:green"}


def run(args):
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(args)}\n{done.stderr}")


# ---------------------------------------------------------------- stepped tones


def tone_grid(in_rate, out_rate):
    """Input tone frequencies: sparse in the passband, dense around the band edge, none that
    leaves anything too close to what the carrier leaves."""
    low_nyquist = min(in_rate, out_rate) / 2
    top = 0.995 * in_rate / 2
    grid = [np.geomspace(20, 1000, 12, endpoint=False), np.arange(1000, 0.85 * low_nyquist, 50)]
    if out_rate < in_rate:
        grid += [np.arange(0.85 * low_nyquist, 1.2 * low_nyquist, 15), np.arange(1.2 * low_nyquist, top, 50)]
    else:
        grid.append(np.arange(0.85 * low_nyquist, top, 15))
    freqs = np.concatenate(grid)
    # The first tone of the alias column, and its mirror, whose image starts the image column.
    extra = [ALIAS_START * low_nyquist if out_rate < in_rate else (2 - ALIAS_START) * low_nyquist]
    extra += [CHECK_HZ] if CHECK_HZ < top else []
    freqs = np.unique(np.concatenate([freqs, extra]))
    carrier = [fc for _, fc in components(CARRIER_HZ, in_rate, out_rate)]

    def separate(f):
        found = [fc for _, fc in components(f, in_rate, out_rate)]
        apart = all(abs(a - b) >= EDGE_HZ for i, a in enumerate(found) for b in found[i + 1:] + carrier)
        return apart and any(readable(fc, out_rate) for fc in found)

    return np.array([f for f in freqs if separate(f)])


def fold(freq, rate):
    """Where a tone at freq lands when sampled at rate."""
    freq = math.fmod(freq, rate)
    return rate - freq if freq > rate / 2 else freq


def components(freq, in_rate, out_rate):
    """(kind, output frequency) of everything a tone at freq leaves in the output."""
    nyquist = out_rate / 2
    if out_rate < in_rate:
        kind = "pass" if freq < nyquist else "alias"
        found = [(kind, fold(freq, out_rate))]
    else:
        found = [("pass", freq)]
        for k in range(1, out_rate // in_rate):
            found += [("image", k * in_rate - freq), ("image", k * in_rate + freq)]
    return [(kind, f) for kind, f in found if f < nyquist]


def readable(freq, out_rate):
    """Whether a component is far enough from 0 Hz and from the Nyquist frequency to read."""
    return EDGE_HZ <= freq <= out_rate / 2 - EDGE_HZ


def tone_signal(in_rate, out_rate, freqs):
    """One steady sine after another, each faded in and out inside its guard frames."""
    ratio = in_rate // out_rate if in_rate > out_rate else 1
    stretch = out_rate // in_rate if out_rate > in_rate else 1
    segment = (FIT_FRAMES + 2 * GUARD_FRAMES) * ratio // stretch
    fade = GUARD_FRAMES // 2 * ratio // stretch
    n = np.arange(segment)
    envelope = np.ones(segment)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    envelope[:fade] = ramp
    envelope[segment - fade:] = ramp[::-1]
    parts = [TONE_LEVEL * envelope * np.sin(2 * np.pi * f * n / in_rate + 0.37 * k) for k, f in enumerate(freqs)]
    n = np.arange(segment * len(freqs))
    return np.concatenate(parts) + CARRIER_LEVEL * np.sin(2 * np.pi * CARRIER_HZ * n / in_rate)


def fit_tones(out, in_rate, out_rate, freqs):
    """Level in dB (re the input tone) of every component of every tone, and the noise floor.

    Each tone's fit window is weighted by a Hann window and fitted jointly at all the
    frequencies the tone and the carrier may leave, so each component is read without
    leakage from the others. The floor is the standard error of one amplitude, from the
    fit's residual.
    """
    carrier = components(CARRIER_HZ, in_rate, out_rate)
    segment = FIT_FRAMES + 2 * GUARD_FRAMES
    m = np.arange(FIT_FRAMES)
    weight = np.hanning(FIT_FRAMES)
    root = np.sqrt(weight)
    rows = []
    for k, f in enumerate(freqs):
        start = k * segment + GUARD_FRAMES
        y = out[start:start + FIT_FRAMES]
        found = components(f, in_rate, out_rate)
        columns = [np.ones(FIT_FRAMES)]
        for _, fc in found + carrier:
            phase = 2 * np.pi * fc * m / out_rate
            columns += [np.cos(phase), np.sin(phase)]
        basis = np.stack(columns, axis=1)
        coef, *_ = np.linalg.lstsq(basis * root[:, None], y * root, rcond=None)
        residual = y - basis @ coef
        sigma = math.sqrt(np.sum(weight * residual ** 2) / np.sum(weight))
        floor = 2 * sigma * math.sqrt(np.sum(weight ** 2)) / np.sum(weight)
        levels = []
        for i, (kind, fc) in enumerate(found):
            if not readable(fc, out_rate):
                continue
            amplitude = math.hypot(coef[1 + 2 * i], coef[2 + 2 * i])
            levels.append((kind, fc, 20 * math.log10(max(amplitude, 1e-12) / TONE_LEVEL)))
        rows.append((f, levels, 20 * math.log10(floor / TONE_LEVEL)))
    return rows


# ---------------------------------------------------------------- pulse, impulse, sweep


def pulse_signal(in_rate):
    frames = PULSE_FRAMES_44K * in_rate // 44100
    t = np.arange(frames) / in_rate - PULSE_CENTRE
    return PULSE_LEVEL * np.exp(-0.5 * (t / PULSE_SIGMA) ** 2)


def pulse_delay(out, out_rate):
    """Delay in output frames of the pulse's centre, by least squares over its shape."""
    centre = PULSE_CENTRE * out_rate
    width = int(8 * PULSE_SIGMA * out_rate)
    m = np.arange(int(centre) - width, int(centre) + width + 1)
    y = out[m]

    def misfit(delay):
        shape = np.exp(-0.5 * ((m - centre - delay) / (PULSE_SIGMA * out_rate)) ** 2)
        gain = np.dot(shape, y) / np.dot(shape, shape)
        return np.sum((y - gain * shape) ** 2)

    coarse = int(np.argmax(out)) - centre
    best = minimize_scalar(misfit, bounds=(coarse - 2, coarse + 2), method="bounded", options={"xatol": 1e-6})
    return best.x


IMPULSE_LEVEL = 0.9
IMPULSE_GAP = 2048  # output frames between impulses, more than any of the filters rings
IMPULSE_NEAR = 12  # output frames either side of the peak, drawn on a linear scale
IMPULSE_FAR = 150  # output frames either side of the peak, drawn in dB


def impulse_signal(in_rate, out_rate):
    """One impulse for each phase of the output frame grid (two when halving the rate, four
    when quartering it), so that together they trace the response between output frames."""
    phases = in_rate // out_rate if in_rate > out_rate else 1
    stride = IMPULSE_GAP * in_rate // out_rate
    x = np.zeros(stride * (phases + 1))
    for phase in range(phases):
        x[stride * (phase + 1) + phase] = IMPULSE_LEVEL
    return x


def impulse_response(out, in_rate, out_rate):
    """(time in output frames from the impulse, value) of every output frame near an impulse."""
    phases = in_rate // out_rate if in_rate > out_rate else 1
    points = []
    for phase in range(phases):
        at = IMPULSE_GAP * (phase + 1) + phase * out_rate / in_rate  # in output frames
        m = np.arange(int(at) - IMPULSE_FAR - 1, int(at) + IMPULSE_FAR + 2)
        points += list(zip(m - at, out[m]))
    points.sort()
    return np.array(points)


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


def spectrogram(y, rate, start, end):
    """Level in dB re a full-scale sine in SWEEP_COLUMNS Kaiser-windowed frames of 46 ms
    from start to end (seconds), as (times, frequencies, dB by frequency and time)."""
    size = rate // 22050 * 1024 if rate >= 22050 else 512
    window = np.kaiser(size, 20)
    centres = np.linspace(start, end, SWEEP_COLUMNS)
    firsts = np.clip(np.round(centres * rate).astype(int) - size // 2, 0, len(y) - size)
    frames = np.stack([y[s:s + size] * window for s in firsts])
    amplitude = np.abs(np.fft.rfft(frames, axis=1)) * 2 / np.sum(window)
    db = 20 * np.log10(np.maximum(amplitude, 1e-10))
    return (firsts + size / 2) / rate, np.fft.rfftfreq(size, 1 / rate), db.T


# ---------------------------------------------------------------- summaries


def response_points(rows):
    """(frequency, dB) of the response: by input frequency when down-sampling (stopband read
    from the aliases), by output frequency when up-sampling (stopband read from the images)."""
    points = []
    for f, levels, _ in rows:
        for kind, fc, db in levels:
            points.append((f if kind == "alias" else fc, db))
    points.sort()
    return np.array(points)


def crossing(points, level):
    """First frequency at which the passband response falls below level, interpolated."""
    for (f0, d0), (f1, d1) in zip(points[:-1], points[1:]):
        if d0 >= level > d1:
            return f0 + (f1 - f0) * (d0 - level) / (d0 - d1)
    return float("nan")


def summarise(rows, in_rate, out_rate):
    points = response_points(rows)
    low_nyquist = min(in_rate, out_rate) / 2
    passband = [db for _, levels, _ in rows for kind, fc, db in levels
                if kind == "pass" and fc <= RIPPLE_BAND * low_nyquist]
    worst, worst_at, floor = -math.inf, math.nan, -math.inf
    for f, levels, row_floor in rows:
        for kind, fc, db in levels:
            if kind == "pass":
                continue
            measured_at = f if kind == "alias" else fc
            if measured_at >= ALIAS_START * low_nyquist and db > worst:
                worst, worst_at, floor = db, measured_at, row_floor
    return {
        "edge_01": crossing(points, -0.1),
        "edge_3": crossing(points, -3.0),
        "ripple": max(passband) - min(passband),
        "worst": worst,
        "worst_at": worst_at,
        "worst_floor": floor,
        "points": points,
    }


def db_text(value, floor):
    # The loudest of a few hundred readings of noise alone comes out up to about 8 dB above
    # the noise of one reading, so nearer than NOISE_MARGIN_DB to it a level is only a bound.
    bound = floor + NOISE_MARGIN_DB
    return f"< {bound:.0f}" if value < bound else f"{value:.1f}"


def delay_text(delay):
    # To the fit's accuracy of about a thousandth first, so that noise cannot tip an exact
    # eighth of a frame one way in one row and the other way in the next.
    return f"{round(round(delay, 3), 2) + 0.0:+.2f}"


PAGE_HEAD = """# Sound quality

`/usr/bin/python3 bench/quality.py docs` (numpy, scipy and matplotlib from Debian's packages,
after a build of `build/tavori`, or with `TAVORI` naming another build) measures tavori next
to sox and ffmpeg at their default quality, at 44100 -> 22050, 22050 -> 44100, 44100 -> 11025
and 11025 -> 44100 Hz, and writes this page and its pictures. Its signals are fixed, so a
second run writes the same files. The magnitude response comes from steady tones, one after
another at -1.5 dBFS, each read by a least-squares fit at its own frequency and at every
frequency where its aliases or images land; that reads levels down to about -125 dB below the
tone. The sweep is a log sweep from 20 Hz to the input's Nyquist frequency at -6 dBFS. sox
dithers its 16-bit output by default: that is the faint speckle in its spectrograms and the
floor near -120 dB in its response. `bash .ci/run` runs the script once, so that it keeps
working; it checks none of the figures.

"""

TABLE_NOTES = f"""
- tavori without a tap count runs with its default of 256 taps; libtavori is the library with
  256 taps and the rolloff and beta shown, through examples/library; sox is
  `sox -R in -r RATE out`, ffmpeg `ffmpeg -i in -ar RATE out`, both at their default quality.
- -0.1 dB and -3 dB: the first frequency at which a steady tone comes out that much quieter.
  Ripple: the largest minus the smallest level from 20 Hz to {RIPPLE_BAND} of the lower Nyquist
  frequency.
- Worst alias / image, at Hz: down-sampling, the loudest alias of a tone from {ALIAS_START} x the
  output's Nyquist frequency up to the input's, and the tone's frequency; up-sampling, the
  loudest image from {ALIAS_START} x the input's Nyquist frequency up to the output's, and the
  image's frequency. Levels are in dB re the tone; "< N" is a level lost in the noise of the
  measurement (16-bit rounding, and sox's dither).
- Delay: how many output frames late (+) or early (-) a pulse {PULSE_CENTRE * 1000:.0f} ms into the file comes out.
- Length error: the output's frames minus the input's length at the new rate, rounded
  ({PULSE_FRAMES_44K} frames at 44100 Hz).
"""

READING = """
## Reading it

Where tavori is weaker. Its filter is fixed: a Kaiser-windowed sinc (β = 6) whose cutoff lies
on the new Nyquist frequency, so the transition band straddles it and the top of the band
aliases. At 44100 -> 22050 Hz a tone at 11.3 kHz comes back at -39 dB; further up, the
window's sidelobes fall from about -63 dB to about -100 dB near 22 kHz. sox keeps every alias
and image below the noise of the measurement, and ends its passband before the Nyquist
frequency instead. Going to 11025 Hz, the same transition width is a larger part of a
narrower band: a tone at 5.65 kHz aliases at -16 dB. Up-sampling mirrors this: the images just
above the input's Nyquist frequency are as loud as those aliases. Fewer taps widen the
transition (the rows for 128 and 64 taps), and the passband edge moves down with it.

Where tavori is stronger. With the default 256 taps its passband is flat to a few thousandths
of a dB and reaches furthest of the three: at 44100 -> 22050 Hz it is within 0.1 dB up to
about 10.75 kHz, where sox is already some 25 dB down and ffmpeg 7 dB. Against ffmpeg's
default resampler, tavori's edge is sharper: at 44100 -> 22050 and 22050 -> 44100 Hz the
aliases and images next to the Nyquist frequency are 24 to 30 dB lower (at the factor-4 pairs
1 to 7 dB), and above about 13 kHz its stopband stays lower. Its ringing is short: the
filter is linear phase, so it rings as much before the peak as after it, and for no more than
half the filter's length: 64 output frames either side at 44100 -> 22050 Hz, 128 at
22050 -> 44100 and 11025 -> 44100, 32 at 44100 -> 11025. The impulse picture shows that at
the two factor-2 pairs sox's envelope nearly matches tavori's, a few dB above it, down to
about -75 dB, where tavori's ends and sox's fades into its dither. At the factor-4 pairs sox
rings longer and louder: where tavori's ringing ends, 32 frames out at 44100 -> 11025 Hz and
128 at 11025 -> 44100, sox's is still near -57 and -45 dB. ffmpeg's is the shortest at every
pair. The output holds the input's length at the new rate, as sox's and ffmpeg's do here, and
the delay column shows what is left of the filter's delay: at most half an output frame, and
none with an odd `n_tap` at equal rates. Its output is the same, bit for bit, on every machine.
"""


def write_table(path, results, presets_section=""):
    lines = [
        "| tool | conversion | -0.1 dB Hz | -3 dB Hz | ripple dB | worst alias / image dB | at Hz "
        "| delay frames | length error frames |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for in_rate, out_rate in PAIRS:
        for name, _, _ in TOOLS:
            r = results[(name, in_rate, out_rate)]
            # Where the loudest of readings lost in the noise happens to lie says nothing.
            heard = r["worst"] >= r["worst_floor"] + NOISE_MARGIN_DB
            worst_at = f"{r['worst_at']:.0f}" if heard else "-"
            lines.append(
                f"| {name} | {in_rate} -> {out_rate} | {r['edge_01']:.0f} | {r['edge_3']:.0f} | {r['ripple']:.3f} "
                f"| {db_text(r['worst'], r['worst_floor'])} | {worst_at} | {delay_text(r['delay'])} "
                f"| {r['length']:+d} |"
            )
    pictures = ["![Spectrograms of a log sweep converted from 44100 to 22050 Hz by tavori, sox and ffmpeg]"
                "(sweep-44100-22050.png)", "",
                "![Magnitude response from 44100 to 22050 Hz of tavori, sox and ffmpeg](magnitude-44100-22050.png)", "",
                "![Impulse responses of tavori, sox and ffmpeg at the four conversions](impulse.png)", "",
                "The other pairs: sweeps " + ", ".join(
                    f"[{i} -> {o}](sweep-{pair_name(i, o)}.png)" for i, o in PAIRS[1:])
                + "; responses " + ", ".join(
                    f"[{i} -> {o}](magnitude-{pair_name(i, o)}.png)" for i, o in PAIRS[1:]) + "."]
    with open(path, "w") as out:
        out.write(PAGE_HEAD + "\n".join(pictures) + "\n\n## The table\n\n" + "\n".join(lines) + "\n"
                  + TABLE_NOTES + READING + presets_section)
    print(f"wrote {path}")


# ---------------------------------------------------------------- pictures


def pair_name(in_rate, out_rate):
    return f"{in_rate}-{out_rate}"


def draw_magnitude(path, in_rate, out_rate, results):
    low_nyquist = min(in_rate, out_rate) / 2
    fig, (full, edge) = plt.subplots(1, 2, figsize=(11, 4), gridspec_kw={"width_ratios": [3, 2]})
    for name in PICTURED:
        points = results[(name, in_rate, out_rate)]["points"]
        for axes in (full, edge):
            axes.plot(points[:, 0], points[:, 1], color=COLOURS[name], lw=1, label=name)
    if out_rate < in_rate:
        xlabel = "input tone (Hz); above %d Hz, the level of its alias" % (out_rate // 2)
    else:
        xlabel = "output frequency (Hz); above %d Hz, images of the input tones" % (in_rate // 2)
    full.set_xlim(0, max(in_rate, out_rate) / 2)
    full.set_ylim(-150, 5)
    full.set_xlabel(xlabel)
    full.set_ylabel("level (dB)")
    full.set_title(f"{in_rate} -> {out_rate} Hz: magnitude response")
    full.legend(loc="lower left")
    edge.set_xlim(0.8 * low_nyquist, 1.05 * low_nyquist)
    edge.set_ylim(-6.5, 0.5)
    edge.axhline(-0.1, color="grey", lw=0.5, ls="--")
    edge.axhline(-3, color="grey", lw=0.5, ls="--")
    edge.set_title("passband edge")
    edge.set_xlabel("Hz")
    for axes in (full, edge):
        axes.axvline(low_nyquist, color="black", lw=0.5, ls=":")
        axes.grid(alpha=0.3)
    fig.tight_layout()
    save_png(fig, path)


def draw_sweeps(path, in_rate, out_rate, outputs):
    """Spectrograms of the sweep: the whole of it above, and below, from where the sweep
    passes half the lower Nyquist frequency, the part where aliases and images are made."""
    low_nyquist = min(in_rate, out_rate) / 2
    zoom_from = SWEEP_SECONDS * math.log(low_nyquist / 2 / 20) / math.log(in_rate / 2 / 20)
    # 10 dB to a colour: fewer colours read as levels and keep the file small. Black below
    # SWEEP_FLOOR_DB, some 10 dB above the rounding noise of a 16-bit output in one of these
    # frames (sox's dither is louder, and shows as specks).
    steps = -SWEEP_FLOOR_DB // 10
    colours = ListedColormap(plt.get_cmap("inferno")(np.linspace(0.3, 1, steps))).with_extremes(under="black")
    fig, panels = plt.subplots(2, len(PICTURED), figsize=(12, 6), sharey=True, layout="constrained")
    image = None
    for column, name in enumerate(PICTURED):
        for row, start in enumerate([0, zoom_from]):
            times, freqs, db = spectrogram(outputs[name], out_rate, start, SWEEP_SECONDS)
            axes = panels[row][column]
            image = axes.imshow(db, origin="lower", aspect="auto", cmap=colours, vmin=SWEEP_FLOOR_DB, vmax=0,
                                extent=(times[0], times[-1], 0, freqs[-1] / 1000), interpolation="nearest")
            axes.set_xlabel("s")
        panels[0][column].set_title(name)
    for row in panels:
        row[0].set_ylabel("kHz")
    fig.suptitle(f"{in_rate} -> {out_rate} Hz: log sweep 20 Hz to {in_rate // 2} Hz at -6 dBFS; "
                 f"below, from {low_nyquist / 2000:g} kHz on")
    fig.colorbar(image, ax=panels.ravel().tolist(), label="dB re full scale", extend="min")
    save_png(fig, path)


def draw_impulses(path, impulses):
    fig, panels = plt.subplots(2, len(PAIRS), figsize=(14, 6), layout="constrained")
    for column, (in_rate, out_rate) in enumerate(PAIRS):
        near, far = panels[0][column], panels[1][column]
        for name in PICTURED:
            points = impulse_response(impulses[(name, in_rate, out_rate)], in_rate, out_rate)
            t, y = points[:, 0], points[:, 1] / np.max(np.abs(points[:, 1]))
            shown = np.abs(t) <= IMPULSE_NEAR
            near.plot(t[shown], y[shown], ".-", color=COLOURS[name], lw=0.8, ms=3, label=name)
            # The envelope: the largest value within one period of the band edge's ringing.
            per_frame = in_rate // out_rate if in_rate > out_rate else 1
            period = out_rate // (min(in_rate, out_rate) // 2) * per_frame + 1
            envelope = maximum_filter1d(np.abs(y), period)
            far.plot(t, 20 * np.log10(np.maximum(envelope, 1e-6)), color=COLOURS[name], lw=1, label=name)
        near.set_title(f"{in_rate} -> {out_rate} Hz")
        near.set_xlim(-IMPULSE_NEAR, IMPULSE_NEAR)
        far.set_xlim(-IMPULSE_FAR, IMPULSE_FAR)
        far.set_ylim(-100, 5)
        far.set_xlabel("output frames from the input impulse")
        for axes in (near, far):
            axes.axvline(0, color="black", lw=0.5, ls=":")
            axes.grid(alpha=0.3)
    panels[0][0].set_ylabel("scaled to a peak of 1")
    panels[1][0].set_ylabel("envelope, dB re the peak")
    panels[0][0].legend(loc="upper left")
    phases = ", ".join(f"{i // o} impulses at {i} -> {o}" for i, o in PAIRS if i > o)
    fig.suptitle(f"impulse response: around the peak, and its ringing ({phases}, "
                 "one for each phase of the output frames)")
    save_png(fig, path)


# ---------------------------------------------------------------- the run


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: quality.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    if not os.access(tavori_program(), os.X_OK):
        sys.exit(f"{tavori_program()} is not a program: build it, or name one in TAVORI")
    if not os.access(example_program(), os.X_OK):
        sys.exit(f"{example_program()} is not a program: build it, or name one in TAVORI_EXAMPLE")

    with tempfile.TemporaryDirectory() as work:
        inputs = {}
        for in_rate, out_rate in PAIRS:
            freqs = tone_grid(in_rate, out_rate)
            signals = {
                "tones": tone_signal(in_rate, out_rate, freqs),
                "pulse": pulse_signal(in_rate),
                "impulse": impulse_signal(in_rate, out_rate),
                "sweep": sweep_signal(in_rate),
            }
            for signal, samples in signals.items():
                path = os.path.join(work, f"{signal}-{pair_name(in_rate, out_rate)}.wav")
                write_wav(path, in_rate, samples)
                inputs[(signal, in_rate, out_rate)] = (path, len(samples))

        jobs = {}
        for (signal, in_rate, out_rate), (src, _) in inputs.items():
            for index, (name, command, pictured) in enumerate(TOOLS):
                if signal in ("impulse", "sweep") and not pictured:
                    continue
                dst = os.path.join(work, f"{signal}-{pair_name(in_rate, out_rate)}-{index}.wav")
                jobs[(name, signal, in_rate, out_rate)] = (command(src, dst, out_rate), dst)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            list(pool.map(run, [args for args, _ in jobs.values()]))
        outputs = {key: read_wav(dst, key[3]) for key, (_, dst) in jobs.items()}

    results = {}
    for in_rate, out_rate in PAIRS:
        freqs = tone_grid(in_rate, out_rate)
        for name, _, _ in TOOLS:
            rows = fit_tones(outputs[(name, "tones", in_rate, out_rate)], in_rate, out_rate, freqs)
            result = summarise(rows, in_rate, out_rate)
            pulse = outputs[(name, "pulse", in_rate, out_rate)]
            result["delay"] = pulse_delay(pulse, out_rate)
            in_frames = inputs[("pulse", in_rate, out_rate)][1]
            result["length"] = len(pulse) - round(in_frames * out_rate / in_rate)
            results[(name, in_rate, out_rate)] = result
            if (name, in_rate, out_rate) == ("tavori", 44100, 22050):
                k = int(np.flatnonzero(freqs == CHECK_HZ)[0])
                print(f"tavori 44100 -> 22050, 256 taps: a {CHECK_HZ:.0f} Hz tone aliases at {rows[k][1][0][2]:.1f} dB")

    # The presets at any ratio, in floating point, beside the classic table.
    preset_results, preset_names, preset_sweeps = quality_presets.measure()
    write_table(os.path.join(outdir, "quality.md"), results, quality_presets.section(preset_results, preset_names))
    for in_rate, out_rate in quality_presets.PICTURED_PAIRS:
        name = quality_presets.pair_file(in_rate, out_rate)
        quality_presets.draw_sweeps(plt, save_png, os.path.join(outdir, f"sweep-presets-{name}.png"), in_rate, out_rate,
                                    preset_sweeps)
        quality_presets.draw_magnitude(plt, save_png, os.path.join(outdir, f"magnitude-presets-{name}.png"), in_rate,
                                       out_rate, preset_results, preset_names)
    for in_rate, out_rate in PAIRS:
        name = pair_name(in_rate, out_rate)
        draw_magnitude(os.path.join(outdir, f"magnitude-{name}.png"), in_rate, out_rate, results)
        sweeps = {tool: outputs[(tool, "sweep", in_rate, out_rate)] for tool in PICTURED}
        draw_sweeps(os.path.join(outdir, f"sweep-{name}.png"), in_rate, out_rate, sweeps)
    impulses = {(tool, i, o): outputs[(tool, "impulse", i, o)] for tool in PICTURED for i, o in PAIRS}
    draw_impulses(os.path.join(outdir, "impulse.png"), impulses)


if __name__ == "__main__":
    main()
