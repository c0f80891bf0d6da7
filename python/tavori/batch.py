"""Convert every sound file under a folder: in this process, or on a Dask cluster.

    tavori-batch SRC DST [--rate HZ] [--quality Q | --n-tap N] [--bits B] [--dither] [--to FORMAT]
                 [--jobs N] [--dask | --scheduler ADDRESS [--timeout SECONDS]]
                 [--exclude GLOB]... [--dry-run] [--force]

(also python -m tavori.batch). Each regular file under SRC whose extension names a format the
conversion reads (.wav, .flac, .mp3, ..., in any case) is converted to the same relative path
under DST, with the extension of --to if given, as `tavori -r HZ ...` converts it. One file
converts on one thread; locally, a pool of threads in this process serves (the conversion
releases the interpreter lock), with --dask a local Dask cluster and with --scheduler an
existing one. An output is replaced whole or not at all, so an interrupted batch leaves no
half file under an output's name; a rerun skips only an output that a record under DST says
was made from the same input with the same settings, and that still reads back as made.

DST may not be SRC, lie inside it or above it, and no output is ever written over an input.
"""

import argparse
import concurrent.futures
import fnmatch
import json
import logging
import os
import signal
import stat
import struct
import sys
import threading
import time

# The extensions of the formats the conversion reads; a file of another format, or one the
# build does not read, named so, is listed as failed with the conversion's reason.
INPUT_EXTENSIONS = (".wav", ".wave", ".w64", ".rf64", ".flac", ".aif", ".aiff", ".aifc", ".ogg", ".oga", ".opus",
                    ".mp3", ".caf", ".au", ".snd")
# --to: the output's format, by the extension it gives the output.
OUTPUT_FORMATS = {"wav": ".wav", "w64": ".w64", "rf64": ".rf64", "flac": ".flac", "aiff": ".aiff", "aifc": ".aifc",
                  "ogg": ".ogg", "opus": ".opus", "mp3": ".mp3"}
QUALITIES = {"medium": "medium", "high": "high", "very-high": "very_high", "classic": "classic"}
BITS = {"16": 16, "24": 24, "32": 32, "f32": "f32", "f64": "f64"}
# Sizes that streaming writers leave when they cannot know the length; the file is not short.
STREAMING_SIZES = (0xFFFFFFFF, 0x7FFFF000)
# The record of what each output was made from and with, under DST.
RECORD_NAME = ".tavori-batch.jsonl"


def _program():
    return "tavori-batch" if os.path.basename(sys.argv[0] or "") == "tavori-batch" else "python -m tavori.batch"


def _processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def shown(text):
    """A name or a message as one line of printable text: bytes that are not UTF-8 as \\xNN,
    control characters as \\n, \\t, \\r or \\xNN, and a backslash doubled, so that one name is
    one line and every name reads back unambiguously."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="surrogateescape")
    else:
        text = os.fsencode(text).decode("utf-8", errors="surrogateescape")
    pieces = []
    for character in text:
        code = ord(character)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, escaped by surrogateescape
            pieces.append(f"\\x{code - 0xDC00:02x}")
        elif character == "\\":
            pieces.append("\\\\")
        elif character in "\n\t\r":
            pieces.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}[character])
        elif code < 0x20 or 0x7F <= code < 0xA0 or code in (0x2028, 0x2029):
            pieces.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
        else:
            pieces.append(character)
    return "".join(pieces)


def _kind(mode):
    """What a file that is not regular is, in a reason."""
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return "not a regular file"


def nesting_problem(src, dst):
    """Why DST may not be used with SRC, or None. Compared by device and inode as well as by
    path, so that a bind mount or a link to the same folder is seen."""
    src_status = os.stat(src)
    # DST itself or a folder above it is SRC: DST is SRC or lies inside it.
    path = os.path.realpath(dst)
    while True:
        try:
            if os.path.samestat(os.stat(path), src_status):
                if path == os.path.realpath(dst):
                    return f"DST {dst} is SRC {src}"
                return f"DST {dst} lies inside SRC {src}"
        except OSError:
            pass
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    # DST is SRC or a folder above it: outputs would land on inputs.
    try:
        dst_status = os.stat(dst)
    except OSError:
        return None
    path = os.path.realpath(src)
    while True:
        if os.path.samestat(os.stat(path), dst_status):
            return f"DST {dst} lies above SRC {src}"
        parent = os.path.dirname(path)
        if parent == path:
            return None
        path = parent


def scan(src, excluded=()):
    """(inputs, failures): the relative paths and statuses of the regular sound files under src
    (or links to them), sorted, not matching any of the `excluded` patterns, and (relative
    path, reason) for what cannot be an input or could not be searched. No file is opened.
    (DST is never inside SRC: that is refused.)"""
    inputs, failures = [], []

    def unreadable(error):
        relative = os.path.relpath(error.filename, src) if error.filename else "."
        failures.append((relative, f"cannot search the folder: {error.strerror}"))

    for folder, subfolders, files in os.walk(src, onerror=unreadable):
        subfolders.sort()
        for name in files:
            if os.path.splitext(name)[1].lower() not in INPUT_EXTENSIONS:
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            if is_excluded(relative, excluded):
                continue
            try:
                status = os.stat(path)
            except OSError as error:
                failures.append((relative, error.strerror))
                continue
            if not stat.S_ISREG(status.st_mode):
                failures.append((relative, f"{_kind(status.st_mode)}, not a regular file"))
                continue
            inputs.append((relative, status))
    inputs.sort()
    return inputs, failures


def is_excluded(relative, patterns):
    """Whether a pattern of --exclude matches the relative path or the file's name."""
    name = os.path.basename(relative)
    return any(fnmatch.fnmatchcase(relative, pattern) or fnmatch.fnmatchcase(name, pattern) for pattern in patterns)


