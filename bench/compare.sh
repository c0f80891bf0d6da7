#!/usr/bin/env bash
# Wall time and peak memory of tavori against sox, ffmpeg, the build of an earlier commit and
# the file system's floors, converting stereo white noise between every pair of the three
# rates, to a new file and over an existing one; then a batch of new files converted in
# parallel, the option mode on a 24-bit and a float WAV from 44100 to 48000 Hz, and a piped
# input that stalls. Every program of a table runs in the same run on
# the same files, round after round (the order rotates each round), and the table gives the
# median of the rounds, since the peers' own times move by a fifth from one run to the next on
# a shared machine. The load of the machine is printed before and after, so that a noisy run
# shows.
#
#   bash bench/compare.sh [rounds]          (default 5; needs git, cmake, sox, ffmpeg, /usr/bin/time)
#
# Settings from the environment, with their defaults:
#   ROUNDS=5                 rounds of every measurement (the argument wins)
#   SECONDS_OF_SOUND=600     length of the files of the conversion tables
#   BATCH_FILES=30           files in the batch, each SECONDS_OF_SOUND/10 long
#   BATCH_SECONDS            (or set it directly)
#   REFERENCE_COMMIT=8d8e234 the earlier build to compare TAVORI_THREADS=1 with, both on one thread
#   BUILD_JOBS=$(nproc)      parallel jobs of the two builds
#   TMPDIR                   where the sound files go (about 1.3 GB at the defaults)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

rounds=${1:-${ROUNDS:-5}}
seconds_of_sound=${SECONDS_OF_SOUND:-600}
batch_files=${BATCH_FILES:-30}
batch_seconds=${BATCH_SECONDS:-$(((seconds_of_sound + 9) / 10))}
reference_commit=${REFERENCE_COMMIT:-8d8e234}
processors=$(nproc)
build_jobs=${BUILD_JOBS:-$processors}
stall_seconds=2
for value in "$rounds" "$seconds_of_sound" "$batch_files" "$batch_seconds" "$build_jobs"; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: not a whole number from 1 up: $value" >&2; exit 2; }
done
rates=(11025 22050 44100)
if ((rounds == 1)); then of_rounds='one round'; else of_rounds="medians of $rounds rounds"; fi

# The "all threads" runs must not inherit a limit from the caller's shell.
unset TAVORI_THREADS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

cpu_field() { lscpu | sed -n "s/^$1: *//p" | head -n 1; }
printf 'Machine: %s, family %s model %s, %s processors (%s usable by this run).\n' \
  "$(cpu_field 'Model name')" "$(cpu_field 'CPU family')" "$(cpu_field 'Model')" "$(cpu_field 'CPU(s)')" "$processors"

# --- Programs -----------------------------------------------------------------------------------

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTAVORI_TESTS=OFF >/dev/null
cmake --build build-release -j "$build_jobs" --target tavori tavori_dsp >/dev/null
tavori=$PWD/build-release/tavori

# The earlier build comes from the history, not from a checkout, so no worktree is involved.
mkdir "$work/reference-src"
git archive --format=tar "$reference_commit" | tar -x -C "$work/reference-src"
cmake -S "$work/reference-src" -B "$work/reference-build" -DCMAKE_BUILD_TYPE=Release -DTAVORI_TESTS=OFF >/dev/null
cmake --build "$work/reference-build" -j "$build_jobs" --target tavori >/dev/null
reference=$work/reference-build/tavori
reference_name=$(git rev-parse --short "$reference_commit")

# --- Measuring ----------------------------------------------------------------------------------

# Runs a command and appends "seconds peak_kib" to the file named first. The output goes to a
# log that is shown if the command fails.
measure() {
  local into=$1 start end
  shift
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/log" 2>&1; then
    printf 'compare.sh: failed: %s\n' "$*" >&2
    tail -n 5 "$work/log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  printf '%s %s\n' "$(elapsed "$start" "$end")" "$(cat "$work/rss")" >>"$into"
}

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of() { cut -d' ' -f1 "$1" | median; }
peak_of() { cut -d' ' -f2 "$@" | sort -n | tail -n 1; }

# The runnable count is of this instant, and counts this script; the averages carry the builds.
load_line() {
  local one five fifteen threads rest
  read -r one five fifteen threads rest </proc/loadavg
  printf 'Load %s: %s %s %s over 1, 5 and 15 minutes; %s threads runnable/existing.\n' \
    "$1" "$one" "$five" "$fifteen" "$threads"
}

# tavori's target is the rate in kHz: 11, 22 or 44.
khz() { echo "${1:0:2}"; }

