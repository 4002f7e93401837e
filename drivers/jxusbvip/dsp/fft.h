// A small in-place FFT: the radix-2 complex transform with bit-reversal and
// trigonometric recurrence, and the real-input transform built on the
// half-length complex one with the split step. Arrays are indexed from 1: a
// complex array of N points occupies elements 1..2N as re, im pairs, a real
// array of N samples elements 1..N; the caller's buffer includes element 0.
// Direction +1 uses the kernel e^(-2 pi i kn / N); nothing is scaled.
//
// Sines come from a quarter-wave table of 513 entries (steps of pi / 1024),
// so the transforms are accurate up to 1024 points only: larger sizes (and
// sizes that are not powers of two) are refused and leave the data alone.
#pragma once

#include <cstdint>

constexpr int32_t kFftSineTableSize = 513;
constexpr int32_t kFftMaxPoints = 1024;

// Fills the sine table; call once before any transform (the state machine
// does at its start).
void InitSineTable();
// sin(x) from the table, the angle cut toward zero to a multiple of pi / 1024.
float TableSine(float x);

// X[k] = sum over n of x[n] e^(-direction 2 pi i kn / N) for N points in
// data[1..2N]. Returns 1, or 0 (nothing done) when N is not a power of two
// from 1 to 1024 or direction is not +1 or -1.
int32_t ComplexFFT(float* data, int32_t n, int32_t direction);

// +1: the forward transform of N real samples in data[1..N], packed:
// element 1 = X[0], element 2 = X[N/2], elements 2k + 1, 2k + 2 = Re, Im X[k]
// for k = 1..N/2 - 1. -1: the inverse of a packed spectrum, giving the
// samples times N / 2. Returns 1, or 0 (nothing done) when N is not a power
// of two from 4 to 1024 or direction is not +1 or -1.
int32_t RealFFT(float* data, int32_t n, int32_t direction);

// From a packed spectrum of N samples: output[0] := X[0]^2,
// output[k] := |X[k]|^2 for k = 1..N/2 - 1, output[N/2] := X[N/2]^2.
void PowerSpectrum(const float* packed, float* output, int32_t n);
