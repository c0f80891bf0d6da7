"""tavori.ResampleStream: chunks of any size put together give resample() of the whole, bit
for bit; the shapes it returns, its clip count, and its errors."""
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import tavori
from wav_files import full_scale_int32, loud_and_quiet, noise


def random_sizes(frames, seed):
    """Chunk sizes from 0 to 600 frames, one in four of them empty."""
    generator = np.random.default_rng(seed)
    sizes, total = [], 0
    while total < frames:
        size = 0 if generator.random() < 0.25 else int(generator.integers(1, 600))
        sizes.append(size)
        total += size
    return sizes


# Each gives the sizes of the chunks before the last, which takes whatever frames are left.
CHUNKINGS = {
    "one call": lambda n: [],
    "all of it, then an empty last": lambda n: [n],
    "single frames": lambda n: [1] * n,
    "seven frames": lambda n: [7] * (n // 7),
    "a block and one": lambda n: [129] * (n // 129),
    "997 frames": lambda n: [997] * (n // 997),
    "large": lambda n: [4096] * (n // 4096),
    "empty ones first": lambda n: [0, 0, 0] + [1000] * (n // 1000),
    "random, some empty": lambda n: random_sizes(n, seed=n),
}


def through_stream(x, in_rate, out_rate, sizes, dtype, **setting):
    channels = 1 if x.ndim == 1 else x.shape[1]
    stream = tavori.ResampleStream(in_rate, out_rate, channels, dtype, **setting)
    pieces, position = [], 0
    for size in sizes:
        chunk = x[position:position + size]
        pieces.append(stream.resample_chunk(chunk))
        position += len(chunk)
    pieces.append(stream.resample_chunk(x[position:], last=True))
    for piece in pieces:
        assert piece.dtype == x.dtype and piece.ndim == x.ndim
    return np.concatenate(pieces), stream


@pytest.mark.parametrize("chunking", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("in_rate, out_rate, setting", [
    (44100, 11025, {}), (22050, 44100, {}), (11025, 11025, {}), (44100, 48000, {}), (48000, 16000, {}),
    (96000, 44100, {}), (44100, 48000, {"quality": "very_high"}), (48000, 16000, {"quality": "medium"}),
    (44100, 11025, {"n_tap": 256}), (22050, 44100, {"n_tap": 255}),
    (11025, 11025, {"n_tap": 256}), (44100, 22050, {"n_tap": 256}),
], ids=repr)
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32, np.float64])
def test_chunks_put_together_are_the_one_shot(chunking, in_rate, out_rate, setting, dtype):
    for channels in (1, 2):
        if dtype == np.int32:
            x = full_scale_int32(5003, channels, seed=channels)
        else:
            x = loud_and_quiet(5003, channels, seed=channels).astype(dtype)
        if channels == 1:
            x = x[:, 0]
        whole = tavori.resample(x, in_rate, out_rate, **setting)
        streamed, _ = through_stream(x, in_rate, out_rate, chunking(len(x)), dtype, **setting)
        np.testing.assert_array_equal(streamed, whole)


def test_a_short_input_and_an_empty_one():
    for frames in (0, 1, 3):
        x = noise(frames, 2, seed=frames)
        streamed, _ = through_stream(x, 11025, 44100, [frames], np.int16)
        np.testing.assert_array_equal(streamed, tavori.resample(x, 11025, 44100))


def test_a_one_channel_stream_returns_what_it_is_given():
    stream = tavori.ResampleStream(44100, 22050, 1, "float32")
    assert stream.resample_chunk(np.zeros(1000, dtype=np.float32)).ndim == 1
    assert stream.resample_chunk(np.zeros((1000, 1), dtype=np.float32), last=True).ndim == 2


@pytest.mark.parametrize("dtype", [np.int16, np.int32])
@pytest.mark.parametrize("setting", [{}, {"n_tap": 256}], ids=repr)
def test_clipped_counts_the_saturated_samples(setting, dtype):
    x = loud_and_quiet(20_001, 2, seed=8) if dtype == np.int16 else full_scale_int32(20_001, 2, seed=8)
    _, stream = through_stream(x, 44100, 22050, [3000] * 6, dtype, **setting)
    as_float = tavori.resample(x.astype(np.float32), 44100, 22050, **setting).astype(np.float64)
    rounded = np.trunc(as_float + np.copysign(0.5, as_float))
    limits = np.iinfo(dtype)
    saturated = np.count_nonzero((rounded > limits.max) | (rounded < limits.min))
    assert saturated > 0
    assert stream.clipped == saturated and stream.clips == saturated  # .clips: the 1.x name

    _, float_stream = through_stream(x.astype(np.float32), 44100, 22050, [3000] * 6, np.float32, **setting)
    assert float_stream.clipped == 0 and float_stream.clips == 0


@pytest.mark.parametrize("dtype", ["int16", "int32", "float32", "float64"])
@pytest.mark.parametrize("setting, quality, precision", [
    ({}, "high", "single"), ({"quality": "high"}, "high", "single"), ({"quality": "medium"}, "medium", "single"),
    ({"quality": "very_high"}, "very_high", "double"), ({"n_tap": 64}, "classic", "single"),
    ({"quality": "classic"}, "classic", "single"),
], ids=repr)
def test_a_stream_tells_its_filter_and_precision(setting, quality, precision, dtype):
    stream = tavori.ResampleStream(44100, 22050, 1, dtype, **setting)
    assert (stream.quality, stream.precision) == (quality, precision)


def test_a_channels_first_stream_takes_and_returns_channels_first_chunks():
    x = noise(4001, 3, seed=19).astype(np.float32)
    stream = tavori.ResampleStream(48000, 16000, 3, "float32", channels_first=True)
    first = stream.resample_chunk(x[:2000].T)
    rest = stream.resample_chunk(x[2000:].T, last=True)
    assert first.shape[0] == 3 and first.flags.c_contiguous
    np.testing.assert_array_equal(np.concatenate([first, rest], axis=1), tavori.resample(x, 48000, 16000).T)
    with pytest.raises(ValueError, match=r"\(3, frames\)"):
        tavori.ResampleStream(48000, 16000, 3, "float32", channels_first=True).resample_chunk(x[:10])


def test_a_chunk_that_is_refused_leaves_the_stream_as_it_was():
    x = noise(4000, 2, seed=6).astype(np.float32)
    stream = tavori.ResampleStream(22050, 11025, 2, np.float32)
    first = stream.resample_chunk(x[:1500])
    bad = x[1500:2000].copy()
    bad[10, 0] = np.nan
    with pytest.raises(ValueError):
        stream.resample_chunk(bad)
    rest = stream.resample_chunk(x[1500:], last=True)
    np.testing.assert_array_equal(np.concatenate([first, rest]), tavori.resample(x, 22050, 11025))


@pytest.mark.parametrize("stream_dtype, chunk_dtype", [
    ("int16", np.float32), ("float32", np.float64), ("float64", np.float32), ("float32", np.int32),
    ("int32", np.int16), ("int16", np.int32),
])
def test_a_chunk_of_another_dtype_is_a_type_error(stream_dtype, chunk_dtype):
    stream = tavori.ResampleStream(44100, 22050, 1, stream_dtype)
    with pytest.raises(TypeError):
        stream.resample_chunk(np.zeros(100, dtype=chunk_dtype))


@pytest.mark.parametrize("channels, shape", [(2, (100,)), (2, (100, 3)), (2, (100, 2, 1)), (1, (100, 2)), (1, ())])
def test_a_chunk_of_another_shape_is_a_value_error(channels, shape):
    stream = tavori.ResampleStream(44100, 22050, channels, "float32")
    with pytest.raises(ValueError):
        stream.resample_chunk(np.zeros(shape, dtype=np.float32))


@pytest.mark.parametrize("last_chunk_frames", [0, 100])
def test_a_call_after_the_last_is_a_call_after_last_error_and_a_runtime_error(last_chunk_frames):
    stream = tavori.ResampleStream(44100, 22050, 2, "int16")
    returned = len(stream.resample_chunk(np.zeros((1000, 2), dtype=np.int16)))
    returned += len(stream.resample_chunk(np.zeros((last_chunk_frames, 2), dtype=np.int16), last=True))
    for chunk, last in ((np.zeros((10, 2), dtype=np.int16), False), (np.zeros((0, 2), dtype=np.int16), True)):
        # A 1.x caller's except RuntimeError still catches it.
        with pytest.raises(RuntimeError) as raised:
            stream.resample_chunk(chunk, last=last)
        assert type(raised.value) is tavori.CallAfterLastError and not isinstance(raised.value, ValueError)
        assert str(raised.value) == "resample_chunk was called after the last chunk"
        assert raised.value.frames_returned == returned


@pytest.mark.parametrize("arguments, error", [
    ((44100, 22050, 1, "int64"), TypeError),
    ((44100, 22050, 1, "complex64"), TypeError),
    ((1000, 256_001, 1, "int16"), ValueError),
    ((0, 22050, 1, "int16"), ValueError),
    ((44100, 22050, 0, "int16"), ValueError),
    ((44100, 22050, 65, "int16"), ValueError),
])
def test_a_stream_that_cannot_be_made(arguments, error):
    with pytest.raises(error):
        tavori.ResampleStream(*arguments)


@pytest.mark.parametrize("setting", [{"n_tap": 1}, {"n_tap": 257}, {"rolloff": 0.0}, {"beta": -1.0}], ids=repr)
def test_stream_filter_settings_out_of_range(setting):
    with pytest.raises(ValueError):
        tavori.ResampleStream(44100, 22050, 1, "int16", **setting)


def test_the_stream_takes_the_filter_settings():
    x = noise(3001, 2, seed=12).astype(np.float32)
    settings = {"n_tap": 31, "rolloff": 0.8, "beta": 9.0}
    stream = tavori.ResampleStream(22050, 44100, 2, "float32", **settings)
    streamed = np.concatenate([stream.resample_chunk(x[:1000]), stream.resample_chunk(x[1000:], last=True)])
    np.testing.assert_array_equal(streamed, tavori.resample(x, 22050, 44100, **settings))
    assert not np.array_equal(streamed, tavori.resample(x, 22050, 44100))


def test_dtype_none_is_a_type_error():
    with pytest.raises(TypeError, match="dtype"):
        tavori.ResampleStream(44100, 22050, 1, None)


def test_a_float64_stream_keeps_no_scratch_the_size_of_a_chunk():
    # Big allocations are mapped and given back at once, so what stays is what is held.
    script = """
import numpy as np, tavori
def resident():
    return int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024
stream = tavori.ResampleStream(44100, 22050, 2, "float64")
stream.resample_chunk(np.zeros((1000, 2)))
before = resident()
x = np.full((4_000_000, 2), 0.25)
y = stream.resample_chunk(x)
del x, y
print(resident() - before)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "MALLOC_MMAP_THRESHOLD_": "131072"})
    assert result.returncode == 0, result.stderr
    # The chunk is 64 MB; in single precision it takes 32 MB in and 16 MB out.
    assert int(result.stdout) < 8_000_000


def exact_delay(frames_in, frames_out, in_rate, out_rate):
    """What the stream holds back, by its definition, in exact fractions rounded once."""
    return float(Fraction(frames_in * out_rate, in_rate) - frames_out)


@pytest.mark.parametrize("chunking", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("in_rate, out_rate, setting", [
    (44100, 48000, {}), (48000, 16000, {}), (96000, 44100, {"quality": "medium"}), (8000, 16000, {}),
    (44100, 48000, {"quality": "very_high"}), (48000, 44100, {"quality": "very_high"}),
    (44100, 11025, {"n_tap": 256}), (22050, 22050, {"n_tap": 256}), (22050, 22050, {}),
], ids=repr)
def test_delay_is_what_the_stream_holds_back_and_stays_within_max_delay(chunking, in_rate, out_rate, setting):
    x = noise(9001, 2, seed=31).astype(np.float32)
    stream = tavori.ResampleStream(in_rate, out_rate, 2, "float32", **setting)
    bound = stream.max_delay
    assert stream.delay == 0 and bound >= 0
    taken = returned = 0
    for size in chunking(len(x)) + [None]:
        last = size is None
        chunk = x[taken:] if last else x[taken:taken + size]
        returned += len(stream.resample_chunk(chunk, last=last))
        taken += len(chunk)
        assert stream.delay == exact_delay(taken, returned, in_rate, out_rate)
        if len(chunk) > 0 and not last:
            assert stream.delay <= bound
        if in_rate == out_rate and not setting:
            assert stream.delay == 0
    assert abs(stream.delay) <= 0.5
    assert stream.max_delay == bound


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float64])
@pytest.mark.parametrize("ended", [False, True], ids=["midway", "after the last"])
def test_reset_is_a_new_stream(dtype, ended):
    x = full_scale_int32(6001, 2, seed=4) if dtype == np.int32 else loud_and_quiet(6001, 2, seed=4).astype(dtype)
    fresh, fresh_stream = through_stream(x, 44100, 48000, [1000, 997], dtype)
    stream = tavori.ResampleStream(44100, 48000, 2, dtype)
    stream.resample_chunk(x[3000:5000], last=ended)
    stream.reset()
    assert (stream.delay, stream.clipped) == (0, 0)
    pieces = [stream.resample_chunk(x[:1000]), stream.resample_chunk(x[1000:1997]),
              stream.resample_chunk(x[1997:], last=True)]
    np.testing.assert_array_equal(np.concatenate(pieces), fresh)
    assert (stream.delay, stream.clipped) == (fresh_stream.delay, fresh_stream.clipped)
    if dtype != np.float64:
        assert stream.clipped > 0