noise() { # noise RATE SECONDS FILE: stereo white noise, independent channels, the same every run
  sox -R -r "$1" -c 2 -n -b 16 "$3" synth "$2" whitenoise gain -3
}

# --- Conversion tables --------------------------------------------------------------------------

# The first seven write a new file, the last two over the file of their previous run.
contenders=(tavori threads1 threads4 reference sox ffmpeg floor replace floor_replace)

# Runs one contender on one conversion. A floor reads the input and copies a file the size of
# the output, which is what any converter has to do at the least; over an existing file, ext4
# writes out the new blocks when the old ones are let go, for cp's truncation as for a rename.
# Every run starts with nothing left to write back and no freed blocks left to discard: the
# previous run's hundred megabytes would otherwise still be going to the disk, and since the
# rotation keeps the same neighbours, always for the same contender.
# shellcheck disable=SC2016 # the floor's little script expands its own arguments
convert_with() {
  local name=$1 input=$2 rate=$3 out=$work/out-$1.wav times=$work/times-$1
  case $name in replace | floor_replace) ;; *) rm -f "$out" ;; esac
  sync
  case $name in
    tavori | replace) measure "$times" "$tavori" "$input" "$out" "$(khz "$rate")" ;;
    threads1) TAVORI_THREADS=1 measure "$times" "$tavori" "$input" "$out" "$(khz "$rate")" ;;
    threads4) TAVORI_THREADS=4 measure "$times" "$tavori" "$input" "$out" "$(khz "$rate")" ;;
    reference) TAVORI_THREADS=1 measure "$times" "$reference" "$input" "$out" "$(khz "$rate")" ;;
    sox) measure "$times" sox "$input" -r "$rate" "$out" ;;
    ffmpeg) measure "$times" ffmpeg -nostdin -loglevel error -y -i "$input" -ar "$rate" "$out" ;;
    floor | floor_replace)
      measure "$times" sh -c 'cat "$1" >/dev/null && cp "$2" "$3"' floor "$input" "$work/sized.wav" "$out" ;;
  esac
}

for rate in "${rates[@]}"; do
  noise "$rate" "$seconds_of_sound" "$work/in-$rate.wav"
done

printf 'Programs: tavori %s%s, reference %s, %s, ffmpeg %s.\n' \
  "$(git rev-parse --short HEAD)" "$(git diff --quiet HEAD -- src CMakeLists.txt || echo ' with local changes')" \
  "$reference_name" "$(sox --version | sed 's/^sox: *//')" "$(ffmpeg -version | awk 'NR == 1 { print $3 }')"
printf 'Sound: %s s of 16-bit stereo white noise per conversion, 256 taps; %s.\n' \
  "$seconds_of_sound" "$of_rounds"
load_line before

