"""tavori.convert: the option mode's file byte for byte over formats, rates and bits (the
classic command line's with n_tap), nothing printed, the old file kept whole when a conversion
fails, is cancelled or interrupted, and the failures as tavori.Error, whose text is the option
mode's line and which pickles."""
import concurrent.futures
import errno
import os
import pickle
import re
import shutil
import signal
import subprocess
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



def option_mode_line(result):
    """The option mode's one line on standard error, without "tavori: ", as convert's text."""
    assert result.returncode == 1, result
    text = os.fsdecode(result.stderr)
    assert text.startswith("tavori: ") and text.endswith("\n") and text.count("\n") == 1, text
    return text[len("tavori: "):-1]


def sox_file(path, rate, channels, *encoding, seconds=0.3):
    """A file written by sox: two tones and a little noise, at the rate and encoding given."""
    if shutil.which("sox") is None:
        pytest.skip("needs sox")
    subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), *encoding, str(path), "synth",
                    str(seconds), "sine", "440", "sine", "3000", "whitenoise", "vol", "0.4"], check=True)
    return path


def ffmpeg_mp3(path, rate, channels):
    if shutil.which("ffmpeg") is None:
        pytest.skip("needs ffmpeg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=f=440:d=0.3:r={rate}",
                    "-ac", str(channels), str(path)], check=True)
    return path


# (input file, its rate, channels, how it is made; convert's options; the option mode's).
FORMAT_TABLE = {
    "16-bit 48000 to 16000": ("in.wav", 48000, 2, ["-b", "16"], {"rate": 16000}, ["-r", "16000"]),
    "24-bit 44100 to 48000, 16 bits dithered": ("in.wav", 44100, 2, ["-b", "24"],
                                               {"rate": 48000, "bits": 16, "dither": True},
                                               ["-r", "48000", "-b", "16", "--dither"]),
    "float 96000 to 44100 at medium": ("in.wav", 96000, 1, ["-e", "floating-point", "-b", "32"],
                                       {"rate": 44100, "quality": "medium"}, ["-r", "44100", "-q", "medium"]),
    "16-bit kept rate to f32": ("in.wav", 22050, 2, ["-b", "16"], {"bits": "f32"}, ["-b", "f32"]),
    "8-bit 8000 to 11025 in 24 bits": ("in.wav", 8000, 1, ["-b", "8"], {"rate": 11025, "bits": 24},
                                       ["-r", "11025", "-b", "24"]),
    "six channels 48000 to 44100": ("in.wav", 48000, 6, ["-b", "24"], {"rate": 44100}, ["-r", "44100"]),
    "W64 22050 to 8000 in 32 bits": ("in.w64", 22050, 2, ["-b", "24"], {"rate": 8000, "bits": 32},
                                     ["-r", "8000", "-b", "32"]),
    "WAV to RF64 at 16000": ("in.wav", 44100, 2, ["-b", "16"], {"rate": 16000, "out": "out.rf64"},
                             ["-r", "16000"]),
    "classic filter of 17 taps": ("in.wav", 44100, 2, ["-b", "16"], {"rate": 22050, "n_tap": 17},
                                  ["-r", "22050", "-q", "classic", "--taps", "17"]),
    "FLAC 48000 to 16000": ("in.flac", 48000, 1, ["-b", "16"], {"rate": 16000}, ["-r", "16000"]),
    "FLAC 24-bit to FLAC 44100": ("in.flac", 96000, 2, ["-b", "24"], {"rate": 44100, "out": "out.flac"},
                                  ["-r", "44100"]),
    "AIFF to WAV 48000": ("in.aiff", 44100, 2, ["-b", "16"], {"rate": 48000, "out": "out.wav"}, ["-r", "48000"]),
    "MP3 48000 to 16000": ("in.mp3", 48000, 1, None, {"rate": 16000, "out": "out.wav"}, ["-r", "16000"]),
}


@pytest.mark.parametrize("name, rate, channels, making, options, command_line", FORMAT_TABLE.values(),
                         ids=FORMAT_TABLE.keys())
def test_the_file_is_the_option_modes(tmp_path, run_tavori, capfd, name, rate, channels, making, options,
                                      command_line):
    source = tmp_path / name
    if making is None:
        ffmpeg_mp3(source, rate, channels)
    else:
        sox_file(source, rate, channels, *making)
    if run_tavori("-i", source).returncode != 0:
        pytest.skip(f"this build does not read {source.suffix} files")
    options = dict(options)
    out_name = options.pop("out", "out" + source.suffix)
    by_option_mode = tmp_path / ("cli-" + out_name)
    result = run_tavori(*command_line, source, by_option_mode)
    assert result.returncode == 0, result.stderr
    capfd.readouterr()
    converted = tmp_path / out_name
    outcome = tavori.convert(source, converted, threads=2, **options)
    assert capfd.readouterr() == ("", "")
    assert converted.read_bytes() == by_option_mode.read_bytes()
    assert outcome["clipped"] == clipped_notice(result.stderr) and outcome["truncated"] is False
    assert outcome["frames"] > 0


