#!/usr/bin/env bash
# Wall time and peak memory of tavori, sox and ffmpeg converting ten minutes of stereo between
# every pair of the three rates. The three commands run in turn, round after round, on the
# same files in the same run; the table gives the median of the rounds.
#
#   bash bench/compare.sh [rounds]      (default 5; needs sox, ffmpeg and /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTAVORI_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tavori >/dev/null
tavori=build-release/tavori

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for rate in 11025 22050 44100; do
  sox -n -r "$rate" -c 2 -b 16 "$work/in-$rate.wav" synth 600 sine 440 sine 1000 synth 600 sine amod 0.3 gain -3
done

# Prints "seconds peak_kib" for one run of the command.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '| conversion | tavori s | sox s | ffmpeg s | tavori/sox | tavori/ffmpeg | tavori MiB | sox MiB | ffmpeg MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for in_rate in 11025 22050 44100; do
  for target in 11 22 44; do
    case $target in 11) out_rate=11025 ;; 22) out_rate=22050 ;; 44) out_rate=44100 ;; esac
    input="$work/in-$in_rate.wav"
    : >"$work/t"; : >"$work/s"; : >"$work/f"
    for ((round = 0; round < rounds; round++)); do
      measure "$tavori" "$input" "$work/out-tavori.wav" "$target" >>"$work/t"
      measure sox "$input" -r "$out_rate" "$work/out-sox.wav" >>"$work/s"
      measure ffmpeg -nostdin -loglevel error -y -i "$input" -ar "$out_rate" "$work/out-ffmpeg.wav" >>"$work/f"
    done
    t=$(cut -d' ' -f1 "$work/t" | median); s=$(cut -d' ' -f1 "$work/s" | median); f=$(cut -d' ' -f1 "$work/f" | median)
    tm=$(cut -d' ' -f2 "$work/t" | sort -n | tail -1); sm=$(cut -d' ' -f2 "$work/s" | sort -n | tail -1)
    fm=$(cut -d' ' -f2 "$work/f" | sort -n | tail -1)
    awk -v name="$in_rate -> $out_rate" -v t="$t" -v s="$s" -v f="$f" -v tm="$tm" -v sm="$sm" -v fm="$fm" 'BEGIN {
      printf "| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f |\n", name, t, s, f, t / s, t / f, tm / 1024, sm / 1024, fm / 1024
    }'
  done
done
printf '\n%s, %s processors; %d rounds.\n' "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" "$(nproc)" "$rounds"
