"""Convert every WAV file under a folder, on a Dask cluster.

    python -m tavori.batch SRC DST --rate HZ [--n-tap N] [--workers N | --scheduler ADDRESS]

Each file under SRC whose name ends in .wav (in any case) is converted to the same relative
path under DST. One task converts one file on one thread, so that the workers, one process
per processor by default, are not oversubscribed. An output is replaced whole or not at all,
so an interrupted batch leaves no half file under an output's name, and a rerun skips every
output that is already whole and newer than its input.
"""

import argparse
import os
import signal
import struct
import sys
import time

RATES = (11025, 22050, 44100)


def _processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def find_inputs(src, dst):
    """The relative paths of the WAV files under src, sorted; dst is never searched."""
    src = os.path.realpath(src)
    dst = os.path.realpath(dst)
    found = []
    for folder, subfolders, files in os.walk(src):
        subfolders[:] = sorted(d for d in subfolders
                               if os.path.realpath(os.path.join(folder, d)) != dst)
        for name in files:
            if name.lower().endswith(".wav"):
                found.append(os.path.relpath(os.path.join(folder, name), src))
    return sorted(found)


def is_whole_wav(path, rate):
    """A RIFF WAVE file whose sizes match its length, at the given rate.

    An interrupted writer that wrote in place leaves a file shorter than its header says;
    such a file is converted again.
    """
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            riff = f.read(12)
            if len(riff) < 12 or riff[:4] != b"RIFF" or riff[8:12] != b"WAVE":
                return False
            if struct.unpack("<I", riff[4:8])[0] + 8 != size:
                return False
            position = 12
            format_rate = None
            while position + 8 <= size:
                f.seek(position)
                chunk_id, length = struct.unpack("<4sI", f.read(8))
                if chunk_id == b"fmt ":
                    fields = f.read(8)
                    if len(fields) < 8:
                        return False
                    format_rate = struct.unpack("<I", fields[4:8])[0]
                elif chunk_id == b"data":
                    return format_rate == rate and position + 8 + length == size
                position += 8 + length + (length & 1)
            return False
    except OSError:
        return False


def is_done(in_path, out_path, rate):
    try:
        if os.path.getmtime(out_path) <= os.path.getmtime(in_path):
            return False
    except OSError:
        return False
    return is_whole_wav(out_path, rate)


def convert_one(in_path, out_path, rate, n_tap):
    """One task: ("converted", None) or ("failed", reason). Runs on a worker."""
    import tavori

    try:
        os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
        tavori.convert(in_path, out_path, rate, n_tap=n_tap, threads=1)
    except tavori.Error as error:
        return ("failed", str(error))
    except OSError as error:
        return ("failed", f"{error.filename or out_path}: {error.strerror}")
    return ("converted", None)


def _parse(argv):
    parser = argparse.ArgumentParser(
        prog="python -m tavori.batch",
        description="Convert every WAV file under SRC to the same path under DST.")
    parser.add_argument("src", metavar="SRC", help="folder of WAV files, searched recursively")
    parser.add_argument("dst", metavar="DST", help="folder of the converted files")
    parser.add_argument("--rate", type=int, required=True, metavar="HZ",
                        help="output rate: 11025, 22050 or 44100")
    parser.add_argument("--n-tap", type=int, default=256, metavar="N",
                        help="filter length, 2 to 256 (default 256)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: the processors this process may use)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing Dask scheduler, e.g. tcp://10.0.0.5:8786; "
                            "every worker must see SRC and DST at the same paths")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.src):
        parser.error(f"SRC {args.src}: no such folder")
    if args.rate not in RATES:
        parser.error(f"--rate {args.rate}: must be 11025, 22050 or 44100")
    if not 2 <= args.n_tap <= 256:
        parser.error(f"--n-tap {args.n_tap}: must be 2 to 256")
    if args.workers is not None and args.workers < 1:
        parser.error(f"--workers {args.workers}: must be 1 or more")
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


def main(argv=None):
    args = _parse(argv)
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        print("tavori.batch needs Dask: install Debian's python3-distributed "
              "(apt-get install python3-distributed)", file=sys.stderr)
        return 1

    inputs = find_inputs(args.src, args.dst)
    src = os.path.realpath(args.src)
    dst = os.path.abspath(args.dst)
    pending = []
    skipped = 0
    for relative in inputs:
        in_path = os.path.join(src, relative)
        out_path = os.path.join(dst, relative)
        if is_done(in_path, out_path, args.rate):
            skipped += 1
        else:
            pending.append((relative, in_path, out_path))

    converted = 0
    failures = []
    started = time.monotonic()
    cluster = None
    if not pending:
        print(f"converted 0, skipped {skipped}, failed 0 (0.00 s)")
        return 0
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # Loopback only: a batch on one machine opens no port to the network.
        cluster = LocalCluster(n_workers=args.workers or _processors(), threads_per_worker=1,
                               processes=True, host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    advance, finish = _progress(len(inputs))
    for _ in range(skipped):
        advance()
    interrupted = False
    try:
        futures = {}
        for relative, in_path, out_path in pending:
            future = client.submit(convert_one, in_path, out_path, args.rate, args.n_tap, pure=False)
            futures[future] = relative
        for future in as_completed(futures):
            relative = futures[future]
            try:
                outcome, reason = future.result()
            except Exception as error:  # a worker that died, or a task that raised
                outcome, reason = "failed", f"{relative}: {error}"
            if outcome == "converted":
                converted += 1
            else:
                failures.append((relative, reason))
            advance()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        finish()
        client.close()
        if cluster is not None:
            cluster.close()

    if interrupted:
        # End by the signal itself, so that a calling shell sees the interrupt and stops.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)

    elapsed = time.monotonic() - started
    print(f"converted {converted}, skipped {skipped}, failed {len(failures)} ({elapsed:.2f} s)")
    for relative, reason in sorted(failures):
        print(f"failed: {relative}: {reason}")
    return 1 if failures else 0


if __name__ == "__main__":
    # Run as tavori.batch, not __main__, so that the workers find convert_one by its name.
    from tavori.batch import main as batch_main

    sys.exit(batch_main())
