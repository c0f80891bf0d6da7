"""tavori: WAV sample-rate conversion by a Kaiser-windowed sinc lowpass, for numpy arrays.

resample() converts a whole array, ResampleStream converts one chunk at a time with the same
bits, and convert() converts a 16-bit PCM WAV file as the tavori command line does.
"""
from ._tavori import Error, ResampleStream, __version__, convert, resample

__all__ = ["Error", "ResampleStream", "__version__", "convert", "resample"]
