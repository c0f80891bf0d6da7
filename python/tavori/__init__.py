"""tavori: sample-rate conversion for numpy arrays at any rate pair, and WAV files converted as
the tavori command line converts them.

resample() converts a whole array, ResampleStream converts one chunk at a time with the same
bits, and convert() converts a 16-bit PCM WAV file as the command line does.

>>> import numpy as np, tavori
>>> tavori.resample(np.zeros(48000, np.float32), 48000, 16000).shape
(16000,)
"""
from ._tavori import (CallAfterLastError, Error, InputValueError, PartFrameError, ResampleStream, SettingError,
                      __version__, convert, resample)

__all__ = ["CallAfterLastError", "Error", "InputValueError", "PartFrameError", "ResampleStream", "SettingError",
           "__version__", "convert", "resample"]