def output_relative(relative, to):
    """The output's path under DST: the input's, with the extension of --to if given."""
    if to is None:
        return relative
    return os.path.splitext(relative)[0] + OUTPUT_FORMATS[to]


def _wav_layout(path):
    """(file size, riff size, format fields or None, data offset, data length) of a RIFF WAVE
    file, walking its chunks to the data chunk; None for any other file."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        riff = f.read(12)
        if len(riff) < 12 or riff[:4] != b"RIFF" or riff[8:12] != b"WAVE":
            return None
        riff_size = struct.unpack("<I", riff[4:8])[0]
        position = 12
        format_fields = None
        while position + 8 <= size:
            f.seek(position)
            chunk_id, length = struct.unpack("<4sI", f.read(8))
            if chunk_id == b"fmt ":
                fields = f.read(16)
                if len(fields) < 16:
                    return None
                format_fields = struct.unpack("<HHIIHH", fields)
            elif chunk_id == b"data":
                return size, riff_size, format_fields, position + 8, length
            position += 8 + length + (length & 1)
    return None


def frames_held(path):
    """(frames held, frames announced) of a WAV file shorter than its header says, or None."""
    try:
        layout = _wav_layout(path)
    except (OSError, struct.error):
        return None
    if layout is None or layout[2] is None or layout[2][4] == 0:
        return None
    size, _, format_fields, data_offset, data_length = layout
    if data_length in STREAMING_SIZES or data_offset + data_length <= size:
        return None
    block_align = format_fields[4]
    return (size - data_offset) // block_align, data_length // block_align


def settings_of(args):
    """What decides an output's samples besides its input, as recorded beside it."""
    import tavori

    return {"version": int(tavori.__version__.split(".")[0]), "rate": args.rate, "quality": args.quality,
            "n_tap": args.n_tap, "bits": args.bits, "dither": args.dither, "to": args.to}


def _file_status(path):
    status = os.stat(path)
    return {"size": status.st_size, "mtime_ns": status.st_mtime_ns, "ino": status.st_ino}


class Record:
    """What each output under DST was made from and with: one JSON line an output, appended as
    each conversion ends, the last line for a path holding. A line cut short by a crash is
    ignored, and an output replaced since (another inode, size or time) no longer matches its
    line, so the record can only make the batch convert again, never skip wrongly."""

    def __init__(self, dst):
        self.path = os.path.join(dst, RECORD_NAME)
        self.entries = {}
        try:
            with open(self.path, "rb") as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                        self.entries[entry["output"]] = entry
                    except (ValueError, KeyError, TypeError):
                        continue
        except OSError:
            pass
        self._file = None

    def add(self, entry):
        self.entries[entry["output"]] = entry
        if self._file is None:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            self._file = open(self.path, "a", encoding="utf-8", errors="surrogateescape")
        self._file.write(json.dumps(entry, ensure_ascii=True) + "\n")
        self._file.flush()

    def close(self):
        """Rewrites the record with one line an output that is still there."""
        if self._file is not None:
            self._file.close()
            self._file = None
        else:
            return
        kept = [entry for entry in self.entries.values()
                if os.path.isfile(os.path.join(os.path.dirname(self.path), entry["output"]))]
        temporary = self.path + ".new"
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as f:
            for entry in sorted(kept, key=lambda entry: entry["output"]):
                f.write(json.dumps(entry, ensure_ascii=True) + "\n")
        os.replace(temporary, self.path)


