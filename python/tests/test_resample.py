"""tavori.resample: the command line's samples, the whole sound at the new rate, the dtypes,
the layouts numpy users pass, the same bits for any thread count, the interpreter lock
released, and the errors."""
import math
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tavori
from wav_files import PAIR_IDS, RATE_PAIRS, full_scale_int32, loud_and_quiet, noise, read_wav, write_wav


@pytest.mark.parametrize("n_tap", [256, 255, 17, 2])
@pytest.mark.parametrize("in_rate, out_rate, freq", RATE_PAIRS, ids=PAIR_IDS)
def test_int16_is_the_command_lines_output(tmp_path, run_tavori, in_rate, out_rate, freq, n_tap):
    for channels in (1, 2):
        # An odd length, so that the end is not a whole block; loud enough to clip.
        samples = loud_and_quiet(2999, channels, seed=channels * 1000 + n_tap)
        source = write_wav(tmp_path / f"in-{channels}.wav", samples, in_rate)
        converted = tmp_path / f"out-{channels}.wav"
        assert run_tavori(source, converted, freq, n_tap).returncode == 0
        rate, expected = read_wav(converted)
        assert rate == out_rate
        result = tavori.resample(samples, in_rate, out_rate, n_tap=n_tap)
        assert result.dtype == np.int16 and result.shape == expected.shape
        np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("in_rate, out_rate, freq", RATE_PAIRS, ids=PAIR_IDS)
def test_output_length_is_the_input_length_at_the_new_rate(in_rate, out_rate, freq):
    for frames in (0, 1, 2, 3, 5, 127, 128, 129, 1001, 4097):
        # floor(frames × out / in + 1/2), in integers.
        expected = (2 * frames * out_rate + in_rate) // (2 * in_rate)
        x = np.zeros(frames, dtype=np.float32)
        assert tavori.resample(x, in_rate, out_rate).shape == (expected,)


@pytest.mark.parametrize("in_rate, out_rate, freq", RATE_PAIRS, ids=PAIR_IDS)
def test_a_sine_comes_out_as_the_same_sine_at_the_new_rate(in_rate, out_rate, freq):
    # 255 taps leave no offset at any of the nine ratios: (n_tap + 1) / (2 n_down) frames of
    # delay is a whole number, and it is taken out.
    frequency, amplitude = 1000.0, 0.5
    x = (amplitude * np.sin(2 * np.pi * frequency * np.arange(8000) / in_rate)).astype(np.float32)
    y = tavori.resample(x, in_rate, out_rate, n_tap=255)
    expected = amplitude * np.sin(2 * np.pi * frequency * np.arange(len(y)) / out_rate)
    inside = slice(300, len(y) - 300)  # away from the edges, where the filter meets silence
    np.testing.assert_allclose(y[inside], expected[inside], rtol=0, atol=2e-3 * amplitude)


@pytest.mark.parametrize("n_tap", [3, 17, 255])
def test_an_odd_filter_at_equal_rates_gives_back_the_input(n_tap):
    x = noise(3001, 2, seed=n_tap, level=0.5)
    np.testing.assert_array_equal(tavori.resample(x, 22050, 22050, n_tap=n_tap), x)


def round_half_away_and_saturate(values, dtype=np.int16):
    """The integer rule, worked in double precision, where a value's fraction is exact."""
    wide = values.astype(np.float64)
    whole = np.trunc(wide)
    rounded = whole + np.sign(wide) * (np.abs(wide - whole) >= 0.5)
    limits = np.iinfo(dtype)
    return np.clip(rounded, limits.min, limits.max).astype(dtype)


@pytest.mark.parametrize("in_rate, out_rate, setting", [
    (44100, 22050, {}), (11025, 44100, {}), (44100, 48000, {}), (8000, 16000, {}),
    (44100, 22050, {"n_tap": 256}), (22050, 22050, {"n_tap": 256}),
], ids=repr)
def test_int16_is_the_float32_result_rounded_and_saturated(in_rate, out_rate, setting):
    x = loud_and_quiet(6001, 2, seed=7)
    as_float = tavori.resample(x.astype(np.float32), in_rate, out_rate, **setting)
    assert as_float.dtype == np.float32
    # Full-scale noise overshoots: the float result goes beyond the int16 range, unclipped.
    assert np.abs(as_float).max() > 32768
    np.testing.assert_array_equal(tavori.resample(x, in_rate, out_rate, **setting),
                                  round_half_away_and_saturate(as_float))


