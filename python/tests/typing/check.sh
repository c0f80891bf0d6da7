#!/bin/sh
# The type stub, checked by mypy: the typical calls pass, and a rate given as a string fails.
# $1 is the Python that has mypy; the stub is read from the source tree.
set -eu
python=$1
cd "$(dirname "$0")"
export MYPYPATH=../..
"$python" -m mypy --strict --no-incremental --cache-dir=/dev/null typical_calls.py
if output=$("$python" -m mypy --strict --no-incremental --cache-dir=/dev/null wrong_call.py); then
  echo "mypy took a rate given as a string"; exit 1
fi
echo "$output" | grep -q 'Argument 2 to "resample" has incompatible type "str"' || { echo "$output"; exit 1; }