def why_convert(relative, in_path, out_path, out_relative, settings, record):
    """None when the output is already what this run would write, else why it is converted."""
    import tavori

    try:
        out_status = os.stat(out_path)
    except OSError:
        return "no output yet"
    if out_status.st_mtime_ns <= os.stat(in_path).st_mtime_ns:
        return "the output is older than the input"
    entry = record.entries.get(out_relative)
    if entry is None:
        return "no record of how the output was made"
    if entry["settings"] != settings:
        return "made with other settings"
    if entry.get("source") != relative:
        return "made from another input"
    if entry.get("truncated"):
        return "the input is shorter than its header says"
    if entry["input"] != {key: value for key, value in _file_status(in_path).items() if key != "ino"}:
        return "the input changed"
    if entry["output_status"] != _file_status(out_path):
        return "the output changed"
    try:
        source = tavori._tavori._file_details(in_path)
        made = tavori._tavori._file_details(out_path)
    except tavori.Error:
        return "the output does not read back"
    expected_rate = settings["rate"] or source["rate"]
    if (made["format"], made["sample_format"], made["frames"]) != \
            (entry["details"]["format"], entry["details"]["sample_format"], entry["details"]["frames"]) \
            or made["rate"] != expected_rate or made["channels"] != source["channels"] or not made["length_known"]:
        return "the output does not read back as made"
    return None


def convert_one(in_path, out_path, settings, cancel=None):
    """One task: ("converted", notes) or ("failed", reason). Runs on a worker thread or process.

    notes: the samples clipped, whether the input is shorter than its header says, then the
    frames it holds and announces (None if the header cannot be read again), and what the
    record keeps of the input and the output."""
    import tavori

    try:
        os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
        in_status = _file_status(in_path)
        quality = None if settings["n_tap"] is not None else settings["quality"]
        result = tavori.convert(in_path, out_path, settings["rate"], quality=quality, n_tap=settings["n_tap"],
                                bits=settings["bits"], dither=settings["dither"], threads=1, cancel=cancel)
        details = tavori._tavori._file_details(out_path)
        out_status = _file_status(out_path)
    except tavori.Error as error:
        if error.path == in_path:
            return ("failed", error.reason)
        return ("failed", str(error))
    except OSError as error:
        return ("failed", f"{error.filename or out_path}: {error.strerror}")
    return ("converted", {"clipped": result["clipped"], "truncated": result["truncated"],
                          "held": frames_held(in_path) if result["truncated"] else None,
                          "input": {key: value for key, value in in_status.items() if key != "ino"},
                          "output_status": out_status,
                          "details": {key: details[key] for key in ("format", "sample_format", "frames")}})


def parse_rate(text):
    """Hz (48000) or kHz (48k, 44.1k) as the command line takes them; under 1000 Hz refused."""
    kilo = text[-1:] in ("k", "K")
    number = text[:-1] if kilo else text
    whole, point, fraction = number.partition(".")
    if not whole.isdigit() or (point and (not kilo or not fraction.isdigit() or len(fraction) > 3)) or len(whole) > 12:
        raise argparse.ArgumentTypeError(f"{text}: a rate in Hz (48000) or kHz (48k, 44.1k)")
    hz = int(whole) * 1000 + int((fraction + "000")[:3]) if kilo else int(whole)
    if hz < 1000:
        guess = {11: "11025", 22: "22050", 44: "44100"}.get(hz, f"{hz}000")
        raise argparse.ArgumentTypeError(f"{text}: {hz} Hz? did you mean {guess} or {hz}k?")
    if hz > 0x7FFFFFFF:
        raise argparse.ArgumentTypeError(f"{text}: at most 2147483647 Hz")
    return hz


