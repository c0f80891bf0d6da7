#!/usr/bin/env bash
# The installed library as its users take it: a CMake project that sets no standard builds
# against the package, which carries C++20; a compiler given only pkg-config's flags is told
# by the header that it needs C++20; and pkg-config's flags leave a newer standard alone.
# Arguments: the build folder, the compiler, the consumer's source folder.
set -euo pipefail
build=$1 compiler=$2 consumer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }

cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$compiler" \
  >"$work/log" 2>&1 && cmake --build "$work/cmake" >>"$work/log" 2>&1 ||
  { cat "$work/log"; echo "a CMake consumer that sets no standard does not build"; exit 1; }
test "$("$work/cmake/consumer")" = "2400 frames"

pc_dir=$(dirname "$(find "$work/prefix" -name tavori.pc)")
read -ra flags <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tavori)"
if "$compiler" -std=gnu++17 -o "$work/old" "$consumer/consumer.cpp" "${flags[@]}" 2>"$work/errors"; then
  echo "the header builds under C++17"; exit 1
fi
grep -q 'tavori needs C++20 (-std=c++20)' "$work/errors" || { head -20 "$work/errors"; exit 1; }
# Clang 14 and GCC before 11 know C++23 only by its draft name.
newer=-std=c++23
echo 'int main() {}' | "$compiler" "$newer" -x c++ -fsyntax-only - 2>/dev/null || newer=-std=c++2b
"$compiler" "$newer" -DNEWER_THAN_CXX20 -o "$work/new" "$consumer/consumer.cpp" "${flags[@]}"
test "$("$work/new")" = "2400 frames"