printf '\nNew files: each output is removed before each run. The floor reads the input and copies a file\n'
printf 'of the output'\''s size to a new name. %s runs with TAVORI_THREADS=1, like threads=1; the\n' "$reference_name"
printf 'memory is the peak of every tavori run of the conversion, over an existing file too.\n\n'
printf '| conversion | tavori s | threads=1 s | threads=4 s | %s threads=1 s | sox s | ffmpeg s | floor s | tavori/sox | tavori/floor | tavori/threads=4 | threads=1/%s | tavori MiB |\n' \
  "$reference_name" "$reference_name"
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
replace_rows=''
differing=()
for in_rate in "${rates[@]}"; do
  for out_rate in "${rates[@]}"; do
    input=$work/in-$in_rate.wav
    # The floors need their output-sized file; then a round that is not counted warms the
    # caches and leaves the files that the next runs replace.
    "$tavori" "$input" "$work/sized.wav" "$(khz "$out_rate")" >/dev/null 2>&1
    for name in "${contenders[@]}"; do convert_with "$name" "$input" "$out_rate"; done
    rm -f "$work"/times-*
    for ((round = 0; round < rounds; round++)); do
      for ((i = 0; i < ${#contenders[@]}; i++)); do
        convert_with "${contenders[(i + round) % ${#contenders[@]}]}" "$input" "$out_rate"
      done
    done
    for name in threads1 threads4 reference replace; do
      cmp -s "$work/out-tavori.wav" "$work/out-$name.wav" || differing+=("$in_rate -> $out_rate ($name)")
    done
    awk -v name="$in_rate -> $out_rate" -v t="$(median_of "$work/times-tavori")" \
      -v t1="$(median_of "$work/times-threads1")" -v t4="$(median_of "$work/times-threads4")" \
      -v r="$(median_of "$work/times-reference")" -v s="$(median_of "$work/times-sox")" \
      -v f="$(median_of "$work/times-ffmpeg")" -v io="$(median_of "$work/times-floor")" \
      -v kib="$(peak_of "$work/times-tavori" "$work/times-threads1" "$work/times-threads4" "$work/times-replace")" 'BEGIN {
      printf "| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.2f | %.1f |\n",
        name, t, t1, t4, r, s, f, io, t / s, t / io, t / t4, t1 / r, kib / 1024
    }'
    replace_rows+=$(awk -v name="$in_rate -> $out_rate" -v t="$(median_of "$work/times-replace")" \
      -v io="$(median_of "$work/times-floor_replace")" \
      'BEGIN { printf "| %s | %.3f | %.3f | %.2f |", name, t, io, t / io }')$'\n'
    rm -f "$work"/out-*.wav "$work/sized.wav"
  done
done
if ((${#differing[@]} == 0)); then
  printf '\nThe outputs of tavori at every thread count, over an existing file too, and of %s are byte-identical in every conversion.\n' "$reference_name"
else
  printf '\nOutputs that differ from tavori'\''s:'
  printf ' %s;' "${differing[@]}"
  printf '\n'
fi
rm -f "$work"/in-*.wav

printf '\nAn existing file replaced: tavori writes over the output of its previous run, in the same\n'
printf 'rounds as the new files. The floor reads the input and copies a file of the output'\''s size\n'
printf 'over an existing one.\n\n'
printf '| conversion | tavori s | floor s | tavori/floor |\n|---|---|---|---|\n'
printf '%s' "$replace_rows"

# --- Batch --------------------------------------------------------------------------------------

mkdir "$work/batch-in" "$work/batch-out"
noise 44100 "$batch_seconds" "$work/batch-in/00.wav"
for ((i = 1; i < batch_files; i++)); do
  cp "$work/batch-in/00.wav" "$(printf '%s/batch-in/%02d.wav' "$work" "$i")"
done

batch_with() { # every file of the batch from 44100 to 22050 Hz to a new name, as many at once as there are processors
  local name=$1 start end
  rm -f "$work"/batch-out/*.wav
  sync
  start=$EPOCHREALTIME
  if ! (cd "$work/batch-in" && printf '%s\n' *.wav | case $name in
    tavori) xargs -P "$processors" -I{} "$tavori" {} ../batch-out/{} 22 ;;
    threads1) TAVORI_THREADS=1 xargs -P "$processors" -I{} "$tavori" {} ../batch-out/{} 22 ;;
    sox) xargs -P "$processors" -I{} sox {} -r 22050 ../batch-out/{} ;;
  esac) >"$work/log" 2>&1; then
    printf 'compare.sh: the %s batch failed\n' "$name" >&2
    tail -n 5 "$work/log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  printf '%s\n' "$(elapsed "$start" "$end")" >>"$work/batch-$name"
}

batch_names=(tavori threads1 sox)
for name in "${batch_names[@]}"; do batch_with "$name" && rm "$work/batch-$name"; done # not counted
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < ${#batch_names[@]}; i++)); do
    batch_with "${batch_names[(i + round) % ${#batch_names[@]}]}"
  done
done
sox_batch=$(median <"$work/batch-sox")
printf '\nBatch: %s new files of %s s of stereo from 44100 to 22050 Hz, %s at once (xargs -P); %s.\n\n' \
  "$batch_files" "$batch_seconds" "$processors" "$of_rounds"
printf '| batch | wall s | /sox |\n|---|---|---|\n'
for name in "${batch_names[@]}"; do
  case $name in tavori) label=tavori ;; threads1) label='tavori, TAVORI_THREADS=1' ;; sox) label=sox ;; esac
  awk -v name="$label" -v t="$(median <"$work/batch-$name")" -v s="$sox_batch" \
    'BEGIN { printf "| %s | %.3f | %.2f |\n", name, t, t / s }'
done
rm -rf "$work/batch-in" "$work/batch-out"

# --- Any rate: the option mode -----------------------------------------------------------------

# A 24-bit and a float WAV of stereo noise, 44100 -> 48000 Hz at the default quality (high),
# against sox and ffmpeg at their defaults and against the library's one-shot of the same
# samples in memory plus the floor (a plain read of the input and a copy of the output's size).
c++ -std=c++20 -O2 -ffp-contract=off -Iinclude bench/oneshot_time.cpp build-release/src/dsp/libtavori.a -pthread \
  -o "$work/oneshot_time"
noise 44100 "$seconds_of_sound" "$work/any-16.wav"
sox "$work/any-16.wav" -b 24 "$work/any-24.wav"
sox "$work/any-16.wav" -e floating-point -b 32 "$work/any-f32.wav"
rm -f "$work/any-16.wav"
any_with() { # any_with NAME FORMAT: one run of one contender on the file of that format
  local name=$1 format=$2 input=$work/any-$2.wav out=$work/any-out-$1.wav times=$work/any-times-$1-$2 codec
  rm -f "$out"
  sync
  case $format in 24) codec=pcm_s24le ;; f32) codec=pcm_f32le ;; esac
  case $name in
    tavori) measure "$times" "$tavori" --quiet -r 48000 "$input" "$out" ;;
    sox) measure "$times" sox "$input" -r 48000 "$out" ;;
    ffmpeg) measure "$times" ffmpeg -nostdin -loglevel error -y -i "$input" -ar 48000 -c:a "$codec" "$out" ;;
    floor)
      head -c "$(($(stat -c %s "$input") * 48000 / 44100))" /dev/zero >"$work/any-sized.wav"
      measure "$times" sh -c 'cat "$1" >/dev/null && cp "$2" "$3"' floor "$input" "$work/any-sized.wav" "$out" ;;
  esac
}
any_names=(tavori sox ffmpeg floor)
for format in 24 f32; do
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < ${#any_names[@]}; i++)); do
      any_with "${any_names[(i + round) % ${#any_names[@]}]}" "$format"
    done
  done
done
oneshot=$("$work/oneshot_time" 44100 48000 2 "$seconds_of_sound")
printf '\nAny rate: %s s of stereo noise from 44100 to 48000 Hz, tavori -r 48000 (high) against sox and\n' "$seconds_of_sound"
printf 'ffmpeg at their defaults; one-shot+floor is the library'\''s one-shot on every processor (%.3f s, the\n' "$oneshot"
printf 'fastest of 3) plus a plain read of the input and a copy of the output'\''s size; %s.\n\n' "$of_rounds"
printf '| input | tavori s | sox s | ffmpeg s | one-shot+floor s | tavori/sox | tavori/ffmpeg | tavori/(one-shot+floor) | tavori MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for format in 24 f32; do
  case $format in 24) label='24-bit WAV' ;; f32) label='float WAV' ;; esac
  awk -v name="$label" -v t="$(median_of "$work/any-times-tavori-$format")" -v s="$(median_of "$work/any-times-sox-$format")" \
    -v f="$(median_of "$work/any-times-ffmpeg-$format")" -v fl="$(median_of "$work/any-times-floor-$format")" -v o="$oneshot" \
    -v m="$(peak_of "$work/any-times-tavori-$format")" \
    'BEGIN { printf "| %s | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.1f |\n", name, t, s, f, o + fl, t / s, t / f, t / (o + fl), m / 1024 }'
done
rm -f "$work"/any-*.wav

# --- Stalled pipe -------------------------------------------------------------------------------

# A slow source: the header and 64 KiB of sound, nothing for two seconds, then the rest. A
# reader that sleeps while it waits spends a small part of the wall time on the processor.
noise 44100 5 "$work/stall.wav"
first=$((44 + 65536))
stall_row() { # stall_row LABEL PROGRAM INPUT [NAME=VALUE ...]: one run, with those settings in its environment
  local label=$1 program=$2 input=$3 wall user sys
  shift 3
  if ! { head -c "$first" "$work/stall.wav"; sleep "$stall_seconds"; tail -c "+$((first + 1))" "$work/stall.wav"; } |
    env "$@" /usr/bin/time -f '%e %U %S' -o "$work/stall-time" "$program" "$input" "$work/stall-out.wav" 22 >"$work/log" 2>&1; then
    printf 'compare.sh: the stalled pipe failed for %s\n' "$label" >&2
    tail -n 5 "$work/log" >&2
    exit 1
  fi
  read -r wall user sys <"$work/stall-time"
  awk -v name="$label" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "| %s | %.2f | %.2f | %.2f | %.0f%% |\n", name, w, u, s, 100 * (u + s) / w }'
}
printf '\nStalled pipe: 5 s of stereo from 44100 to 22050 Hz read from a pipe that stops for %s s after 64 KiB.\n\n' "$stall_seconds"
printf '| program | wall s | user s | sys s | CPU/wall |\n|---|---|---|---|---|\n'
stall_row tavori "$tavori" -
stall_row 'tavori, TAVORI_THREADS=1' "$tavori" - TAVORI_THREADS=1
stall_row "$reference_name" "$reference" /dev/stdin # builds before 8d8e234 know no "-"

printf '\n'
load_line after
