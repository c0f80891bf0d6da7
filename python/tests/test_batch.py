"""python -m tavori.batch: a tree of files converted on a local Dask cluster, byte for byte as
the command line converts each, a broken file failing alone, reruns that skip what is whole,
the refusals and failures that come before any conversion, a scheduler that is not there,
and an interrupted batch that says so in one line and leaves no half file."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from wav_files import loud_and_quiet, noise, wav_bytes, write_wav

pytest.importorskip("distributed")

RATE = 22050


def run_batch(src, dst, *options, timeout=300, **run_options):
    return subprocess.run([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE), *options],
                          capture_output=True, text=True, timeout=timeout, **run_options)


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


# Ctrl-C reaches every process of the batch, as a terminal sends it; SIGTERM the batch alone.
@pytest.mark.parametrize("send", [
    pytest.param(lambda batch: os.killpg(batch.pid, signal.SIGINT), id="SIGINT to the group"),
    pytest.param(lambda batch: batch.send_signal(signal.SIGTERM), id="SIGTERM"),
])
def test_an_interrupted_batch_says_so_in_one_line_and_leaves_no_half_file(tmp_path, run_tavori, send):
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
    send(batch)
    out, err = batch.communicate(timeout=120)
    assert batch.returncode < 0, out + err
    assert out == b""
    said = re.fullmatch(rb"python -m tavori.batch: interrupted; (\d+) of 12 files converted\n", err)
    assert said, err.decode()
    assert int(said.group(1)) < 12
    # Every output under its name is whole: the command line's own conversion of its input.
    # Tasks that workers had begun may still finish while they stop, on a slow machine all
    # of them; what each leaves is whole or nothing.
    reference = tmp_path / "reference.wav"
    outputs = sorted(dst.rglob("*"))
    for output in outputs:
        assert output.name.startswith("long"), output.name
        assert run_tavori(src / output.name, reference, RATE // 1000).returncode == 0
        assert output.read_bytes() == reference.read_bytes(), output.name


def one_line(text):
    assert len(text.splitlines()) == 1 and "Traceback" not in text, text
    return text


def content_of(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def nested_tree(tmp_path):
    """music/song.wav and music/music/song.wav: converted with DST above SRC, the second's
    output would be the first."""
    src = tmp_path / "music"
    (src / "music").mkdir(parents=True)
    write_wav(src / "song.wav", noise(3000, 1, 1, level=0.3), 44100)
    write_wav(src / "music" / "song.wav", noise(3000, 1, 2, level=0.3), 44100)
    return src


# (how DST stands to SRC, DST given the tree): each refused before anything is converted.
NESTINGS = {
    "DST is SRC": lambda src: src,
    "DST is SRC by another spelling": lambda src: Path(f"{src}/./music/.."),
    "DST inside SRC": lambda src: src / "converted",
    "DST inside SRC, not yet there": lambda src: src / "new" / "deeper",
    "DST above SRC": lambda src: src.parent,
    "DST a link to SRC": lambda src: (src.parent / "link").symlink_to(src) or src.parent / "link",
    "DST inside a link to SRC": lambda src: (src.parent / "link").symlink_to(src) or src.parent / "link" / "out",
}


@pytest.mark.parametrize("dst_of", NESTINGS.values(), ids=NESTINGS.keys())
def test_dst_that_is_src_inside_it_or_above_it_is_refused(tmp_path, dst_of):
    src = nested_tree(tmp_path)
    before = content_of(tmp_path)
    dst = dst_of(src)
    result = run_batch(src, dst, "--workers", "1", timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "DST" in one_line(result.stderr) and result.stdout == ""
    assert content_of(tmp_path) == before


def test_an_output_that_is_an_input_is_never_written(tmp_path):
    # The outputs of b.wav and sub/c.wav are, by a link, the inputs a.wav and sub/c.wav.
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    dst.mkdir()
    for name, seed in (("a.wav", 1), ("b.wav", 2), ("sub/c.wav", 3)):
        write_wav(src / name, noise(2000, 1, seed, level=0.3), 44100)
    (dst / "b.wav").symlink_to(src / "a.wav")
    (dst / "sub").symlink_to(src / "sub")
    os.link(src / "a.wav", dst / "a.wav")
    before = content_of(src)
    result = run_batch(src, dst, "--workers", "1", timeout=60)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("converted 0, skipped 0, failed 3")
    failed = sorted(line for line in result.stdout.splitlines() if line.startswith("failed:"))
    assert [line.split(":")[1].strip() for line in failed] == ["a.wav", "b.wav", "sub/c.wav"]
    assert all("is the input" in line for line in failed), failed
    assert content_of(src) == before


def test_only_regular_files_are_inputs_and_outputs(tmp_path):
    # A FIFO as an input, a FIFO where an output goes (newer than its input), a socket and a
    # dangling link: each fails with its reason, and nothing opens any of them.
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    os.mkfifo(src / "pipe.wav")
    write_wav(src / "a.wav", noise(2000, 1, 1, level=0.3), 44100)
    os.mkfifo(dst / "a.wav")
    os.utime(dst / "a.wav", (time.time() + 60, time.time() + 60))
    (src / "gone.wav").symlink_to(src / "nowhere.wav")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(src / "socket.wav"))
    try:
        result = run_batch(src, dst, "--workers", "1", timeout=30)
    finally:
        listening.close()
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("converted 0, skipped 0, failed 4")
    reasons = dict(line[len("failed: "):].split(": ", 1) for line in result.stdout.splitlines()[1:])
    assert reasons == {"a.wav": f"the output {dst / 'a.wav'} is a FIFO, not a regular file",
                       "gone.wav": "No such file or directory",
                       "pipe.wav": "a FIFO, not a regular file",
                       "socket.wav": "a socket, not a regular file"}


def other_user():
    """The uid of an unprivileged user that setpriv can switch to, or skip."""
    if os.geteuid() != 0:
        pytest.skip("running as another user needs root")
    nobody = 65534
    if subprocess.run(["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups", "true"]).returncode:
        pytest.skip("setpriv cannot switch users here")
    return nobody


def test_a_folder_that_cannot_be_searched_fails_the_batch():
    user = other_user()
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        src = Path(top) / "src"
        (src / "locked").mkdir(parents=True)
        write_wav(src / "locked" / "a.wav", noise(2000, 1, 1, level=0.3), 44100)
        os.chmod(src, 0o755)
        os.chmod(src / "locked", 0)
        os.chmod(top, 0o777)
        result = subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                                 sys.executable, "-m", "tavori.batch", str(src), str(Path(top) / "dst"),
                                 "--rate", str(RATE)],
                                capture_output=True, text=True, timeout=60, env={**os.environ, "HOME": top})
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("converted 0, skipped 0, failed 1")
    assert result.stdout.splitlines()[1] == "failed: locked: cannot search the folder: Permission denied"


@pytest.fixture(scope="module")
def scheduler_without_workers():
    from distributed import LocalCluster
    # No worker processes: the scheduler alone, in this process.
    with LocalCluster(n_workers=0, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      scheduler_kwargs={"dashboard": False}) as cluster:
        yield cluster.scheduler_address


@pytest.fixture
def silent_server():
    """A TCP port that takes connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    server.close()


