"""WAV files for the tests, built and read byte by byte with struct, and the signals in them."""
import struct

import numpy as np

# The nine conversions: (input rate, output rate, the command line's Freq. argument).
RATE_PAIRS = [
    (in_rate, out_rate, str(out_rate // 1000))
    for in_rate in (11025, 22050, 44100)
    for out_rate in (11025, 22050, 44100)
]
PAIR_IDS = [f"{a}-{b}" for a, b, _ in RATE_PAIRS]

# A data size that streaming writers leave when they cannot know the length (ffmpeg).
UNKNOWN_SIZE = 0xFFFFFFFF


def wav_header(channels, rate, frames, *, format_tag=1, bits=16, data_size=None):
    """The canonical 44-byte header; data_size defaults to what `frames` frames take."""
    block_align = channels * bits // 8
    if data_size is None:
        data_size = frames * block_align
    riff_size = min(data_size + 36, 0xFFFFFFFF)
    return (b"RIFF" + struct.pack("<I", riff_size) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, format_tag, channels, rate, rate * block_align,
                                    block_align, bits)
            + b"data" + struct.pack("<I", data_size))


def wav_bytes(samples, rate, **header_fields):
    """A whole file of int16 samples, shaped [frames, channels]."""
    samples = np.asarray(samples, dtype="<i2")
    frames, channels = samples.shape
    return wav_header(channels, rate, frames, **header_fields) + samples.tobytes()


def write_wav(path, samples, rate, **header_fields):
    path.write_bytes(wav_bytes(samples, rate, **header_fields))
    return path


def read_wav(path):
    """(rate, samples [frames, channels]) of a 16-bit PCM file, walking its chunks; the data
    chunk's length must match the bytes that follow it."""
    data = path.read_bytes()
    assert data[0:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
    position, channels, rate = 12, None, None
    while position < len(data):
        chunk_id, size = struct.unpack_from("<4sI", data, position)
        body = position + 8
        if chunk_id == b"fmt ":
            format_tag, channels, rate, byte_rate, block_align, bits = struct.unpack_from("<HHIIHH", data, body)
            assert (format_tag, bits, block_align, byte_rate) == (1, 16, 2 * channels, 2 * channels * rate)
        elif chunk_id == b"data":
            assert body + size == len(data)
            samples = np.frombuffer(data, dtype="<i2", offset=body).reshape(-1, channels)
            return rate, samples.astype(np.int16)
        position = body + size + (size & 1)
    raise AssertionError(f"{path} has no data chunk")


def noise(frames, channels, seed, level=1.0):
    """Uniform int16 noise at `level` of full scale: at 1.0 the filter's overshoot clips."""
    generator = np.random.default_rng(seed)
    top = int(32767 * level)
    return generator.integers(-top, top + 1, size=(frames, channels), dtype=np.int16)


def loud_and_quiet(frames, channels, seed):
    """Full-scale noise in the first half, quiet noise in the second: clipped and unclipped
    samples in one signal."""
    half = frames // 2
    return np.concatenate([noise(half, channels, seed), noise(frames - half, channels, seed + 1, level=0.05)])


def full_scale_int32(frames, channels, seed):
    """loud_and_quiet over the whole 32-bit range, with low bits that single precision cannot
    hold: the rounding on the way in and the saturation on the way out both show."""
    high = loud_and_quiet(frames, channels, seed).astype(np.int32) * 65536
    return high + np.random.default_rng(seed).integers(0, 1 << 16, size=high.shape, dtype=np.int32)
