// The pieces the filter design and the straightforward resampler are made of, for this
// library's own files and its tests; the rest of the program needs only dsp.h.
#pragma once

#include <cstdint>

namespace tavori {

// Zeroth-order modified Bessel function of the first kind; throws std::invalid_argument
// for x above 50.
float in0(float x);
float sinc(float t, float fc);

void zero_floats(float* p, int n);
void copy_floats(const float* src, float* dst, int n);
// Sum of a[k] × b[k] in ascending k, rounded to single precision after every addition.
float dot_product(const float* a, const float* b, int n);

// The sample conversions one value at a time, with the contracts of pcm_to_float and
// float_to_pcm: the straightforward row's, which the vector ones are held against.
void pcm_to_float_straightforward(int n, const int16_t* src, float* dst, int stride);
int float_to_pcm_straightforward(int n, const float* src, int16_t* dst, int stride);

}  // namespace tavori
