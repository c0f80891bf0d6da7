"""tavori-batch (python -m tavori.batch): a tree of files converted in the process or on a local
Dask cluster, byte for byte as the option mode converts each, a broken file failing alone,
outputs that would collide failing both, reruns that skip only what was made with the same
settings and is whole, the refusals and failures that come before any conversion, a scheduler
that is not there, a killed worker, and an interrupted batch that says so in one line and
leaves no half file."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import shutil

import pytest

from wav_files import loud_and_quiet, noise, wav_bytes, write_wav

RATE = 22050


def option_mode_reason(run_tavori, path):
    """What the option mode says of a file it refuses, after "tavori: FILE: "."""
    result = run_tavori("-r", RATE, path, Path(tempfile.gettempdir()) / "never-written.wav")
    assert result.returncode == 1
    return os.fsdecode(result.stderr).rstrip("\n").split(": ", 2)[2]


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


def expect_option_mode_outputs(run_tavori, src, dst, tmp_path, relatives=GOOD, options=("-r", str(RATE)),
                               to=None):
    for relative in relatives:
        out_relative = relative if to is None else os.path.splitext(relative)[0] + "." + to
        reference = tmp_path / ("reference" + os.path.splitext(out_relative)[1])
        assert run_tavori(*options, src / relative, reference).returncode == 0
        assert (dst / out_relative).read_bytes() == reference.read_bytes(), relative


def output_names(dst):
    return sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file())


@pytest.mark.parametrize("where", [[], ["--dask"]], ids=["in the process", "on a local Dask cluster"])
def test_a_tree_converts_as_the_option_mode_and_a_broken_file_fails_alone(tree, tmp_path, run_tavori, where):
    if where:
        pytest.importorskip("distributed")
    dst = tmp_path / "dst"
    result = run_batch(tree, dst, "--workers", "2", *where)
    assert result.returncode == 1, result.stderr
    assert "converted 4, skipped 0, failed 1" in result.stdout
    failed = [line for line in result.stdout.splitlines() if line.startswith("failed:")]
    assert failed == [f"failed: music/broken.wav: {option_mode_reason(run_tavori, tree / 'music' / 'broken.wav')}"]
    expect_option_mode_outputs(run_tavori, tree, dst, tmp_path)
    assert output_names(dst) == sorted(GOOD + [".tavori-batch.jsonl"])

    # A rerun converts only what is missing or broken: the whole outputs keep their times.
    times = {relative: os.stat(dst / relative).st_mtime_ns for relative in GOOD}
    truncated = dst / "music" / "d.wav"
    truncated.write_bytes(truncated.read_bytes()[:5000])
    # Newer than its input, but not whole: converted again.
    os.utime(truncated, ns=(time.time_ns(), time.time_ns()))
    again = run_batch(tree, dst, "--workers", "2", *where)
    assert again.returncode == 1, again.stderr
    assert "converted 1, skipped 3, failed 1" in again.stdout
    for relative in GOOD:
        if relative != "music/d.wav":
            assert os.stat(dst / relative).st_mtime_ns == times[relative], relative
    expect_option_mode_outputs(run_tavori, tree, dst, tmp_path)


@pytest.mark.parametrize("arguments, complaint", [
    (["--rate", "22"], "22 Hz? did you mean 22050 or 22k?"),
    (["--rate", "fast"], "--rate: fast: a rate in Hz"),
    (["--n-tap", "300"], "--n-tap 300"),
    (["--n-tap", "64", "--quality", "high"], "cannot be given with --quality high"),
    (["--bits", "20"], "--bits"),
    (["--to", "wma"], "--to"),
    (["--jobs", "0"], "--jobs 0"),
    (["--dask", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with argument"),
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
@pytest.mark.parametrize("where", [[], ["--dask"]], ids=["in the process", "on a local Dask cluster"])
def test_an_interrupted_batch_says_so_in_one_line_and_leaves_no_half_file(tmp_path, run_tavori, send, where):
    if where:
        pytest.importorskip("distributed")
    src = tmp_path / "src"
    src.mkdir()
    # Long enough that the batch is still converting when it is interrupted.
    for i in range(12):
        write_wav(src / f"long{i}.wav", noise(44100 * 40, 2, 10 + i, level=0.3), 44100)
    dst = tmp_path / "dst"
    batch = subprocess.Popen([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE),
                              "--workers", "2", *where], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
    # Every output under its name is whole: the option mode's own conversion of its input.
    # Tasks that workers had begun may still finish while they stop, on a slow machine all
    # of them; what each leaves is whole or nothing.
    outputs = sorted(dst.rglob("long*"))
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, [output.name for output in outputs])
    # Beside them only the record, which holds what the batch took before it stopped.
    assert {p.name for p in dst.iterdir()} - {p.name for p in outputs} <= {".tavori-batch.jsonl"}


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
    LocalCluster = pytest.importorskip("distributed").LocalCluster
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
    pytest.importorskip("distributed")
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
    write_wav(src / "loud.wav", loud_and_quiet(6000, 2, seed=1), 44100)
    write_wav(src / "plain.wav", noise(3000, 1, 2, level=0.3), 44100)
    (src / "short.wav").write_bytes(wav_bytes(noise(5000, 2, 3, level=0.3), 44100, data_size=8000 * 4))
    raw_src = os.fsencode(src)
    for odd in (b"bad\xff.wav", b"line\nfeed.wav"):
        with open(raw_src + b"/" + odd, "wb") as f:
            f.write(b"not a WAV file")
    clips = run_tavori("-r", RATE, src / "loud.wav", tmp_path / "cli.wav").stderr
    clipped = int(re.search(rb"tavori: (\d+) samples clipped", clips).group(1))

    # A strict UTF-8 standard output, and a Dask cluster of --workers far above the five files
    # to convert.
    pytest.importorskip("distributed")
    batch = subprocess.Popen([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE),
                              "--workers", "40", "--dask"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
    (tmp_path / "not-sound.wav").write_bytes(b"not a WAV file")
    reason = option_mode_reason(run_tavori, tmp_path / "not-sound.wav")
    assert lines[1] == f"failed: bad\\xff.wav: {reason}"
    assert lines[2] == f"failed: line\\nfeed.wav: {reason}"
    assert lines[3:] == ["truncated: short.wav: holds 5000 of the 8000 frames its header announces",
                         f"clipped: loud.wav: {clipped} samples clipped"]

    # The truncated input is converted and named again; the others are skipped.
    again = run_batch(src, dst, "--workers", "2")
    assert again.stdout.splitlines()[0].startswith("converted 1 (1 truncated), skipped 2, failed 2 (")
    assert "truncated: short.wav: holds 5000 of the 8000 frames its header announces" in again.stdout


def reads(run_tavori, path):
    return run_tavori("-i", path).returncode == 0


@pytest.fixture
def mixed_tree(tmp_path, run_tavori):
    """SRC of the formats people hold: WAV of 16 and 24 bits at 48000 Hz, FLAC and MP3 (where
    this build reads them), a broken file, a name in upper case, a.wav beside a.flac, which
    --to flac would make one output, and Take.wav beside take.wav, one output on a folder
    that ignores case. (good inputs, the colliding ones)"""
    src = tmp_path / "mixed"
    (src / "speech").mkdir(parents=True)
    (src / "music").mkdir()
    write_wav(src / "speech" / "plain.wav", noise(20000, 1, 1, level=0.3), 16000)
    made = [("music/master.wav", ["-r", "48000", "-c", "2", "-b", "24"]),
            ("music/LOUD.WAV", ["-r", "44100", "-c", "2", "-b", "16"]),
            ("music/a.wav", ["-r", "44100", "-c", "1", "-b", "16"]),
            ("music/a.flac", ["-r", "44100", "-c", "1", "-b", "16"]),
            ("speech/reading.FLAC", ["-r", "48000", "-c", "1", "-b", "24"])]
    for relative, encoding in made:
        subprocess.run(["sox", "-R", "-n", *encoding, str(src / relative), "synth", "0.5", "sine", "440", "sine",
                        "2500", "vol", "0.5"], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.5:r=48000",
                    str(src / "speech" / "voice.mp3")], check=True)
    (src / "music" / "broken.flac").write_bytes(b"fLaC but nothing after it")
    write_wav(src / "music" / "Take.wav", noise(2000, 1, 2, level=0.3), 44100)
    write_wav(src / "music" / "take.wav", noise(2000, 1, 3, level=0.3), 44100)
    (src / "notes.txt").write_text("not sound")
    good = ["speech/plain.wav", "music/master.wav", "music/LOUD.WAV", "speech/reading.FLAC", "speech/voice.mp3"]
    good = [relative for relative in good if reads(run_tavori, src / relative)]
    return src, good, ["music/Take.wav", "music/a.flac", "music/a.wav", "music/take.wav"]


def summary(result):
    return result.stdout.splitlines()[0].rsplit(" (", 1)[0]


def failed_names(result):
    return sorted(line.split(": ")[1] for line in result.stdout.splitlines() if line.startswith("failed: "))


@pytest.mark.skipif(not all(map(shutil.which, ("sox", "ffmpeg"))), reason="needs sox and ffmpeg")
@pytest.mark.parametrize("where", [[], ["--dask"]], ids=["in the process", "on a local Dask cluster"])
def test_every_format_to_flac_and_reruns_that_skip_only_what_the_same_settings_made(mixed_tree, tmp_path,
                                                                                    run_tavori, where):
    if where:
        pytest.importorskip("distributed")
    src, good, colliding = mixed_tree
    dst = tmp_path / "out"
    options = ["--rate", "32000", "--to", "flac", "--jobs", "2", *where]
    result = run_batch(src, dst, *options)
    assert result.returncode == 1, result.stdout + result.stderr
    # a.wav and a.flac, and every input this build does not read, fail; nothing else does.
    unread = sorted(set(str(p.relative_to(src)) for p in src.rglob("*") if p.suffix.lower() in (".wav", ".flac", ".mp3"))
                    - set(good) - set(colliding))
    assert failed_names(result) == sorted(colliding + unread)
    assert summary(result) == f"converted {len(good)}, skipped 0, failed {len(colliding) + len(unread)}"
    assert not any((dst / "music" / name).exists() for name in ("a.flac", "Take.flac", "take.flac"))
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, good, ("-r", "32000"), to="flac")

    times = {relative: os.stat(dst / relative).st_mtime_ns for relative in output_names(dst)}
    again = run_batch(src, dst, *options)
    assert summary(again) == f"converted 0, skipped {len(good)}, failed {len(colliding) + len(unread)}"
    assert {relative: os.stat(dst / relative).st_mtime_ns for relative in times if relative[0] != "."} == \
        {relative: time for relative, time in times.items() if relative[0] != "."}

    # Other settings: every output is made again, as the option mode makes it with them.
    medium = run_batch(src, dst, *options, "--quality", "medium", "--bits", "24")
    assert summary(medium) == f"converted {len(good)}, skipped 0, failed {len(colliding) + len(unread)}"
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, good, ("-r", "32000", "-q", "medium", "-b", "24"),
                               to="flac")
    # ... and back: the record says how each was made, not the header's sizes.
    back = run_batch(src, dst, *options)
    assert summary(back).startswith(f"converted {len(good)}, skipped 0")
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, good, ("-r", "32000"), to="flac")


def test_an_output_replaced_or_unrecorded_is_made_again(tmp_path, run_tavori):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for name, seed in (("a.wav", 1), ("b.wav", 2), ("c.wav", 3)):
        write_wav(src / name, noise(20000, 2, seed, level=0.3), 44100)
    assert summary(run_batch(src, dst)) == "converted 3, skipped 0, failed 0"
    # a.wav replaced by another conversion at the same rate, newer than its input; b.wav's line
    # in the record cut short, as a crash leaves it; c.wav untouched.
    import tavori
    tavori.convert(src / "a.wav", dst / "a.wav", RATE, quality="medium")
    record = dst / ".tavori-batch.jsonl"
    lines = record.read_text().splitlines()
    record.write_text("\n".join(line if '"b.wav"' not in line else line[:40] for line in lines) + "\n")
    again = run_batch(src, dst)
    assert summary(again) == "converted 2, skipped 1, failed 0"
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, ["a.wav", "b.wav", "c.wav"])
    # A changed input is converted again even when its output is newer.
    write_wav(src / "c.wav", noise(10000, 2, 9, level=0.3), 44100)
    os.utime(dst / "c.wav", ns=(time.time_ns() + 10**9, time.time_ns() + 10**9))
    assert summary(run_batch(src, dst)) == "converted 1, skipped 2, failed 0"
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, ["c.wav"])


def test_dry_run_force_and_exclude(tree, tmp_path, run_tavori):
    dst = tmp_path / "dst"
    dry = run_batch(tree, dst, "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert not dst.exists()
    lines = dry.stdout.splitlines()
    assert lines[-1] == "would convert 5, skip 0, fail 0"
    assert "convert: music/C.WAV -> music/C.WAV: no output yet" in lines

    assert summary(run_batch(tree, dst, "--exclude", "*.WAV", "--exclude", "speech/day1/*")) == \
        "converted 2, skipped 0, failed 1"
    assert output_names(dst) == sorted(["music/d.wav", "speech/b.wav", ".tavori-batch.jsonl"])
    assert summary(run_batch(tree, dst)) == "converted 2, skipped 2, failed 1"

    dry = run_batch(tree, dst, "--quality", "medium", "--dry-run")
    assert "convert: music/d.wav -> music/d.wav: made with other settings" in dry.stdout.splitlines()
    before = content_of(dst)
    forced = run_batch(tree, dst, "--force", "--exclude", "broken.wav")
    assert summary(forced) == "converted 4, skipped 0, failed 0"
    assert content_of(dst).keys() == before.keys()
    expect_option_mode_outputs(run_tavori, tree, dst, tmp_path)


def test_a_killed_dask_worker_leaves_no_half_output_and_a_rerun_completes(tmp_path, run_tavori):
    pytest.importorskip("distributed")
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    names = [f"long{i}.wav" for i in range(10)]
    for i, name in enumerate(names):
        write_wav(src / name, noise(44100 * 30, 2, 30 + i, level=0.3), 44100)
    batch = subprocess.Popen([sys.executable, "-m", "tavori.batch", str(src), str(dst), "--rate", str(RATE),
                              "--dask", "--jobs", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not any(dst.rglob("*.wav")) and time.monotonic() < deadline and batch.poll() is None:
        time.sleep(0.02)
    # A worker process, which its nanny in the batch started by multiprocessing's spawn.
    killed = False
    for pid in sorted(descendants(batch.pid)):
        try:
            if b"spawn_main" in open(f"/proc/{pid}/cmdline", "rb").read():
                os.kill(pid, signal.SIGKILL)
                killed = True
                break
        except OSError:
            continue
    assert killed, "no worker process to kill"
    out, err = batch.communicate(timeout=300)
    first = out.splitlines()[0]
    counts = re.match(r"converted (\d+), skipped 0, failed (\d+)", first)
    assert counts, out + err
    assert int(counts.group(1)) + int(counts.group(2)) == len(names), first
    made = sorted(p.name for p in dst.glob("long*"))
    assert sorted(p.name for p in dst.iterdir()) == sorted(made + [".tavori-batch.jsonl"])
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, made)
    # The rerun converts what failed (and, should a result have been lost with the worker
    # after it was taken, that file again: its output was written twice).
    rerun = run_batch(src, dst)
    assert rerun.returncode == 0, rerun.stdout + rerun.stderr
    assert int(summary(rerun).split()[1].rstrip(",")) >= len(names) - int(counts.group(1))
    expect_option_mode_outputs(run_tavori, src, dst, tmp_path, names)
    assert summary(run_batch(src, dst)) == f"converted 0, skipped {len(names)}, failed 0"


def test_the_console_script_is_the_batch():
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
    assert project["project"]["scripts"] == {"tavori-batch": "tavori.batch:main"}
    # What the script that pip writes runs, with its name as the program's.
    result = subprocess.run([sys.executable, "-c", "import sys; sys.argv[0] = '/x/bin/tavori-batch'; "
                             "from tavori.batch import main; sys.exit(main())", "--help"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.startswith("usage: tavori-batch ")