@pytest.mark.parametrize("in_rate, out_rate, setting", [
    (44100, 22050, {}), (44100, 48000, {}), (48000, 16000, {"quality": "medium"}), (22050, 22050, {"n_tap": 256}),
], ids=repr)
def test_int32_is_its_float32_value_resampled_rounded_and_saturated(in_rate, out_rate, setting):
    x = full_scale_int32(6001, 2, seed=9)
    # Each sample rounded to single precision on the way in, as numpy's cast rounds it.
    as_float = tavori.resample(x.astype(np.float32), in_rate, out_rate, **setting)
    assert np.abs(as_float.astype(np.float64)).max() > 2**31
    result = tavori.resample(x, in_rate, out_rate, **setting)
    assert result.dtype == np.int32
    np.testing.assert_array_equal(result, round_half_away_and_saturate(as_float, np.int32))


def test_the_default_filter_is_high_and_gives_equal_rates_back_unchanged():
    x = noise(3001, 2, seed=13).astype(np.float32)
    default = tavori.resample(x, 44100, 22050)
    np.testing.assert_array_equal(default, tavori.resample(x, 44100, 22050, quality="high"))
    assert not np.array_equal(default, tavori.resample(x, 44100, 22050, n_tap=256))
    np.testing.assert_array_equal(tavori.resample(x, 22050, 22050), x)


@pytest.mark.parametrize("setting", [{}, {"quality": "medium"}, {"n_tap": 256}], ids=repr)
def test_float64_is_computed_in_single_precision_but_at_very_high(setting):
    x = np.random.default_rng(3).uniform(-1, 1, size=(5000, 2))
    result = tavori.resample(x, 44100, 11025, **setting)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, tavori.resample(x.astype(np.float32), 44100, 11025, **setting)
                                  .astype(np.float64))


@pytest.mark.parametrize("in_rate, out_rate", [(44100, 48000), (48000, 16000), (44100, 22050), (22050, 22050)])
def test_very_high_computes_in_double_for_every_dtype(in_rate, out_rate):
    x = loud_and_quiet(6001, 2, seed=5)
    wide = tavori.resample(x.astype(np.float64), in_rate, out_rate, quality="very_high")
    assert np.abs(wide).max() > 32768 or in_rate == out_rate
    # float32 and int16: the double result, rounded once at the end.
    np.testing.assert_array_equal(tavori.resample(x.astype(np.float32), in_rate, out_rate, quality="very_high"),
                                  wide.astype(np.float32))
    np.testing.assert_array_equal(tavori.resample(x, in_rate, out_rate, quality="very_high"),
                                  round_half_away_and_saturate(wide))
    # int32 keeps all 32 bits on the way in, where the other filters round it to single precision.
    deep = full_scale_int32(6001, 2, seed=5)
    expected = round_half_away_and_saturate(tavori.resample(deep.astype(np.float64), in_rate, out_rate,
                                                            quality="very_high"), np.int32)
    np.testing.assert_array_equal(tavori.resample(deep, in_rate, out_rate, quality="very_high"), expected)
    through_single = tavori.resample(deep.astype(np.float32).astype(np.float64), in_rate, out_rate,
                                     quality="very_high")
    assert not np.array_equal(expected, round_half_away_and_saturate(through_single, np.int32))


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32])
@pytest.mark.parametrize("in_rate, out_rate", [(44100, 22050), (11025, 44100), (22050, 22050), (44100, 11025)])
def test_every_thread_count_gives_the_same_bits(dtype, in_rate, out_rate):
    # Long enough for many pieces of work on every thread.
    x = noise(150_001, 2, seed=11).astype(dtype)
    one = tavori.resample(x, in_rate, out_rate, threads=1)
    for threads in (2, 3, 4, 7, 15, 64, None):
        np.testing.assert_array_equal(tavori.resample(x, in_rate, out_rate, threads=threads), one)


def test_one_dimensional_is_one_channel():
    x = noise(3001, 1, seed=5)
    flat = tavori.resample(x[:, 0], 22050, 44100)
    assert flat.ndim == 1
    np.testing.assert_array_equal(flat, tavori.resample(x, 22050, 44100)[:, 0])


