# The types of tavori's compiled module, for type checkers.
import os
from typing import Literal, Optional, SupportsIndex, TypedDict, TypeVar, Union

import numpy as np
import numpy.typing as npt

__version__: str

# The dtypes taken, each returned as given.
_Sample = TypeVar("_Sample", np.int16, np.int32, np.float32, np.float64)
# A rate: an int, a numpy integer, or a float with a whole value.
_Rate = Union[int, float, np.integer, np.floating]
_Quality = Literal["classic", "medium", "high", "very_high"]
_DType = Union[str, type, np.dtype]
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Error(Exception):
    message: Optional[str]
    path: Optional[str]
    errno: Optional[int]

# The library's errors.
class SettingError(ValueError):
    setting: Optional[str]

class InputValueError(ValueError):
    index: Optional[int]
    value: Optional[float]

class PartFrameError(ValueError):
    values: Optional[int]
    channels: Optional[int]

class CallAfterLastError(RuntimeError):
    frames_returned: Optional[int]

class _Converted(TypedDict):
    frames: int
    clipped: int
    truncated: bool

def resample(
    x: npt.NDArray[_Sample],
    in_rate: _Rate,
    out_rate: _Rate,
    *,
    quality: Optional[_Quality] = ...,
    n_tap: Optional[SupportsIndex] = ...,
    rolloff: Optional[float] = ...,
    beta: Optional[float] = ...,
    channels_first: bool = ...,
    threads: Optional[SupportsIndex] = ...,
) -> npt.NDArray[_Sample]: ...

class ResampleStream:
    def __init__(
        self,
        in_rate: _Rate,
        out_rate: _Rate,
        channels: SupportsIndex,
        dtype: _DType = ...,
        *,
        quality: Optional[_Quality] = ...,
        n_tap: Optional[SupportsIndex] = ...,
        rolloff: Optional[float] = ...,
        beta: Optional[float] = ...,
        channels_first: bool = ...,
    ) -> None: ...
    def resample_chunk(self, x: npt.NDArray[_Sample], last: bool = ...) -> npt.NDArray[_Sample]: ...
    def reset(self) -> None: ...
    @property
    def delay(self) -> float: ...
    @property
    def max_delay(self) -> float: ...
    @property
    def clipped(self) -> int: ...
    @property
    def clips(self) -> int: ...
    @property
    def quality(self) -> _Quality: ...
    @property
    def precision(self) -> Literal["single", "double"]: ...

def convert(
    in_path: _Path,
    out_path: _Path,
    out_rate: _Rate,
    *,
    n_tap: SupportsIndex = ...,
    threads: Optional[SupportsIndex] = ...,
) -> _Converted: ...