def test_out_rate_is_still_a_keyword_and_one_thread_gives_the_same_bytes(tmp_path):
    source = sox_file(tmp_path / "in.wav", 44100, 2, "-b", "24", seconds=2)
    tavori.convert(source, tmp_path / "every.wav", 48000)
    tavori.convert(source, tmp_path / "one.wav", out_rate=48000, threads=1)
    assert (tmp_path / "one.wav").read_bytes() == (tmp_path / "every.wav").read_bytes()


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
    assert run_tavori("-r", "22050", source, tmp_path / "cli.wav").returncode == 0
    result = tavori.convert(source, tmp_path / "convert.wav", 22050)
    assert result["truncated"] is True and result["frames"] == 2500
    assert (tmp_path / "convert.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_several_conversions_at_once(tmp_path, run_tavori):
    jobs = []
    for index, (in_rate, out_rate) in enumerate([(44100, 48000), (48000, 16000), (22050, 44100), (16000, 8000)]):
        source = write_wav(tmp_path / f"in-{index}.wav", noise(30_000, 2, seed=index, level=0.4), in_rate)
        assert run_tavori("-r", out_rate, source, tmp_path / f"cli-{index}.wav").returncode == 0
        jobs.append((source, tmp_path / f"convert-{index}.wav", out_rate))
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        list(pool.map(lambda job: tavori.convert(*job, threads=2), jobs))
    for index, (_, converted, _) in enumerate(jobs):
        assert converted.read_bytes() == (tmp_path / f"cli-{index}.wav").read_bytes()


def header_with(channels=2, rate=44100, format_tag=1, bits=16, block_align=None):
    data = wav_bytes(np.zeros((1000, channels), dtype=np.int16), rate, format_tag=format_tag, bits=bits)
    if block_align is not None:
        data = data[:32] + block_align.to_bytes(2, "little") + data[34:]
    return data


# What the input is; the output file exists before the conversion.
REFUSED_INPUTS = {
    "not a WAV file": b"RIFF\x04\x00",
    "ADPCM": header_with(format_tag=2),
    "a rate of 0 Hz": header_with(rate=0),
    "no channels": header_with(channels=0),
    "a block align of 0": header_with(block_align=0),
    "random bytes": bytes(range(256)) * 4,
}


def expect_error(error, line, path, errno_number=None):
    """tavori.Error as the option mode tells the same failure: its line, the file and the reason."""
    assert str(error) == error.message == line
    assert error.path == str(path)
    assert line == f"{error.path}: {error.reason}"
    assert error.errno == errno_number
    assert type(error) is tavori.Error and type(error).__module__ == "tavori"


@pytest.mark.parametrize("content", REFUSED_INPUTS.values(), ids=REFUSED_INPUTS.keys())
def test_a_refused_input_is_the_option_modes_line_and_leaves_the_old_file(tmp_path, run_tavori, content):
    source = tmp_path / "in.wav"
    source.write_bytes(content)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    line = option_mode_line(run_tavori("-r", "22050", source, out))
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(source, out, 22050)
    expect_error(raised.value, line, source)
    assert out.read_bytes() == PRECIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "out.wav"]


def test_a_missing_input_and_an_output_that_cannot_be_made(tmp_path, run_tavori):
    missing = tmp_path / "x.wav"
    out = tmp_path / "out.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(missing, out, 22050)
    expect_error(raised.value, option_mode_line(run_tavori("-r", "22050", missing, out)), missing, errno.ENOENT)
    assert raised.value.reason == os.strerror(errno.ENOENT)

    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=2), 22050)
    nowhere = tmp_path / "no such folder" / "out.wav"
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(source, nowhere, 44100)
    expect_error(raised.value, option_mode_line(run_tavori("-r", "44100", source, nowhere)), nowhere, errno.ENOENT)


def test_an_error_pickles_with_everything_it_carries(tmp_path):
    with pytest.raises(tavori.Error) as raised:
        tavori.convert(os.fsencode(tmp_path) + b"/\xff.wav", tmp_path / "out.wav", 22050)
    error = raised.value
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is tavori.Error
    assert (str(copy), copy.message, copy.path, copy.reason, copy.errno) == \
        (str(error), error.message, error.path, error.reason, errno.ENOENT)
    assert os.fsencode(copy.path) == os.fsencode(tmp_path) + b"/\xff.wav"


