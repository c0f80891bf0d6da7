#!/usr/bin/env bash
# Every dynamic symbol that a shared libtavori defines belongs to the API of
# include/tavori/resampler.h: its functions, the resampler's members, and the type
# information and virtual tables of its types. Internals (the filter, the kernels, the
# segments) and the std:: templates instantiated inside stay hidden.
# Argument: the shared library.
set -euo pipefail
library=$1
public='^(tavori::(kernel_names(\[abi:cxx11\])?|kernel_usable|resample|version)\(|tavori::resampler::(~?resampler|operator=|settings|output_frames|max_output_frames|residual_delay|process|clipped|finished)\(|(typeinfo|typeinfo name|vtable) for tavori::(resampler|resampler_settings|oneshot_result)$)'
# The version node's own name is not a symbol of the API.
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/^[0-9a-f]+ . /, ""); print }' | c++filt)
test -n "$exported" || { echo "$library exports nothing"; exit 1; }
grep -q '^tavori::resampler::process(' <<<"$exported" || { echo "$library lacks the API"; exit 1; }
if stray=$(grep -Ev "$public" <<<"$exported"); then
  echo "$library exports symbols outside the API:"
  echo "$stray"
  exit 1
fi
