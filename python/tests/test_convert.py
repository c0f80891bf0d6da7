"""tavori.convert: the command line's file byte for byte, nothing printed, the old file kept
whole when a conversion fails or is interrupted, and the failures as tavori.Error."""
import concurrent.futures
import errno
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

import tavori
from wav_files import PAIR_IDS, RATE_PAIRS, UNKNOWN_SIZE, loud_and_quiet, noise, read_wav, wav_bytes, wav_header, write_wav

PRECIOUS = b"the user's old file"


def clipped_notice(stderr):
    """The count in the command line's notice of clipped samples, 0 without one."""
    found = re.search(rb"tavori: (\d+) samples clipped", stderr)
    return int(found.group(1)) if found else 0


@pytest.mark.parametrize("n_tap", [256, 17])
@pytest.mark.parametrize("in_rate, out_rate, freq", RATE_PAIRS, ids=PAIR_IDS)
def test_the_file_is_the_command_lines(tmp_path, run_tavori, capfd, in_rate, out_rate, freq, n_tap):
    for channels in (1, 2):
        source = write_wav(tmp_path / f"in-{channels}.wav", loud_and_quiet(4001, channels, seed=channels), in_rate)
        by_command_line = tmp_path / f"cli-{channels}.wav"
        command_line = run_tavori(source, by_command_line, freq, n_tap)
        assert command_line.returncode == 0
        capfd.readouterr()

        converted = tmp_path / f"convert-{channels}.wav"
        result = tavori.convert(source, converted, out_rate, n_tap=n_tap, threads=3)

        assert capfd.readouterr() == ("", "")
        assert converted.read_bytes() == by_command_line.read_bytes()
        assert result == {"frames": len(read_wav(converted)[1]), "clipped": clipped_notice(command_line.stderr),
                          "truncated": False}


def process_state():
    """The standard signals this process catches and ignores, and its umask, as the kernel sees
    them. (The C library catches signals above 31 for its threads once the first one starts.)"""
    fields = dict(line.split(":", 1) for line in open("/proc/self/status").read().splitlines())
    standard_signals = (1 << 31) - 1
    return {"caught": int(fields["SigCgt"], 16) & standard_signals,
            "ignored": int(fields["SigIgn"], 16) & standard_signals,
            "umask": fields["Umask"].strip()}


def test_no_process_wide_state_is_touched(tmp_path):
    source = write_wav(tmp_path / "in.wav", noise(20_000, 2, seed=6), 44100)
    before = process_state()
    tavori.convert(source, tmp_path / "out.wav", 11025)
    with pytest.raises(tavori.Error):
        tavori.convert(tmp_path / "missing.wav", tmp_path / "out.wav", 11025)
    assert process_state() == before


def test_paths_may_be_str_bytes_or_path_like(tmp_path):
    source = write_wav(tmp_path / "in é.wav", noise(3000, 2, seed=1, level=0.3), 22050)
    expected = tmp_path / "expected.wav"
    tavori.convert(source, expected, 44100)
    for name, as_argument in (("str.wav", str), ("bytes.wav", os.fsencode), ("path.wav", lambda p: p)):
        out = tmp_path / name
        tavori.convert(as_argument(source), as_argument(out), 44100)
        assert out.read_bytes() == expected.read_bytes()