@pytest.mark.parametrize("channels", [5, 64])
def test_each_channel_is_resampled_on_its_own(channels):
    x = noise(1501, channels, seed=channels).astype(np.float32)
    together = tavori.resample(x, 44100, 22050)
    assert together.shape == (751, channels)
    for c in (0, 1, channels - 1):
        np.testing.assert_array_equal(together[:, c], tavori.resample(x[:, c], 44100, 22050))


LAYOUTS = {
    "every other frame": lambda a: a[::2],
    "backwards": lambda a: a[::-1],
    "Fortran order": np.asfortranarray,
    "every other channel": lambda a: a[:, ::2],
    "one channel of four": lambda a: a[:, 1],
    "frames from a channels-first array": lambda a: np.ascontiguousarray(a.T).T,
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32, np.float64])
def test_any_strides_give_what_the_contiguous_copy_gives(layout, dtype):
    base = noise(4001, 4, seed=2).astype(dtype)
    view = layout(base)
    before = view.copy()
    result = tavori.resample(view, 11025, 22050)
    np.testing.assert_array_equal(result, tavori.resample(np.ascontiguousarray(view), 11025, 22050))
    assert result.dtype == np.dtype(dtype) and result.flags.c_contiguous
    np.testing.assert_array_equal(view, before)


@pytest.mark.parametrize("dtype", ["int64", "uint32", "int8", "uint16", "float16", "complex64", "bool", "object"])
def test_other_dtypes_are_a_type_error_that_names_the_accepted_ones(dtype):
    with pytest.raises(TypeError, match="int16, int32, float32 or float64"):
        tavori.resample(np.zeros(100, dtype=dtype), 44100, 22050)


@pytest.mark.parametrize("shape", [(), (10, 2, 2), (10, 0), (10, 65)])
def test_other_shapes_are_a_value_error(shape):
    with pytest.raises(ValueError):
        tavori.resample(np.zeros(shape, dtype=np.float32), 44100, 22050)


@pytest.mark.parametrize("channels_first, shape, axis", [(False, (2, 1000), "second"), (True, (1000, 2), "first")])
def test_more_than_64_channels_says_which_layout_to_ask_for(channels_first, shape, axis):
    with pytest.raises(ValueError) as raised:
        tavori.resample(np.zeros(shape, np.float32), 44100, 22050, channels_first=channels_first)
    message = str(raised.value)
    assert "1000 channels" in message and axis in message and "channels_first=True" in message


def test_channels_first_is_the_transpose_both_ways():
    x = noise(3001, 3, seed=17)
    frames_first = tavori.resample(x, 48000, 16000)
    channels_first = tavori.resample(x.T, 48000, 16000, channels_first=True)
    assert channels_first.shape == (3, 1000) and channels_first.flags.c_contiguous
    np.testing.assert_array_equal(channels_first, frames_first.T)
    # A 1-D array is one channel whichever layout is named.
    np.testing.assert_array_equal(tavori.resample(x[:, 0], 48000, 16000, channels_first=True), frames_first[:, 0])


@pytest.mark.parametrize("in_rate, out_rate", [
    (0, 44100), (44100, 0), (-44100, -22050), (-22050, 44100), (1000, 256_001), (256_001, 1000),
    (2**40 + 1, 2**40), (2**62, 2**62),
])
def test_rate_pairs_beyond_the_librarys_are_a_value_error_that_says_so(in_rate, out_rate):
    with pytest.raises(ValueError, match="rate"):
        tavori.resample(np.zeros(100, dtype=np.float32), in_rate, out_rate)


