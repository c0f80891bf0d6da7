#!/usr/bin/env bash
# libtavori-files as its users take it, installed: a CMake project (tavori::files) and a
# compiler given pkg-config's flags (tavori-files) build a program that converts a file
# through tavori::convert_file, which writes the option mode's bytes, and a failure reaches
# it as a file_error carrying the errno.
# Arguments: the build folder, the compiler, the consumer's source folder, the program, a WAV.
set -euo pipefail
build=$1 compiler=$2 consumer=$3 program=$4 wav=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
test -f "$work/prefix/include/tavori/files.h"

cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$compiler" \
  >"$work/log" 2>&1 && cmake --build "$work/cmake" >>"$work/log" 2>&1 ||
  { cat "$work/log"; echo "a CMake consumer of tavori::files does not build"; exit 1; }
pc_dir=$(dirname "$(find "$work/prefix" -name tavori-files.pc)")
read -ra flags <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tavori-files)"
"$compiler" -std=c++20 -o "$work/by-pkg-config" "$consumer/convert.cpp" "${flags[@]}"

"$program" --quiet -r 48000 "$wav" "$work/expected.wav"
for converter in "$work/cmake/convert" "$work/by-pkg-config"; do
  rm -f "$work/out.wav"
  "$converter" "$wav" "$work/out.wav" 48000 >"$work/said"
  grep -qx '[0-9]* frames' "$work/said"
  cmp "$work/expected.wav" "$work/out.wav"
  if "$converter" "$work/missing.wav" "$work/out.wav" 48000 2>"$work/error"; then
    echo "a missing input converted"; exit 1
  fi
  grep -q "missing.wav: .*(errno 2)" "$work/error" || { cat "$work/error"; exit 1; }
done
