#!/usr/bin/env bash
# Wall time of tavori-batch on a tree of files against xargs -P running the command line (the
# option mode and the classic interface) and sox (its default quality), and against the batch
# at medium, with the classic filter and on a local Dask cluster: 30 files of one minute of stereo noise, 44100 to 22050 Hz, each tool on the same
# tree into a new folder, round after round, and the median of the rounds.
#
#   bash bench/batch_compare.sh [rounds]     (default 5; needs the build in build/, sox)
#
# Settings from the environment, with their defaults:
#   FILES=30 SECONDS_OF_SOUND=60   the tree
#   CPUS=$(all this process may use) the processors every tool runs on (taskset -c CPUS)
#   TMPDIR                         where the files go (about 320 MB at the defaults)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-5}
files=${FILES:-30}
seconds=${SECONDS_OF_SOUND:-60}
cpus=${CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
jobs=$(taskset -c "$cpus" nproc)
export PYTHONPATH=$root/build/python
# Compiled once, as an installed package is: the runs then load the bytecode.
/usr/bin/python3 -m compileall -q "$root/build/python/tavori"
tavori=$root/build/tavori
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
for ((i = 0; i < files; i++)); do
  sox -R -n -r 44100 -c 2 -b 16 "$work/src/file$i.wav" synth "$seconds" whitenoise vol 0.3
done

declare -A tools=(
  [batch]="/usr/bin/python3 -m tavori.batch $work/src \$out --rate 22050 >/dev/null"
  [batch-medium]="/usr/bin/python3 -m tavori.batch $work/src \$out --rate 22050 --quality medium >/dev/null"
  [batch-classic]="/usr/bin/python3 -m tavori.batch $work/src \$out --rate 22050 --n-tap 256 >/dev/null"
  [batch-dask]="/usr/bin/python3 -m tavori.batch $work/src \$out --rate 22050 --dask >/dev/null 2>&1"
  [xargs-tavori-r]="cd $work/src && printf '%s\n' *.wav | xargs -P $jobs -I{} $tavori -r 22050 {} \$out/{}"
  [xargs-tavori-classic]="cd $work/src && printf '%s\n' *.wav | TAVORI_THREADS=1 xargs -P $jobs -I{} $tavori {} \$out/{} 22 >/dev/null"
  [xargs-sox]="cd $work/src && printf '%s\n' *.wav | xargs -P $jobs -I{} sox {} -r 22050 \$out/{}"
)
names=(batch batch-medium batch-classic batch-dask xargs-tavori-r xargs-tavori-classic xargs-sox)
declare -A times
for ((round = 0; round < rounds; round++)); do
  for name in "${names[@]}"; do
    out=$work/out-$name-$round
    mkdir -p "$out"
    command=${tools[$name]//\$out/$out}
    start=$(date +%s.%N)
    taskset -c "$cpus" bash -c "$command"
    end=$(date +%s.%N)
    times[$name]+="$(echo "$end - $start" | bc) "
    rm -rf "$out"
  done
done
echo "$(lscpu | sed -n 's/^Model name: *//p'), processors $cpus ($jobs), $files files of $seconds s stereo 44100 -> 22050 Hz, medians of $rounds"
for name in "${names[@]}"; do
  median=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-22s %6.3f s\n' "$name" "$median"
done
