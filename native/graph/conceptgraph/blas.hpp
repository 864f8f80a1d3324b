#pragma once
// Single-precision matrix product from the system's OpenBLAS, loaded on first
// use so that processes which never batch-build a graph never load it.

namespace kvl::graph {

constexpr int kCblasRowMajor = 101, kCblasNoTrans = 111, kCblasTrans = 112;

// True when an OpenBLAS could be loaded.
bool blas_available();

// cblas_sgemm (row-major order and transposition as CBLAS codes), callable
// without the GIL. False, with `c` untouched, when no OpenBLAS is loaded or
// the process is exiting: the caller then compares exactly.
bool blas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float *a, int lda,
                const float *b, int ldb, float beta, float *c, int ldc);

}  // namespace kvl::graph