def _parse(argv):
    parser = argparse.ArgumentParser(
        prog=_program(),
        description="Convert every sound file under SRC to the same path under DST, as the tavori command "
                    "line's option mode converts one.")
    parser.add_argument("src", metavar="SRC", help="folder of sound files, searched recursively")
    parser.add_argument("dst", metavar="DST", help="folder of the converted files; not SRC, inside it or above it")
    parser.add_argument("--rate", type=parse_rate, metavar="HZ",
                        help="output rate in Hz or kHz (48000, 44.1k); the input's if not given")
    parser.add_argument("--quality", choices=list(QUALITIES), default=None,
                        help="the filter: medium, high (the default), very-high or classic")
    parser.add_argument("--n-tap", type=int, metavar="N",
                        help="the classic filter of N taps, 2 to 256 (at the ratios 1/4 to 4)")
    parser.add_argument("--bits", choices=list(BITS), metavar="B",
                        help="output samples: 16, 24, 32, f32 or f64 (the input's if not given)")
    parser.add_argument("--dither", action="store_true",
                        help="TPDF dither where integer bits are reduced (off by default)")
    parser.add_argument("--to", choices=list(OUTPUT_FORMATS), metavar="FORMAT",
                        help="the outputs' format: " + ", ".join(OUTPUT_FORMATS) + " (each input's if not given)")
    parser.add_argument("--jobs", "--workers", dest="jobs", type=int, metavar="N",
                        help="files converted at once (default: the processors this process may use; "
                             "never more than the files to convert)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--dask", action="store_true", help="run on a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing Dask scheduler, e.g. tcp://10.0.0.5:8786; "
                            "every worker must see SRC and DST at the same paths")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="with --scheduler: how long to wait for it to answer, and for a "
                             "first worker to join (default 30)")
    parser.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                        help="leave out files whose path under SRC or name matches (repeatable)")
    parser.add_argument("--dry-run", action="store_true", help="list what would be converted and why; write nothing")
    parser.add_argument("--force", action="store_true", help="convert again what a rerun would skip")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.src):
        parser.error(f"SRC {args.src}: no such folder")
    if args.n_tap is not None:
        if not 2 <= args.n_tap <= 256:
            parser.error(f"--n-tap {args.n_tap}: must be 2 to 256")
        if args.quality not in (None, "classic"):
            parser.error(f"--n-tap chooses the classic filter; it cannot be given with --quality {args.quality}")
    elif args.quality == "classic":
        args.n_tap = 256
    args.quality = "classic" if args.n_tap is not None else QUALITIES[args.quality or "high"]
    args.bits = BITS[args.bits] if args.bits is not None else None
    if args.jobs is not None and args.jobs < 1:
        parser.error(f"--jobs {args.jobs}: must be 1 or more")
    if args.jobs is not None and args.scheduler:
        parser.error("--jobs: the scheduler's workers convert, as many at once as they have threads")
    if not args.timeout > 0:
        parser.error(f"--timeout {args.timeout:g}: must be above 0")
    return args


def _progress(total):
    """(advance, finish): a bar on a terminal that advances a file at a time; nothing elsewhere."""
    if not sys.stderr.isatty():
        return lambda: None, lambda: None
    try:
        from tqdm import tqdm
    except ImportError:
        return lambda: None, lambda: None
    bar = tqdm(total=total, unit="file", file=sys.stderr)
    return (lambda: bar.update(1)), bar.close


class Interrupted(BaseException):
    """SIGINT or SIGTERM arrived; the batch stops and then ends by the same signal. A
    BaseException, as KeyboardInterrupt is, so that no handler of a task's failure takes it."""

    def __init__(self, signal_number):
        super().__init__(signal_number)
        self.signal_number = signal_number


def _on_signal(signal_number, frame):
    raise Interrupted(signal_number)


def _refuse(why):
    print(f"{_program()}: error: {shown(why)}", file=sys.stderr)
    return 2


