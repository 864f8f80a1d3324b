#pragma once
// Single-precision matrix product from the system's OpenBLAS, loaded on first
// use so that processes which never batch-build a graph never load it.

namespace kvl::graph {

// cblas_sgemm's signature (row-major order and transposition as CBLAS codes).
using SgemmFn = void (*)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float *a,
                         int lda, const float *b, int ldb, float beta, float *c, int ldc);
constexpr int kCblasRowMajor = 101, kCblasNoTrans = 111, kCblasTrans = 112;

// The library's cblas_sgemm, or nullptr when no OpenBLAS can be loaded.
SgemmFn blas_sgemm();

}  // namespace kvl::graph
