import os
import subprocess
from pathlib import Path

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