def _plan(args, failures, record, settings):
    """(pending, skipped): the conversions to run, each (relative path, input, output, output
    relative path, why), and the outputs already done; what fails before any conversion is
    added to `failures`."""
    src = os.path.realpath(args.src)
    dst = os.path.abspath(args.dst)
    inputs, scan_failures = scan(src, args.exclude)
    failures.extend(scan_failures)
    input_files = {(status.st_dev, status.st_ino): relative for relative, status in inputs}
    # Two inputs that would make one output (a.wav and a.flac with --to flac, or names that
    # differ in case only, one file on a folder that ignores case) make neither.
    by_output = {}
    for relative, _ in inputs:
        by_output.setdefault(output_relative(relative, args.to).casefold(), []).append(relative)
    pending = []
    skipped = 0
    for relative, _ in inputs:
        out_relative = output_relative(relative, args.to)
        sharing = by_output[out_relative.casefold()]
        if len(sharing) > 1:
            others = ", ".join(other for other in sharing if other != relative)
            failures.append((relative, f"the output {os.path.join(dst, out_relative)} would also be made from {others}"))
            continue
        in_path = os.path.join(src, relative)
        out_path = os.path.join(dst, out_relative)
        try:
            out_status = os.stat(out_path)
        except OSError:
            out_status = None
        if out_status is not None:
            if not stat.S_ISREG(out_status.st_mode):
                failures.append((relative, f"the output {out_path} is {_kind(out_status.st_mode)}, "
                                           "not a regular file"))
                continue
            same = input_files.get((out_status.st_dev, out_status.st_ino))
            if same is not None:
                failures.append((relative, f"the output {out_path} is the input {same}"))
                continue
        why = "asked by --force" if args.force and out_status is not None else \
            why_convert(relative, in_path, out_path, out_relative, settings, record)
        if why is None:
            skipped += 1
            continue
        pending.append((relative, in_path, out_path, out_relative, why))
    return pending, skipped


class _Refused(Exception):
    """A reason to end with status 2 before any conversion."""


def _connect(args, files, cluster_closers):
    """A client of the scheduler named, or of a local cluster of no more workers than files."""
    import asyncio

    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout=args.timeout)
        except (OSError, ValueError, TypeError, asyncio.TimeoutError) as error:
            raise _Refused(f"cannot reach the scheduler at {args.scheduler}: {error}")
        cluster_closers.append(client.close)
        try:
            client.wait_for_workers(1, timeout=args.timeout)
        except (OSError, asyncio.TimeoutError):
            raise _Refused(f"no worker joined the scheduler at {args.scheduler} within {args.timeout:g} s")
        return client
    workers = min(args.jobs or _processors(), files)
    # The workers ignore SIGINT, which a terminal sends to every process of the batch: the
    # batch stops them itself, without a traceback from each.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # Loopback only: a batch on one machine opens no port to the network. The scheduler's
        # HTTP server, which it starts even without a dashboard, takes any free port rather
        # than 8787, which another cluster may hold (and a warning would say so).
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False})
    finally:
        signal.signal(signal.SIGINT, previous)
    cluster_closers.append(cluster.close)
    client = Client(cluster)
    cluster_closers.append(client.close)
    return client


def _print_dry_run(pending, skipped, failures):
    for relative, _, _, out_relative, why in pending:
        print(shown(f"convert: {relative} -> {out_relative}: {why}"))
    for relative, reason in sorted(failures):
        print(shown(f"failed: {relative}: {reason}"))
    print(f"would convert {len(pending)}, skip {skipped}, fail {len(failures)}")


