"""Each example in the package's docstrings runs and prints what it shows."""
import doctest

import numpy as np
import pytest

import tavori

DOCUMENTED = {
    "tavori": tavori,
    "resample": tavori.resample,
    "ResampleStream": tavori.ResampleStream,
    "resample_chunk": tavori.ResampleStream.resample_chunk,
    "clipped": tavori.ResampleStream.clipped,
    "clips": tavori.ResampleStream.clips,
    "quality": tavori.ResampleStream.quality,
    "precision": tavori.ResampleStream.precision,
    "delay": tavori.ResampleStream.delay,
    "max_delay": tavori.ResampleStream.max_delay,
    "reset": tavori.ResampleStream.reset,
    "SettingError": tavori.SettingError,
    "InputValueError": tavori.InputValueError,
    "PartFrameError": tavori.PartFrameError,
    "CallAfterLastError": tavori.CallAfterLastError,
}


@pytest.mark.parametrize("name", DOCUMENTED)
def test_the_example_runs_as_shown(name):
    (test,) = doctest.DocTestFinder(recurse=False).find(DOCUMENTED[name], name, globs={"np": np, "tavori": tavori})
    assert test.examples, f"{name} has no example"
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
