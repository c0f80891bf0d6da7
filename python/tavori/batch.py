"""Convert every WAV file under a folder, on a Dask cluster.

    python -m tavori.batch SRC DST --rate HZ [--n-tap N] [--workers N | --scheduler ADDRESS]
                           [--timeout SECONDS]

Each regular file under SRC whose name ends in .wav (in any case) is converted to the same
relative path under DST. One task converts one file on one thread, so that the workers, one
process per processor by default and never more than there are files to convert, are not
oversubscribed. An output is replaced whole or not at all, so an interrupted batch leaves no
half file under an output's name, and a rerun skips every output that is already whole and
newer than its input, unless the input is shorter than its header says.

DST may not be SRC, lie inside it or above it, and no output is ever written over an input.
"""

import argparse
import asyncio
import logging
import os
import signal
import stat
import struct
import sys
import time

RATES = (11025, 22050, 44100)
# Sizes that streaming writers leave when they cannot know the length; the file is not short.
STREAMING_SIZES = (0xFFFFFFFF, 0x7FFFF000)
PROGRAM = "python -m tavori.batch"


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


def scan(src):
    """(inputs, failures): the relative paths and statuses of the regular WAV files under src
    (or links to them), sorted, and (relative path, reason) for what cannot be an input or
    could not be searched. No file is opened. (DST is never inside SRC: that is refused.)"""
    inputs, failures = [], []

    def unreadable(error):
        relative = os.path.relpath(error.filename, src) if error.filename else "."
        failures.append((relative, f"cannot search the folder: {error.strerror}"))

    for folder, subfolders, files in os.walk(src, onerror=unreadable):
        subfolders.sort()
        for name in files:
            if not name.lower().endswith(".wav"):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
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


def is_whole_wav(path, rate):
    """A RIFF WAVE file whose sizes match its length, at the given rate.

    An interrupted writer that wrote in place leaves a file shorter than its header says;
    such a file is converted again.
    """
    try:
        layout = _wav_layout(path)
    except (OSError, struct.error):
        return False
    if layout is None:
        return False
    size, riff_size, format_fields, data_offset, data_length = layout
    return (riff_size + 8 == size and format_fields is not None and format_fields[2] == rate
            and data_offset + data_length == size)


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


def is_done(in_path, out_path, rate):
    try:
        if os.path.getmtime(out_path) <= os.path.getmtime(in_path):
            return False
    except OSError:
        return False
    # A short input is converted again every time, so that every run names it.
    return is_whole_wav(out_path, rate) and frames_held(in_path) is None


def convert_one(in_path, out_path, rate, n_tap):
    """One task: ("converted", notes) or ("failed", reason). Runs on a worker.

    notes: the samples clipped, whether the input is shorter than its header says, and then
    the frames it holds and announces (None if the header cannot be read again)."""
    import tavori

    try:
        os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
        result = tavori.convert(in_path, out_path, rate, n_tap=n_tap, threads=1)
    except tavori.Error as error:
        return ("failed", str(error))
    except OSError as error:
        return ("failed", f"{error.filename or out_path}: {error.strerror}")
    return ("converted", {"clipped": result["clipped"], "truncated": result["truncated"],
                          "held": frames_held(in_path) if result["truncated"] else None})


def _parse(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Convert every WAV file under SRC to the same path under DST.")
    parser.add_argument("src", metavar="SRC", help="folder of WAV files, searched recursively")
    parser.add_argument("dst", metavar="DST", help="folder of the converted files; not SRC, inside it or above it")
    parser.add_argument("--rate", type=int, required=True, metavar="HZ",
                        help="output rate: 11025, 22050 or 44100")
    parser.add_argument("--n-tap", type=int, default=256, metavar="N",
                        help="filter length, 2 to 256 (default 256)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: the processors this process may use; "
                            "never more than the files to convert)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing Dask scheduler, e.g. tcp://10.0.0.5:8786; "
                            "every worker must see SRC and DST at the same paths")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="with --scheduler: how long to wait for it to answer, and for a "
                             "first worker to join (default 30)")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.src):
        parser.error(f"SRC {args.src}: no such folder")
    if args.rate not in RATES:
        parser.error(f"--rate {args.rate}: must be 11025, 22050 or 44100")
    if not 2 <= args.n_tap <= 256:
        parser.error(f"--n-tap {args.n_tap}: must be 2 to 256")
    if args.workers is not None and args.workers < 1:
        parser.error(f"--workers {args.workers}: must be 1 or more")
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
    print(f"{PROGRAM}: error: {shown(why)}", file=sys.stderr)
    return 2


def _plan(args, failures):
    """(pending, skipped): the conversions to run and the outputs already done; what fails
    before any conversion is added to `failures`."""
    src = os.path.realpath(args.src)
    dst = os.path.abspath(args.dst)
    inputs, scan_failures = scan(src)
    failures.extend(scan_failures)
    input_files = {(status.st_dev, status.st_ino): relative for relative, status in inputs}
    pending = []
    skipped = 0
    for relative, _ in inputs:
        in_path = os.path.join(src, relative)
        out_path = os.path.join(dst, relative)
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
            if is_done(in_path, out_path, args.rate):
                skipped += 1
                continue
        pending.append((relative, in_path, out_path))
    return pending, skipped


class _Refused(Exception):
    """A reason to end with status 2 before any conversion."""


def _connect(args, files, cluster_closers):
    """A client of the scheduler named, or of a local cluster of no more workers than files."""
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
    workers = min(args.workers or _processors(), files)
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


def main(argv=None):
    # No name may end the summary early: what the terminal cannot show is escaped.
    sys.stdout.reconfigure(errors="backslashreplace")
    args = _parse(argv)
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("tavori.batch needs Dask: install Debian's python3-distributed "
              "(apt-get install python3-distributed)", file=sys.stderr)
        return 1
    problem = nesting_problem(args.src, args.dst)
    if problem:
        return _refuse(problem)

    previous_handlers = {number: signal.signal(number, _on_signal) for number in (signal.SIGINT, signal.SIGTERM)}
    started = time.monotonic()
    converted, failures, skipped, total = [], [], 0, 0
    closers = []
    try:
        pending, skipped = _plan(args, failures)
        total = len(pending)
        if pending:
            client = _connect(args, len(pending), closers)
            _run(client, pending, args, skipped, converted, failures)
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
        print(f"{PROGRAM}: interrupted; {len(converted)} of {total} files converted", file=sys.stderr)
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


def _run(client, pending, args, skipped, converted, failures):
    """Converts the pending files, adding (relative path, notes) to `converted` for each one
    converted, as it comes, and (relative path, reason) to `failures`."""
    from distributed import as_completed

    advance, finish = _progress(len(pending) + skipped)
    for _ in range(skipped):
        advance()
    try:
        futures = {}
        for relative, in_path, out_path in pending:
            future = client.submit(convert_one, in_path, out_path, args.rate, args.n_tap, pure=False)
            futures[future] = relative
        for future in as_completed(futures):
            relative = futures[future]
            try:
                outcome, notes = future.result()
            except Exception as error:  # a worker that died, or a task that raised
                outcome, notes = "failed", f"{relative}: {error}"
            if outcome == "converted":
                converted.append((relative, notes))
            else:
                failures.append((relative, notes))
            advance()
    finally:
        finish()


if __name__ == "__main__":
    # Run as tavori.batch, not __main__, so that the workers find convert_one by its name.
    from tavori.batch import main as batch_main

    sys.exit(batch_main())
