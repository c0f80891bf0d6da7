"""tavori.resample and ResampleStream against the C++ library's one-shot, bit for bit: any rate
pair, each filter the library takes, 1, 2 and 6 channels, every dtype, both layouts."""
import numpy as np
import pytest

import tavori
from wav_files import full_scale_int32, loud_and_quiet

CLASSIC_PAIRS = [(a, b) for a in (11025, 22050, 44100) for b in (11025, 22050, 44100)]
ANY_PAIRS = [(44100, 48000), (48000, 16000), (96000, 44100), (8000, 16000)]

# (the Python arguments, the reference's quality, n_tap, rolloff, beta)
FILTERS = {
    "default": ({}, "high", 256, 1.0, 6.0),
    "medium": ({"quality": "medium"}, "medium", 256, 1.0, 6.0),
    "very_high": ({"quality": "very_high"}, "very_high", 256, 1.0, 6.0),
    "classic": ({"n_tap": 256}, "classic", 256, 1.0, 6.0),
    "classic knobs": ({"n_tap": 31, "rolloff": 0.8, "beta": 9.0}, "classic", 31, 0.8, 9.0),
}
CLASSIC_ONLY = ("classic", "classic knobs")


def cases():
    for in_rate, out_rate in CLASSIC_PAIRS + ANY_PAIRS:
        for name in FILTERS:
            if name in CLASSIC_ONLY and (in_rate, out_rate) in ANY_PAIRS:
                continue
            yield pytest.param(in_rate, out_rate, name, id=f"{in_rate}-{out_rate}-{name}")


def through_stream(x, in_rate, out_rate, arguments, channels_first):
    channels = x.shape[0 if channels_first else 1]
    stream = tavori.ResampleStream(in_rate, out_rate, channels, x.dtype, channels_first=channels_first, **arguments)
    axis = 1 if channels_first else 0
    cuts = np.array_split(np.arange(x.shape[axis]), 3)
    pieces = [stream.resample_chunk(np.take(x, part, axis=axis)) for part in cuts[:-1]]
    pieces.append(stream.resample_chunk(np.take(x, cuts[-1], axis=axis), last=True))
    return np.concatenate(pieces, axis=axis)


@pytest.mark.parametrize("in_rate, out_rate, name", cases())
def test_every_dtype_layout_and_channel_count_is_the_librarys_output(reference, in_rate, out_rate, name):
    arguments, quality, n_tap, rolloff, beta = FILTERS[name]
    for channels in (1, 2, 6):
        # Loud enough to clip in int16; an odd length, so that no block is whole.
        samples = loud_and_quiet(1999, channels, seed=channels + in_rate % 97)
        as_float = (samples / 32768).astype(np.float32)
        as_int32 = full_scale_int32(1999, channels, seed=channels + in_rate % 97)
        # Values single precision cannot hold: narrowed by the library but for very_high.
        as_double = samples / 32768 + np.random.default_rng(channels).uniform(-1e-9, 1e-9, samples.shape)
        inputs = [(x, reference(x, in_rate, out_rate, quality, n_tap, rolloff, beta))
                  for x in (samples, as_int32, as_float, as_double)]
        for x, expected in inputs:
            assert expected is not None, f"the library refused {name} for {x.dtype}"
            result = tavori.resample(x, in_rate, out_rate, **arguments)
            assert result.dtype == x.dtype
            np.testing.assert_array_equal(result, expected)
            first = tavori.resample(np.ascontiguousarray(x.T), in_rate, out_rate, channels_first=True, **arguments)
            assert first.dtype == x.dtype and first.flags.c_contiguous
            np.testing.assert_array_equal(first, expected.T)
            np.testing.assert_array_equal(through_stream(x, in_rate, out_rate, arguments, False), expected)
            np.testing.assert_array_equal(through_stream(x.T, in_rate, out_rate, arguments, True), expected.T)
            if channels == 1:
                np.testing.assert_array_equal(tavori.resample(x[:, 0], in_rate, out_rate, **arguments),
                                              expected[:, 0])
