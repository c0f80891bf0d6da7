"""Calls as users write them, which the type stub must take (checked by mypy, not run)."""
import numpy as np
import numpy.typing as npt

import tavori

speech: npt.NDArray[np.float32] = np.zeros((48000, 2), dtype=np.float32)
at_16k: npt.NDArray[np.float32] = tavori.resample(speech, 48000, 16000)
music = np.zeros((2, 44100), dtype=np.int16)
at_48k: npt.NDArray[np.int16] = tavori.resample(music, 44100, 48000.0, channels_first=True, threads=1)
classic = tavori.resample(np.zeros(1000), np.int64(44100), 22050, n_tap=256, rolloff=0.9, beta=8.0)
best = tavori.resample(speech, 44100, 96000, quality="very_high")

stream = tavori.ResampleStream(44100, 16000, 2, "float32", quality="high")
piece: npt.NDArray[np.float32] = stream.resample_chunk(speech[:1024])
rest = stream.resample_chunk(speech[1024:], last=True)
saturated: int = stream.clipped + stream.clips
precision: str = stream.precision
held: float = stream.max_delay - stream.delay
stream.reset()

deep = np.zeros((96000, 2), dtype=np.int32)
try:
    at_44k: npt.NDArray[np.int32] = tavori.resample(deep, 96000, 44100, quality="medium")
except tavori.SettingError as refused:
    setting = refused.setting
except tavori.InputValueError as bad_value:
    place = bad_value.index
try:
    tavori.ResampleStream(48000, 16000, 2, np.int32).resample_chunk(deep)
except tavori.CallAfterLastError as ended:
    returned = ended.frames_returned

result = tavori.convert("in.wav", "out.wav", 22050, n_tap=64)
frames: int = result["frames"]
try:
    tavori.convert("x.wav", "y.wav", 44100)
except tavori.Error as error:
    where = error.path
