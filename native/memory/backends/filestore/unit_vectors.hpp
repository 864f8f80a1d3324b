#pragma once
// Unit-length vectors: float32 rows for the index, and half-precision
// copies that the exact scan prefilters with (half the bytes to stream).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kvl::filestore {

// Largest gap between half_dot of a unit query and a half copy and the
// cosine of the originals, kept well above its bound: rounding each unit
// component to half precision costs at most 2^-11 relative (2^-25 absolute
// below the normal range), so about 4.9e-4 over the sum (Cauchy-Schwarz,
// unit vectors); the float32 query and accumulation over 16 lanes add at most
// (n/16) * 2^-24, about 6e-6 for 1,536 wide vectors, growing with the width.
inline double prefilter_slack(size_t width) { return 2e-3 + (double)width * 1e-8; }

// Inner product of two float32 vectors over 16 float32 lanes, summed in double.
double unit_dot(const float *a, const float *b, size_t n);

// Inner product of a float32 vector and a half-precision one, likewise.
double half_dot(const float *a, const uint16_t *b, size_t n);

// The IEEE half-precision bits nearest to x (ties to even).
uint16_t to_half(float x);

// Calls rows(begin, end) over ranges covering [0, count), spread over the
// cores when count rows of `width` are enough work to be worth it. rows must
// not touch interpreter state.
void for_row_ranges(size_t count, size_t width, const std::function<void(size_t, size_t)> &rows);

// Unit-length float32 copy of a double vector.
void to_unit(const std::vector<double> &v, std::vector<float> &out);

}  // namespace kvl::filestore
