// The pieces the filter design and the straightforward resampler are made of, for this
// library's own files and its tests; the rest of the program needs only dsp.h.
#pragma once

namespace tavori {

// Zeroth-order modified Bessel function of the first kind; refuses x above 50.
float in0(float x);
float sinc(float t, float fc);

void zero_floats(float* p, int n);
void copy_floats(const float* src, float* dst, int n);
// Sum of a[k] × b[k] in ascending k, rounded to single precision after every addition.
float dot_product(const float* a, const float* b, int n);

}  // namespace tavori