def test_a_truncated_file_converts_what_it_holds(tmp_path, run_tavori):
    samples = noise(5000, 2, seed=3, level=0.5)
    # The header announces 8000 frames; 5000 are there.
    source = tmp_path / "short.wav"
    source.write_bytes(wav_bytes(samples, 44100, data_size=8000 * 4))
    assert run_tavori(source, tmp_path / "cli.wav", "22").returncode == 0
    result = tavori.convert(source, tmp_path / "convert.wav", 22050)
    assert result["truncated"] is True and result["frames"] == 2500
    assert (tmp_path / "convert.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_several_conversions_at_once(tmp_path, run_tavori):
    jobs = []
    for index, (in_rate, out_rate, freq) in enumerate(RATE_PAIRS):
        source = write_wav(tmp_path / f"in-{index}.wav", noise(30_000, 2, seed=index, level=0.4), in_rate)
        assert run_tavori(source, tmp_path / f"cli-{index}.wav", freq).returncode == 0
        jobs.append((source, tmp_path / f"convert-{index}.wav", out_rate))
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        list(pool.map(lambda job: tavori.convert(*job, threads=2), jobs))
    for index, (_, converted, _) in enumerate(jobs):
        assert converted.read_bytes() == (tmp_path / f"cli-{index}.wav").read_bytes()


def header_with(channels=2, rate=44100, format_tag=1, bits=16):
    return wav_bytes(np.zeros((1000, channels), dtype=np.int16), rate, format_tag=format_tag, bits=bits)


# (what the input is, the message); the output file exists before the conversion.
REFUSED_INPUTS = {
    "not a WAV file": (b"RIFF\x04\x00", "Illegal .WAV file"),
    "ADPCM": (header_with(format_tag=2), "TAVORI can't deal ADPCM file."),
    "8 bit": (header_with(bits=8), "TAVORI can't deal 8 bit file."),
    "three channels": (header_with(channels=3), "TAVORI can't deal 3 channel file."),
    "48000 Hz": (header_with(rate=48000), "TAVORI can't deal 48000 Hz file."),
}


@pytest.mark.parametrize("content, message", REFUSED_INPUTS.values(), ids=REFUSED_INPUTS.keys())
def test_a_refused_input_leaves_the_old_file(tmp_path, content, message):
    source = tmp_path / "in.wav"
    source.write_bytes(content)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(source, out, 22050)
    error = raised.value
    assert error.message == message
    assert str(error) == message or str(error).startswith(message + ": ")
    assert error.path in (None, str(source))
    assert error.errno is None
    assert out.read_bytes() == PRECIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "out.wav"]


def test_a_missing_input_names_the_file_and_the_reason(tmp_path):
    missing = tmp_path / "x.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(missing, tmp_path / "out.wav", 22050)
    error = raised.value
    assert error.message == f"Can't open {missing}"
    assert error.path == str(missing)
    assert error.errno == errno.ENOENT
    assert str(error) == f"Can't open {missing}: {os.strerror(errno.ENOENT)}"
    assert isinstance(error, Exception) and type(error).__module__ == "tavori"


def test_an_output_that_cannot_be_made(tmp_path):
    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=2), 22050)
    out = tmp_path / "no such folder" / "out.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(source, out, 44100)
    assert raised.value.message == f"Can't open {out}"
    assert raised.value.path == str(out)
    assert raised.value.errno == errno.ENOENT


@pytest.mark.parametrize("other_name", ["the same name", "another spelling", "a hard link", "a symbolic link"])
def test_the_input_under_another_name_is_refused_and_kept(tmp_path, other_name):
    content = wav_bytes(noise(1000, 2, seed=5), 44100)
    source = tmp_path / "in.wav"
    source.write_bytes(content)
    if other_name == "the same name":
        out = source
    elif other_name == "another spelling":
        out = f"{tmp_path}/./in.wav"
    else:
        out = tmp_path / "other.wav"
        (os.link if other_name == "a hard link" else os.symlink)(source, out)
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(source, out, 22050)
    assert raised.value.message == "Illegal filename"
    assert source.read_bytes() == content


def feed_fifo(fifo, data, *, stop=None, chunk=None, pause=0.0):
    """Writes `data` into the FIFO from a thread, in pieces of `chunk` bytes with a pause
    between them, until it is written, `stop` is set or the reader goes away."""
    def write():
        try:
            with open(fifo, "wb", buffering=0) as pipe:
                view = memoryview(data)
                step = chunk or len(view)
                for start in range(0, len(view), step):
                    if stop is not None and stop.is_set():
                        return
                    pipe.write(view[start:start + step])
                    time.sleep(pause)
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def test_a_stream_that_ends_early_raises_once_the_part_is_in_place(tmp_path, run_tavori):
    # A pipe is read in order: 6000 frames arrive of the 10000 that the header announces.
    samples = noise(6000, 2, seed=4, level=0.5)
    stream = wav_header(2, 44100, 10000) + samples.tobytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, stream)
    out = tmp_path / "out.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(fifo, out, 22050)
    writer.join(timeout=5)
    assert raised.value.message == f"Unexpected end of {fifo}"
    assert raised.value.path == str(fifo)
    assert raised.value.errno is None

    command_line = run_tavori("-", tmp_path / "cli.wav", "22", input=stream)
    assert command_line.returncode == 1
    assert out.read_bytes() == (tmp_path / "cli.wav").read_bytes()
    assert len(read_wav(out)[1]) == 3000