@pytest.mark.parametrize("where, complaint", [
    ("nothing listening", "cannot reach the scheduler at tcp://127.0.0.1:1"),
    ("a silent server", "cannot reach the scheduler at"),
    ("no workers", "no worker joined the scheduler at"),
])
def test_a_scheduler_that_cannot_do_the_work_is_one_line_and_status_2(tmp_path, request, where, complaint):
    address = {"nothing listening": lambda: "tcp://127.0.0.1:1",
               "a silent server": lambda: request.getfixturevalue("silent_server"),
               "no workers": lambda: request.getfixturevalue("scheduler_without_workers")}[where]()
    src = tmp_path / "src"
    src.mkdir()
    write_wav(src / "a.wav", noise(2000, 1, 1, level=0.3), 44100)
    started = time.monotonic()
    result = run_batch(src, tmp_path / "dst", "--scheduler", address, "--timeout", "1", timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    assert complaint in one_line(result.stderr)
    assert time.monotonic() - started < 20
    assert not (tmp_path / "dst").exists()


def descendants(pid):
    """The processes below pid, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry)] = int(fields[1])
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def test_the_summary_names_truncated_clipped_and_odd_names_one_a_line(tmp_path, run_tavori):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    write_wav(src / "loud.wav", loud_and_quiet(6000, 2, seed=1), 22050)
    write_wav(src / "plain.wav", noise(3000, 1, 2, level=0.3), 44100)
    (src / "short.wav").write_bytes(wav_bytes(noise(5000, 2, 3, level=0.3), 44100, data_size=8000 * 4))
    raw_src = os.fsencode(src)
    for odd in (b"bad\xff.wav", b"line\nfeed.wav"):
        with open(raw_src + b"/" + odd, "wb") as f:
            f.write(b"not a WAV file")
    clips = run_tavori(src / "loud.wav", tmp_path / "cli.wav", RATE // 1000).stderr
    clipped = int(re.search(rb"tavori: (\d+) samples clipped", clips).group(1))

    # A strict UTF-8 standard output, and --workers far above the five files to convert.
    batch = subprocess.Popen([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE),
                              "--workers", "40"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"})
    most = 0
    while batch.poll() is None:
        most = max(most, len(descendants(batch.pid)))
        time.sleep(0.02)
    out, err = batch.communicate(timeout=120)
    assert most <= 5 + 1, most  # one worker a file, and multiprocessing's resource tracker
    assert batch.returncode == 1, err
    lines = out.decode("utf-8").splitlines()
    assert lines[0].startswith("converted 3 (1 truncated, 1 with clipped samples), skipped 0, failed 2 (")
    assert lines[1].startswith("failed: bad\\xff.wav: Illegal .WAV file")
    assert lines[2].startswith("failed: line\\nfeed.wav: Illegal .WAV file")
    assert lines[3:] == ["truncated: short.wav: holds 5000 of the 8000 frames its header announces",
                         f"clipped: loud.wav: {clipped} samples clipped"]

    # The truncated input is converted and named again; the others are skipped.
    again = run_batch(src, dst, "--workers", "2")
    assert again.stdout.splitlines()[0].startswith("converted 1 (1 truncated), skipped 2, failed 2 (")
    assert "truncated: short.wav: holds 5000 of the 8000 frames its header announces" in again.stdout
