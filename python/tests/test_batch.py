"""python -m tavori.batch: a tree of files converted on a local Dask cluster, byte for byte as
the command line converts each, a broken file failing alone, reruns that skip what is whole,
and no half file under an output's name after an interrupted batch."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from wav_files import noise, write_wav

pytest.importorskip("distributed")

RATE = 22050


def run_batch(src, dst, *options, **run_options):
    return subprocess.run([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE), *options],
                          capture_output=True, text=True, timeout=300, **run_options)


@pytest.fixture
def tree(tmp_path):
    """SRC with mono and stereo files in nested folders, an upper-case .WAV, a file that is
    not a WAV file and one that is not named .wav."""
    src = tmp_path / "src"
    (src / "speech" / "day1").mkdir(parents=True)
    (src / "music").mkdir()
    write_wav(src / "speech" / "day1" / "a.wav", noise(30000, 1, 1, level=0.3), 44100)
    write_wav(src / "speech" / "b.wav", noise(20000, 1, 2, level=0.3), 11025)
    write_wav(src / "music" / "C.WAV", noise(25000, 2, 3, level=0.3), 22050)
    write_wav(src / "music" / "d.wav", noise(40000, 2, 4, level=0.3), 44100)
    (src / "music" / "broken.wav").write_bytes(b"not a RIFF file at all")
    (src / "notes.txt").write_text("not sound")
    return src


GOOD = ["speech/day1/a.wav", "speech/b.wav", "music/C.WAV", "music/d.wav"]


def expect_command_line_outputs(run_tavori, src, dst, tmp_path):
    for relative in GOOD:
        reference = tmp_path / "reference.wav"
        assert run_tavori(src / relative, reference, RATE // 1000).returncode == 0
        assert (dst / relative).read_bytes() == reference.read_bytes(), relative


def output_names(dst):
    return sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file())


def test_a_tree_converts_as_the_command_line_and_a_broken_file_fails_alone(tree, tmp_path, run_tavori):
    dst = tmp_path / "dst"
    result = run_batch(tree, dst, "--workers", "2")
    assert result.returncode == 1, result.stderr
    assert "converted 4, skipped 0, failed 1" in result.stdout
    failed = [line for line in result.stdout.splitlines() if line.startswith("failed:")]
    assert len(failed) == 1
    assert "music/broken.wav" in failed[0] and "Illegal .WAV file" in failed[0]
    expect_command_line_outputs(run_tavori, tree, dst, tmp_path)
    assert output_names(dst) == sorted(GOOD)

    # A rerun converts only what is missing or broken: the whole outputs keep their times.
    times = {relative: os.stat(dst / relative).st_mtime_ns for relative in GOOD}
    truncated = dst / "music" / "d.wav"
    truncated.write_bytes(truncated.read_bytes()[:5000])
    # Newer than its input, but not whole: converted again.
    os.utime(truncated, ns=(time.time_ns(), time.time_ns()))
    again = run_batch(tree, dst, "--workers", "2")
    assert again.returncode == 1, again.stderr
    assert "converted 1, skipped 3, failed 1" in again.stdout
    for relative in GOOD:
        if relative != "music/d.wav":
            assert os.stat(dst / relative).st_mtime_ns == times[relative], relative
    expect_command_line_outputs(run_tavori, tree, dst, tmp_path)


def test_an_output_folder_inside_the_sources_is_not_searched(tree):
    dst = tree / "converted"
    first = run_batch(tree, dst, "--workers", "1")
    assert "converted 4," in first.stdout, first.stderr
    second = run_batch(tree, dst, "--workers", "1")
    assert "converted 0, skipped 4, failed 1" in second.stdout, second.stderr
    assert not (dst / "converted").exists()


@pytest.mark.parametrize("arguments, complaint", [
    (["--rate", "48000"], "--rate 48000"),
    (["--n-tap", "300"], "--n-tap 300"),
])
def test_bad_arguments_exit_with_status_2(tree, tmp_path, arguments, complaint):
    result = subprocess.run([sys.executable, "-m", "tavori.batch", str(tree), str(tmp_path / "dst"),
                             "--rate", str(RATE), *arguments], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert complaint in result.stderr
    assert not (tmp_path / "dst").exists()


def test_a_missing_source_folder_exits_with_status_2(tmp_path):
    result = run_batch(tmp_path / "nowhere", tmp_path / "dst")
    assert result.returncode == 2
    assert "nowhere" in result.stderr


def test_an_interrupted_batch_leaves_no_half_file(tmp_path, run_tavori):
    src = tmp_path / "src"
    src.mkdir()
    # Long enough that the batch is still converting when it is interrupted.
    for i in range(12):
        write_wav(src / f"long{i}.wav", noise(44100 * 40, 2, 10 + i, level=0.3), 44100)
    dst = tmp_path / "dst"
    batch = subprocess.Popen([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE),
                              "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    deadline = time.monotonic() + 120
    while not any(dst.rglob("*.wav")) and time.monotonic() < deadline and batch.poll() is None:
        time.sleep(0.05)
    assert batch.poll() is None, "the batch ended before it could be interrupted"
    os.killpg(batch.pid, signal.SIGINT)
    batch.communicate(timeout=120)
    assert batch.returncode != 0
    # Every output under its name is whole: the command line's own conversion of its input.
    reference = tmp_path / "reference.wav"
    outputs = sorted(dst.rglob("*"))
    assert len(outputs) < 12
    for output in outputs:
        assert output.name.startswith("long"), output.name
        assert run_tavori(src / output.name, reference, RATE // 1000).returncode == 0
        assert output.read_bytes() == reference.read_bytes(), output.name
