#!/usr/bin/env bash
# Installs what the build, the tests, the fuzz target, the Python module, the benchmarks, the
# check of the installed library and the Markdown made from the manual page need on Debian.
set -euo pipefail
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update
as_root apt-get install -y cmake g++ make googletest libgtest-dev libbenchmark-dev python3 \
  sox ffmpeg sndfile-programs clang libclang-rt-14-dev time \
  python3-numpy python3-scipy python3-matplotlib strace groff-base mandoc pandoc \
  pkg-config libsoxr-dev libsamplerate0-dev \
  pybind11-dev python3-dev python3-venv python3-wheel python3-pytest python3-resampy libsoxr0 \
  python3-distributed python3-tqdm python3-mypy
as_root apt-get install -y libsndfile1-dev libflac-dev libmpg123-dev flac
# The benchmarks' further peers: FFmpeg's swresample, speexdsp and zita-resampler.
as_root apt-get install -y libswresample-dev libavutil-dev libspeexdsp-dev libzita-resampler-dev
