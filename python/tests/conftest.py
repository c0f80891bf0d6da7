import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture(scope="session")
def run_tavori():
    """Runs the command line (TAVORI_EXECUTABLE, which ctest sets to build/tavori)."""
    program = os.environ.get("TAVORI_EXECUTABLE")
    if not program or not Path(program).is_file():
        pytest.skip("TAVORI_EXECUTABLE does not name the tavori program")

    def run(*arguments, **options):
        return subprocess.run([program, *map(str, arguments)], capture_output=True, **options)

    return run


@pytest.fixture(scope="session")
def reference():
    """The C++ library's one-shot (TAVORI_REFERENCE, which ctest sets): reference(x, in_rate,
    out_rate, quality, n_tap, rolloff, beta) for interleaved int16, int32, float32 or float64 frames, or None
    where the library refuses the setting."""
    program = os.environ.get("TAVORI_REFERENCE")
    if not program or not Path(program).is_file():
        pytest.skip("TAVORI_REFERENCE does not name the reference program")

    def run(x, in_rate, out_rate, quality="high", n_tap=256, rolloff=1.0, beta=6.0):
        channels = 1 if x.ndim == 1 else x.shape[1]
        kind = x.dtype.name
        assert kind in ("int16", "int32", "float32", "float64")
        result = subprocess.run([program, *map(str, (in_rate, out_rate, channels, quality, n_tap, rolloff, beta)), kind],
                                input=np.ascontiguousarray(x).tobytes(), capture_output=True, check=False)
        if result.returncode == 2:
            return None
        assert result.returncode == 0, result.stderr
        return np.frombuffer(result.stdout, dtype=x.dtype).reshape(-1, channels)

    return run
