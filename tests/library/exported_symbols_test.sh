#!/usr/bin/env bash
# Every dynamic symbol that a shared libtavori defines belongs to the API of
# include/tavori/resampler.h: its functions, the resampler's and the errors' members, and the
# type information and virtual tables of its types, the errors' above all. Internals (the filter, the kernels, the
# segments) and the std:: templates instantiated inside stay hidden.
# Arguments: the shared library, and "files" for libtavori-files, whose API adds that of
# include/tavori/files.h.
set -euo pipefail
library=$1
errors='setting_error|input_value_error|part_frame_error|output_buffer_too_small|call_after_last_error'
functions='kernel_names(\[abi:cxx11\])?|kernel_usable|resample|resample_part|input_frames_for|part_block_frames|version'
if [ "${2:-}" = files ]; then
  errors="$errors|file_error|conversion_stopped"
  functions="$functions|convert_file"
fi
public='^(tavori::('"$functions"')\(|tavori::resampler::(~?resampler|operator=|settings|output_frames|max_output_frames|residual_delay|delay|max_delay|reset|process|clipped|finished)\(|tavori::('"$errors"')::~?('"$errors"')\(|(typeinfo|typeinfo name|vtable) for tavori::(resampler|resampler_settings|oneshot_result|frame_range|'"$errors"')$)'
# The version node's own name is not a symbol of the API.
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/^[0-9a-f]+ . /, ""); print }' | c++filt)
test -n "$exported" || { echo "$library exports nothing"; exit 1; }
grep -q '^tavori::resampler::process(' <<<"$exported" || { echo "$library lacks the API"; exit 1; }
# A caller catches an error by its type only if the type's information is the library's.
for error in ${errors//|/ }; do
  grep -qx "typeinfo for tavori::$error" <<<"$exported" || { echo "$library does not export the type of tavori::$error"; exit 1; }
done
if stray=$(grep -Ev "$public" <<<"$exported"); then
  echo "$library exports symbols outside the API:"
  echo "$stray"
  exit 1
fi