@pytest.mark.parametrize("in_rate, out_rate", [(44100, 48000), (48000, 32000), (11025, 88200 * 2), (44100, 5512)])
def test_the_classic_filter_at_other_ratios_is_a_value_error(in_rate, out_rate):
    x = np.zeros(100, dtype=np.float32)
    assert tavori.resample(x, in_rate, out_rate).shape == ((2 * 100 * out_rate + in_rate) // (2 * in_rate),)
    with pytest.raises(ValueError, match="1/4"):
        tavori.resample(x, in_rate, out_rate, n_tap=256)


def test_rates_at_the_librarys_bounds_are_taken():
    x = np.zeros(1000, dtype=np.float32)
    assert tavori.resample(x, 1000, 256_000).shape == (256_000,)
    assert tavori.resample(x, 256_000, 1000).shape == (4,)
    assert tavori.resample(x, 2**40, 2**40 - 1).shape == (1000,)


@pytest.mark.parametrize("setting", [
    {"quality": "high", "n_tap": 256}, {"quality": "medium", "rolloff": 0.9}, {"quality": "very_high", "beta": 6.0},
], ids=repr)
def test_a_preset_with_the_classic_filters_settings_is_a_value_error(setting):
    for make in (lambda: tavori.resample(np.zeros(100, np.float32), 44100, 22050, **setting),
                 lambda: tavori.ResampleStream(44100, 22050, 1, "float32", **setting)):
        with pytest.raises(ValueError, match="quality") as raised:
            make()
        assert "n_tap, rolloff and beta" in str(raised.value)


def test_quality_classic_takes_the_classic_settings_or_their_defaults():
    x = noise(2000, 2, seed=3).astype(np.float32)
    np.testing.assert_array_equal(tavori.resample(x, 44100, 22050, quality="classic"),
                                  tavori.resample(x, 44100, 22050, n_tap=256, rolloff=1.0, beta=6.0))
    np.testing.assert_array_equal(tavori.resample(x, 44100, 22050, quality="classic", n_tap=64),
                                  tavori.resample(x, 44100, 22050, n_tap=64))


@pytest.mark.parametrize("quality, error", [("best", ValueError), ("HIGH", ValueError), (1, TypeError),
                                            (b"high", TypeError)], ids=repr)
def test_a_quality_that_is_none_of_the_names(quality, error):
    with pytest.raises(error, match="quality"):
        tavori.resample(np.zeros(100, np.float32), 44100, 22050, quality=quality)


@pytest.mark.parametrize("setting", [
    {"n_tap": 1}, {"n_tap": 257}, {"n_tap": 0}, {"n_tap": -5}, {"n_tap": 2**40},
    {"rolloff": 0.0}, {"rolloff": -0.5}, {"rolloff": 1.01}, {"rolloff": math.nan},
    {"beta": -1.0}, {"beta": 50.5}, {"beta": math.nan},
], ids=repr)
def test_filter_settings_out_of_range_are_a_value_error(setting):
    with pytest.raises(ValueError):
        tavori.resample(np.zeros(100, dtype=np.float32), 44100, 22050, **setting)


def test_filter_settings_at_their_bounds_are_taken():
    x = noise(500, 1, seed=4)[:, 0].astype(np.float32)
    for setting in ({"n_tap": 2}, {"n_tap": 256}, {"rolloff": 1.0}, {"rolloff": 0.01}, {"beta": 0.0},
                    {"beta": 50.0}):
        assert tavori.resample(x, 44100, 22050, **setting).shape == (250,)


@pytest.mark.parametrize("dtype, bad", [
    (np.float32, np.nan), (np.float32, np.inf), (np.float32, -np.inf), (np.float64, np.nan),
    (np.float64, 1e300),  # finite, but not in single precision
])
def test_values_that_are_not_finite_are_a_value_error(dtype, bad):
    x = np.zeros((1000, 2), dtype=dtype)
    x[617, 1] = bad
    with pytest.raises(ValueError):
        tavori.resample(x, 22050, 44100)


@pytest.mark.parametrize("threads, error", [(0, tavori.SettingError), (-1, tavori.SettingError), (1.5, TypeError),
                                           ("2", TypeError)])
def test_bad_thread_counts(threads, error):
    with pytest.raises(error):
        tavori.resample(np.zeros(100, dtype=np.float32), 44100, 22050, threads=threads)


def resample_whole(x):
    return tavori.resample(x, 44100, 44100, n_tap=256, threads=1)


def resample_in_a_stream(x):
    return tavori.ResampleStream(44100, 48000, 1, "float32").resample_chunk(x, last=True)


@pytest.mark.parametrize("work", [resample_whole, resample_in_a_stream], ids=["resample", "stream chunk"])
def test_the_interpreter_lock_is_released_while_resampling(work):
    # Some 0.1 s of work on one thread. Held, the lock would stop the other thread for the whole
    # call; released, it runs on, held up only now and then by the scheduler, whatever else the
    # machine runs.
    x = noise(12_000_000, 1, seed=1, level=0.5)[:, 0].astype(np.float32)
    pauses = []  # (start, end) of each stretch of over a millisecond without a tick
    counting = True

    def count():
        last = time.perf_counter()
        while counting:
            now = time.perf_counter()
            if now - last > 1e-3:
                pauses.append((last, now))
            last = now

    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        time.sleep(0.02)
        start = time.perf_counter()
        work(x)
        end = time.perf_counter()
    finally:
        counting = False
        counter.join()
        sys.setswitchinterval(switch_interval)
    assert end - start > 0.02
    longest = max((min(b, end) - max(a, start) for a, b in pauses), default=0.0)
    assert longest < 0.5 * (end - start)


def test_version_is_the_projects():
    cmake_lists = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert tavori.__version__ == re.search(r"project\(tavori VERSION ([0-9.]+)", cmake_lists).group(1)


# (the argument, the value, the error): rates are whole numbers, a float with an integral value
# among them; a bool is no number. None of the messages prints the array.
RATE_ARGUMENTS = [
    ("in_rate", True, TypeError), ("in_rate", None, TypeError), ("in_rate", 44100.5, TypeError),
    ("in_rate", "44100", TypeError), ("out_rate", False, TypeError), ("out_rate", 22050.25, TypeError),
    ("out_rate", np.float64(0.5), TypeError), ("out_rate", np.bool_(True), TypeError),
]


def calls_with(name, value):
    """The three calls that take rates, with `name` set to `value`."""
    x = np.full(5000, 1234, dtype=np.int16)
    rates = {"in_rate": 44100, "out_rate": 22050}
    rates[name] = value
    return {
        "resample": lambda: tavori.resample(x, rates["in_rate"], rates["out_rate"]),
        "stream": lambda: tavori.ResampleStream(rates["in_rate"], rates["out_rate"], 1).resample_chunk(x),
    }


@pytest.mark.parametrize("name, value, error", RATE_ARGUMENTS, ids=repr)
def test_a_rate_that_is_not_a_whole_number_is_a_type_error_that_names_it(name, value, error):
    for call in calls_with(name, value).values():
        with pytest.raises(error) as raised:
            call()
        assert name in str(raised.value) and "1234" not in str(raised.value)
        assert "incompatible" not in str(raised.value)


def test_a_float_rate_with_an_integral_value_is_taken():
    x = noise(3000, 2, seed=21)
    expected = tavori.resample(x, 44100, 22050)
    np.testing.assert_array_equal(tavori.resample(x, 44100.0, np.float64(22050.0)), expected)
    stream = tavori.ResampleStream(np.int64(44100), 22050.0, 2)
    np.testing.assert_array_equal(stream.resample_chunk(x, last=True), expected)


@pytest.mark.parametrize("setting, shown", [
    ({"rolloff": 1.0000001}, "1.0000001"), ({"rolloff": 1 + 2**-40}, repr(1 + 2**-40)),
    ({"beta": 50.000001}, "50.000001"), ({"rolloff": -1e-300}, "-1e-300"),
], ids=repr)
def test_a_setting_out_of_range_is_shown_as_given(setting, shown):
    for make in (lambda: tavori.resample(np.zeros(100, np.float32), 44100, 22050, **setting),
                 lambda: tavori.ResampleStream(44100, 22050, 1, "float32", **setting)):
        with pytest.raises(ValueError) as raised:
            make()
        assert str(raised.value).endswith(" " + shown)


@pytest.mark.parametrize("setting", [{"rolloff": True}, {"beta": "6"}, {"n_tap": 16.0}, {"n_tap": True}], ids=repr)
def test_a_setting_of_the_wrong_type_is_a_type_error_that_names_it(setting):
    (name,) = setting
    with pytest.raises(TypeError) as raised:
        tavori.resample(np.full(100, 1234, np.int16), 44100, 22050, **setting)
    assert name in str(raised.value) and "1234" not in str(raised.value)


def test_running_out_of_memory_is_a_memory_error(tmp_path):
    # A transposed array is copied into frame order; with too little address space left for
    # the copy, numpy's own MemoryError must come through.
    script = """
import resource, numpy as np, tavori
x = np.zeros((2, 50_000_000), dtype=np.int16).T
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 120_000_000, resource.RLIM_INFINITY))
try:
    tavori.resample(x, 44100, 22050, threads=1)
except MemoryError:
    print("MemoryError")
except Exception as error:
    print(type(error).__name__, error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "MemoryError", result.stdout + result.stderr


def test_calls_on_many_threads_with_more_settings_than_are_kept_give_each_its_own_output():
    # More settings than are kept, from eight threads at once: every call must get its own
    # setting's filter and length, never another's.
    from concurrent.futures import ThreadPoolExecutor

    x = noise(1500, 2, seed=23).astype(np.float32)
    settings = [(44100, out_rate, {}) for out_rate in range(16000, 16050)]
    settings += [(44100, 22050, {"n_tap": n_tap}) for n_tap in range(200, 220)]
    expected = [tavori.resample(x, a, b, threads=1, **s) for a, b, s in settings]

    def run(index):
        a, b, setting = settings[index % len(settings)]
        return index, tavori.resample(x, a, b, **setting)

    with ThreadPoolExecutor(8) as pool:
        for index, result in pool.map(run, range(2 * len(settings))):
            np.testing.assert_array_equal(result, expected[index % len(settings)])


def zeros(shape=100, dtype=np.float32):
    return np.zeros(shape, dtype=dtype)


# (what is wrong, the call, the setting it names, a part of its message)
SETTING_ERRORS = [
    ("quality with n_tap", lambda: tavori.resample(zeros(), 44100, 22050, quality="high", n_tap=64), "quality",
     "n_tap, rolloff and beta"),
    ("unknown quality", lambda: tavori.resample(zeros(), 44100, 22050, quality="best"), "quality", "'best'"),
    ("a rate of 0", lambda: tavori.resample(zeros(), 0, 44100), "in_rate", "positive"),
    ("a ratio beyond 256", lambda: tavori.resample(zeros(), 1000, 256_001), "out_rate", "1/256"),
    ("a rate beyond 2**63", lambda: tavori.resample(zeros(), 1e19, 44100), "in_rate", "1e+19"),
    ("classic at 44100 -> 48000", lambda: tavori.resample(zeros(), 44100, 48000, n_tap=256), "out_rate", "1/4"),
    ("n_tap 257", lambda: tavori.resample(zeros(), 44100, 22050, n_tap=257), "n_tap", "257"),
    ("n_tap 2**40", lambda: tavori.resample(zeros(), 44100, 22050, n_tap=2**40), "n_tap", "out of range"),
    ("rolloff 0", lambda: tavori.resample(zeros(), 44100, 22050, rolloff=0.0), "rolloff", "rolloff"),
    ("beta 51", lambda: tavori.resample(zeros(), 44100, 22050, beta=51), "beta", "51"),
    ("65 channels", lambda: tavori.resample(zeros((100, 65)), 44100, 22050), "channels", "channels_first"),
    ("threads 0", lambda: tavori.resample(zeros(), 44100, 22050, threads=0), "threads", "threads"),
    ("a stream of 65 channels", lambda: tavori.ResampleStream(44100, 22050, 65, "float32"), "channels", "65"),
    ("a stream's mixed settings", lambda: tavori.ResampleStream(44100, 22050, 1, quality="medium", beta=5.0),
     "quality", "classic"),
]


@pytest.mark.parametrize("call, setting, shown", [case[1:] for case in SETTING_ERRORS],
                         ids=[case[0] for case in SETTING_ERRORS])
def test_a_bad_setting_is_a_setting_error_that_names_it(call, setting, shown):
    with pytest.raises(tavori.SettingError) as raised:
        call()
    assert isinstance(raised.value, ValueError)
    assert raised.value.setting == setting
    message = str(raised.value)
    assert shown in message and len(message) < 300 and "\n" not in message


@pytest.mark.parametrize("dtype, bad", [
    (np.float32, np.nan), (np.float32, -np.inf), (np.float32, 2.0**65),  # beyond the ±2^64 the library takes
    (np.float64, 1e300),  # finite, but not in single precision
], ids=repr)
@pytest.mark.parametrize("channels_first", [False, True])
def test_an_input_value_out_of_range_is_an_input_value_error_that_says_where(dtype, bad, channels_first):
    x = np.zeros((1000, 3), dtype=dtype)
    x[617, 2] = bad
    x[800, 0] = bad  # only the first is named
    if channels_first:
        x = np.ascontiguousarray(x.T)
    calls = [lambda: tavori.resample(x, 22050, 44100, channels_first=channels_first),
             lambda: tavori.ResampleStream(22050, 44100, 3, dtype, channels_first=channels_first).resample_chunk(x)]
    for call in calls:
        with pytest.raises(tavori.InputValueError) as raised:
            call()
        assert isinstance(raised.value, ValueError)
        # Its place among the samples in frame order, whatever the array's layout.
        assert raised.value.index == 617 * 3 + 2
        np.testing.assert_equal(raised.value.value, np.float64(np.array(bad, dtype)))