@pytest.mark.parametrize("other_name", ["the same name", "another spelling", "a hard link", "a symbolic link"])
def test_the_input_under_another_name_is_refused_and_kept(tmp_path, run_tavori, other_name):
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
    expect_error(raised.value, option_mode_line(run_tavori("-r", "22050", source, out)), out)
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
    command_line = run_tavori("-r", "22050", "-", tmp_path / "cli.wav", input=stream)
    # The option mode names standard input "-"; the reason is the same.
    expect_error(raised.value, option_mode_line(command_line).replace("-", str(fifo), 1), fifo)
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


@pytest.mark.parametrize("rate, options, error", [
    (22, {}, ValueError),
    (999, {}, ValueError),
    (44100, {"n_tap": 1}, ValueError),
    (44100, {"n_tap": 257}, ValueError),
    (44100, {"quality": "high", "n_tap": 64}, ValueError),
    (44100, {"quality": "best"}, ValueError),
    (44100, {"bits": 20}, ValueError),
    (44100, {"bits": "24"}, ValueError),
    (44100, {"threads": 0}, ValueError),
    ("44100", {}, TypeError),
    (44100, {"out_rate": 48000}, TypeError),
    (44100, {"n_tap": 16.0}, TypeError),
    (44100, {"quality": 3}, TypeError),
    (44100, {"threads": "all"}, TypeError),
], ids=repr)
def test_bad_arguments_leave_the_old_file(tmp_path, rate, options, error):
    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=1), 11025)
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    with pytest.raises(error):
        tavori.convert(source, out, rate, **options)
    assert out.read_bytes() == PRECIOUS


@pytest.mark.parametrize("path", [None, 5, 2.5], ids=repr)
def test_a_path_that_is_not_one_is_a_type_error(tmp_path, path):
    with pytest.raises(TypeError):
        tavori.convert(path, tmp_path / "out.wav", 22050)


def test_a_rate_may_be_an_integral_float_but_not_a_bool_and_none_keeps_the_rate(tmp_path):
    source = write_wav(tmp_path / "in.wav", noise(1000, 1, seed=1), 11025)
    assert tavori.convert(source, tmp_path / "out.wav", 22050.0)["frames"] == 2000
    assert tavori.convert(source, tmp_path / "same.wav")["frames"] == 1000
    assert (tmp_path / "same.wav").read_bytes() == (tmp_path / "in.wav").read_bytes()
    for bad in (True, 22050.5):
        with pytest.raises(TypeError, match="^rate"):
            tavori.convert(source, tmp_path / "out.wav", bad)
        with pytest.raises(TypeError, match="^out_rate"):
            tavori.convert(source, tmp_path / "out.wav", out_rate=bad)


@pytest.fixture
def slow_fifo(tmp_path):
    """A FIFO fed ten seconds of stereo of unknown length a tenth of a second at a time, so
    that a conversion of it lasts; its writer stops when the test ends."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    stop = threading.Event()
    writer = feed_fifo(fifo, wav_header(2, 44100, 0, data_size=UNKNOWN_SIZE) + bytes(4 * 44100 * 10), stop=stop,
                       chunk=4 * 4410, pause=0.1)
    yield fifo
    stop.set()
    writer.join(timeout=5)


def test_a_cancel_event_stops_a_conversion_on_another_thread(tmp_path, slow_fifo):
    # The conversion lasts until the event stops it.
    fifo = slow_fifo
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)
    cancel = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(tavori.convert, fifo, out, 22050, cancel=cancel)
        time.sleep(0.3)
        cancel.set()
        set_at = time.monotonic()
        with pytest.raises(tavori.Error) as raised:
            running.result(timeout=5)
        stopped = time.monotonic()
    assert stopped - set_at < 1.0
    assert raised.value.errno == errno.ECANCELED and raised.value.path == str(fifo)
    assert out.read_bytes() == PRECIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "out.wav"]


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


def test_a_cancel_that_fails_stops_the_conversion_with_its_own_error(tmp_path, slow_fifo):
    out = tmp_path / "out.wav"
    out.write_bytes(PRECIOUS)

    class Broken:
        def is_set(self):
            raise LookupError("the flag is gone")

    with pytest.raises(LookupError, match="the flag is gone"):
        tavori.convert(slow_fifo, out, 22050, cancel=Broken())
    assert out.read_bytes() == PRECIOUS