def main(argv=None):
    # No name may end the summary early: what the terminal cannot show is escaped.
    sys.stdout.reconfigure(errors="backslashreplace")
    args = _parse(argv)
    if args.dask or args.scheduler:
        try:
            import distributed  # noqa: F401
        except ImportError:
            print(f"{_program()} --dask and --scheduler need Dask: install Debian's python3-distributed "
                  "(apt-get install python3-distributed)", file=sys.stderr)
            return 1
    problem = nesting_problem(args.src, args.dst)
    if problem:
        return _refuse(problem)

    settings = settings_of(args)
    record = Record(os.path.abspath(args.dst))
    if args.dry_run:
        failures = []
        pending, skipped = _plan(args, failures, record, settings)
        _print_dry_run(pending, skipped, failures)
        return 1 if failures else 0

    previous_handlers = {number: signal.signal(number, _on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
    started = time.monotonic()
    converted, failures, skipped, total = [], [], 0, 0
    closers = []
    try:
        pending, skipped = _plan(args, failures, record, settings)
        total = len(pending)
        closers.append(record.close)
        if pending and (args.dask or args.scheduler):
            client = _connect(args, len(pending), closers)
            _run_on_dask(client, pending, settings, skipped, converted, failures, record)
        elif pending:
            _run_here(pending, min(args.jobs or _processors(), len(pending)), settings, skipped, converted, failures,
                      record)
    except _Refused as refusal:
        _close(closers)
        return _refuse(str(refusal))
    except (Interrupted, KeyboardInterrupt) as interrupt:
        signal_number = getattr(interrupt, "signal_number", signal.SIGINT)
        # Dask's own words about workers stopped mid-task say nothing more than this line.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        for number in previous_handlers:
            signal.signal(number, signal.SIG_IGN)
        _close(closers)
        print(f"{_program()}: interrupted; {len(converted)} of {total} files converted", file=sys.stderr)
        # End by the signal itself, so that a calling shell sees the interrupt and stops.
        signal.signal(signal_number, signal.SIG_DFL)
        sys.stdout.flush()
        os.kill(os.getpid(), signal_number)
        return 128 + signal_number
    _close(closers)
    for number, handler in previous_handlers.items():
        signal.signal(number, handler)

    elapsed = time.monotonic() - started
    truncated = [(relative, notes["held"]) for relative, notes in converted if notes["truncated"]]
    clipped = [(relative, notes["clipped"]) for relative, notes in converted if notes["clipped"] > 0]
    details = []
    if truncated:
        details.append(f"{len(truncated)} truncated")
    if clipped:
        details.append(f"{len(clipped)} with clipped samples")
    detail_text = f" ({', '.join(details)})" if details else ""
    print(f"converted {len(converted)}{detail_text}, skipped {skipped}, failed {len(failures)} ({elapsed:.2f} s)")
    for relative, reason in sorted(failures):
        print(shown(f"failed: {relative}: {reason}"))
    for relative, held in sorted(truncated, key=lambda item: item[0]):
        what = f"holds {held[0]} of the {held[1]} frames its header announces" if held else "shorter than its header says"
        print(shown(f"truncated: {relative}: {what}"))
    for relative, count in sorted(clipped):
        print(shown(f"clipped: {relative}: {count} samples clipped"))
    return 1 if failures else 0


def _close(closers):
    while closers:
        closers.pop()()


def _take(relative, out_relative, settings, outcome, notes, converted, failures, record):
    if outcome == "converted":
        converted.append((relative, notes))
        record.add({"output": out_relative, "source": relative, "settings": settings, "input": notes["input"],
                    "output_status": notes["output_status"], "details": notes["details"],
                    "truncated": notes["truncated"]})
    else:
        failures.append((relative, notes))


def _size(task):
    try:
        return os.path.getsize(task[1])
    except OSError:
        return 0


def _run_here(pending, jobs, settings, skipped, converted, failures, record):
    """Converts the pending files on `jobs` threads of this process, each file on one; an
    interrupt cancels the conversions under way, which leave their old outputs as they were."""
    advance, finish = _progress(len(pending) + skipped)
    for _ in range(skipped):
        advance()
    cancel = threading.Event()
    pool = concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="tavori-batch")
    try:
        # The longest first, so that no thread is left with a long file at the end.
        futures = {pool.submit(convert_one, in_path, out_path, settings, cancel): (relative, out_relative)
                   for relative, in_path, out_path, out_relative, _ in sorted(pending, key=_size, reverse=True)}
        for future in concurrent.futures.as_completed(futures):
            relative, out_relative = futures[future]
            try:
                outcome, notes = future.result()
            except Exception as error:  # a fault of the task itself
                outcome, notes = "failed", f"{type(error).__name__}: {error}"
            _take(relative, out_relative, settings, outcome, notes, converted, failures, record)
            advance()
    finally:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)
        finish()


def _run_on_dask(client, pending, settings, skipped, converted, failures, record):
    """Converts the pending files on the cluster, adding (relative path, notes) to `converted`
    for each one converted, as it comes, and (relative path, reason) to `failures`."""
    from distributed import as_completed

    advance, finish = _progress(len(pending) + skipped)
    for _ in range(skipped):
        advance()
    try:
        futures = {}
        for relative, in_path, out_path, out_relative, _ in pending:
            future = client.submit(convert_one, in_path, out_path, settings, pure=False)
            futures[future] = (relative, out_relative)
        for future in as_completed(futures):
            relative, out_relative = futures.pop(future)
            try:
                outcome, notes = future.result()
            except Exception as error:  # a worker that died, or a task that raised
                outcome, notes = "failed", f"{relative}: {error}"
            # A result left on a worker that then dies is computed again, writing its
            # output again; once taken, the cluster forgets it.
            future.release()
            _take(relative, out_relative, settings, outcome, notes, converted, failures, record)
            advance()
    finally:
        finish()


if __name__ == "__main__":
    # Run as tavori.batch, not __main__, so that the workers find convert_one by its name.
    from tavori.batch import main as batch_main

    sys.exit(batch_main())