def test_ctrl_c_stops_a_conversion_and_keeps_the_old_file(tmp_path):
    # A stream of unknown length, fed slowly for ten seconds at most: the conversion lasts
    # until the interrupt stops it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sound = noise(44100 * 10, 2, seed=9, level=0.3).tobytes()
    stop = threading.Event()
    writer = feed_fifo(fifo, wav_header(2, 44100, 0, data_size=UNKNOWN_SIZE) + sound, stop=stop,
                       chunk=4 * 4410, pause=0.1)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            tavori.convert(fifo, out, 22050)
        stopped = time.monotonic()
    finally:
        timer.cancel()
        stop.set()
        writer.join(timeout=5)
    assert sent and stopped - sent[0] < 1.0
    assert out.read_bytes() == PRECIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "out.wav"]


@pytest.mark.parametrize("out_rate, options, error", [
    (48000, {}, ValueError),
    (22, {}, ValueError),
    (44100, {"n_tap": 1}, ValueError),
    (44100, {"n_tap": 257}, ValueError),
    (44100, {"threads": 0}, ValueError),
    ("44100", {}, TypeError),
    (44100, {"n_tap": 16.0}, TypeError),
    (44100, {"threads": "all"}, TypeError),
], ids=repr)
def test_bad_arguments_leave_the_old_file(tmp_path, out_rate, options, error):
    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=1), 11025)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    with pytest.raises(error):
        tavori.convert(source, out, out_rate, **options)
    assert out.read_bytes() == PRECIOUS


@pytest.mark.parametrize("path", [None, 5, 2.5], ids=repr)
def test_a_path_that_is_not_one_is_a_type_error(tmp_path, path):
    with pytest.raises(TypeError):
        tavori.convert(path, tmp_path / "out.wav", 22050)


def test_a_name_that_is_not_utf8_comes_back_as_the_same_bytes(tmp_path):
    missing = os.fsencode(tmp_path) + b"/\xff-missing.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(missing, tmp_path / "o.wav", 22050)
    error = raised.value
    assert os.fsencode(error.path) == missing
    assert os.fsencode(error.message) == b"Can't open " + missing
    assert os.fsencode(str(error)).startswith(b"Can't open " + missing + b": ")


def test_an_out_rate_may_be_an_integral_float_but_not_a_bool(tmp_path):
    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=1), 11025)
    assert tavori.convert(source, tmp_path / "out.wav", 22050.0)["frames"] == 2000
    for bad in (True, None, 22050.5):
        with pytest.raises(TypeError, match="out_rate"):
            tavori.convert(source, tmp_path / "out.wav", bad)


# What keeps the conversion waiting at the far end of a FIFO: a writer that holds the input
# open and sends nothing, no writer at all, no reader of the output.
STALLED_FIFOS = {
    "input, the writer holds it open": ("in", os.O_RDWR),
    "input, no writer": ("in", None),
    "output, no reader": ("out", None),
}


@pytest.mark.parametrize("side, held_open", STALLED_FIFOS.values(), ids=STALLED_FIFOS.keys())
def test_ctrl_c_stops_a_conversion_that_waits_for_a_fifo(tmp_path, side, held_open):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    source = write_wav(tmp_path / "in.wav", noise(20000, 2, seed=3, level=0.3), 22050)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    far_ends = [os.open(fifo, held_open)] if held_open is not None else []

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)

    def set_free():
        # A conversion that did not wake is let go from the far end, so that the test fails
        # instead of hanging.
        far_ends.append(os.open(fifo, (os.O_WRONLY if side == "in" else os.O_RDONLY) | os.O_NONBLOCK))
        while far_ends:
            os.close(far_ends.pop())

    timers = [threading.Timer(0.3, interrupt), threading.Timer(3.0, set_free)]
    for timer in timers:
        timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            tavori.convert(fifo if side == "in" else source, out if side == "in" else fifo, 44100)
        stopped = time.monotonic()
    finally:
        for timer in timers:
            timer.cancel()
        while far_ends:
            os.close(far_ends.pop())
    assert stopped - started < 0.3 + 1.0
    assert out.read_bytes() == PRECIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "in.wav", "out.wav"]
