/*
 * Provides the numeric kernels behind the file store's vector search: float32 and half-precision
 * dot products, conversion of floats to half bits, unit scaling of double vectors, and a lazily
 * started thread pool that splits row ranges across cores. to_unit and to_half produce the rows
 * that unit_dot and half_dot later read. for_row_ranges runs the caller's loop over such rows
 * through the single process-wide KernelPool, whose run admits one caller at a time; any other
 * caller does its work alone on its own thread.
 */
#include "unit_vectors.hpp"

#include "common/vecmath.hpp"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace kvl::filestore {

// Two builds are made, one for AVX2 and a generic one, and the loader picks the one the CPU
// supports. Sixteen independent float accumulators give the vectoriser lanes to fill, and only the
// lane totals and the fewer than 16 tail products are summed in double.
__attribute__((target_clones("avx2", "default")))
double unit_dot(const float *a, const float *b, size_t n) {
    float lane[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) lane[l] += a[i + l] * b[i + l];
    double sum = 0.0;
    for (int l = 0; l < 16; ++l) sum += lane[l];
    for (; i < n; ++i) sum += (double)a[i] * (double)b[i];
    return sum;
}

namespace {

// Widens half bits to float: the exponent is rebiased from 15 to 127 by adding 112, and the 10
// mantissa bits move to the top of float's 23. Example: 0x3C00 has exponent 15 and mantissa 0,
// giving 1.0f. A zero exponent (zero or subnormal) is scaled directly; exponent 31 keeps infinity
// or NaN with its payload.
float half_to_float(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF, bits;
    if (exp == 0) {
        float magnitude = (float)mant * (1.0f / 16777216.0f);  // subnormal: mant * 2^-24
        return sign ? -magnitude : magnitude;
    }
    if (exp == 31) bits = sign | 0x7F800000u | (mant << 13);
    else bits = sign | ((exp + 112) << 23) | (mant << 13);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double half_dot_portable(const float *a, const uint16_t *b, size_t n) {
    float lane[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) lane[l] += a[i + l] * half_to_float(b[i + l]);
    double sum = 0.0;
    for (int l = 0; l < 16; ++l) sum += lane[l];
    for (; i < n; ++i) sum += (double)a[i] * (double)half_to_float(b[i]);
    return sum;
}

// Uses the same lane layout as the portable loop: low holds lanes 0 to 7 and high lanes 8 to 15 of
// each 16-element block, with F16C converting eight halves at a time. The tail uses the scalar
// conversion.
__attribute__((target("avx2,f16c"))) double half_dot_f16c(const float *a, const uint16_t *b, size_t n) {
    __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 b_low = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(b + i)));
        __m256 b_high = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(b + i + 8)));
        low = _mm256_add_ps(low, _mm256_mul_ps(_mm256_loadu_ps(a + i), b_low));
        high = _mm256_add_ps(high, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), b_high));
    }
    float lane[16];
    _mm256_storeu_ps(lane, low);
    _mm256_storeu_ps(lane + 8, high);
    double sum = 0.0;
    for (int l = 0; l < 16; ++l) sum += lane[l];
    for (; i < n; ++i) sum += (double)a[i] * (double)half_to_float(b[i]);
    return sum;
}

// Checked once during static initialisation. half_dot branches on it on every call, since the F16C
// path needs both features.
const bool HAS_F16C = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");

}  // namespace

double half_dot(const float *a, const uint16_t *b, size_t n) {
    return HAS_F16C ? half_dot_f16c(a, b, n) : half_dot_portable(a, b, n);
}

uint16_t to_half(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    uint16_t sign = (uint16_t)((bits >> 16) & 0x8000);
    uint32_t magnitude = bits & 0x7FFFFFFFu;
    // NaN keeps its sign but becomes one quiet NaN, its payload dropped.
    if (magnitude >= 0x7F800000u) return sign | (magnitude > 0x7F800000u ? 0x7E00 : 0x7C00);  // NaN, infinity
    if (magnitude >= 0x477FF000u) return sign | 0x7C00;  // rounds past the largest half
    if (magnitude < 0x38800000u) {
        // Below the normal range: a multiple of 2^-24, rounded to even.
        float f;
        std::memcpy(&f, &magnitude, 4);
        return sign | (uint16_t)std::nearbyint(f * 16777216.0f);
    }
    // In the normal range the exponent is rebiased and the top 10 mantissa bits are kept. rest
    // holds the 13 dropped bits, and 0x1000 is exactly half a unit in the last place: a larger
    // rest rounds up, and an equal one rounds up only when half is odd.
    uint32_t half = (((magnitude >> 23) - 112) << 10) | ((magnitude & 0x7FFFFF) >> 13);
    uint32_t rest = magnitude & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // a carry moves into the exponent, as it should
    return sign | (uint16_t)half;
}

namespace {

// Helper threads for the batch kernel, started on first use and kept for
// later searches. A forked child gets a new set on its first use (threads do
// not survive fork); the parent's is left to the child's exit.
class KernelPool {
  public:
    static KernelPool &get() {
        // Registered once. In a forked child the pointer is cleared, so the next get builds a pool
        // with live threads; the parent's object is never freed or joined.
        static bool hooked = (pthread_atfork(nullptr, nullptr, [] { instance() = nullptr; }), true);
        (void)hooked;
        if (!instance()) instance() = new KernelPool();
        return *instance();
    }

    size_t helpers() const { return threads_.size(); }

    // Runs part(0) .. part(parts - 1) across the helpers and the calling
    // thread; false (nothing run) when another caller is using the pool.
    bool run(size_t parts, const std::function<void(size_t)> &part) {
        // A second caller during a run gets false at once instead of waiting, and does its rows
        // itself.
        std::unique_lock<std::mutex> busy(call_, std::try_to_lock);
        if (!busy) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            part_ = &part;
            parts_ = parts;
            next_ = 0;
            unfinished_ = parts;
            // Helpers wake on a changed generation rather than a flag, so a helper that finished
            // the previous run cannot mistake it for new work.
            ++generation_;
        }
        wake_.notify_all();
        // The caller takes parts too, so the run completes even with no helpers.
        work();
        std::unique_lock<std::mutex> lk(m_);
        // part refers into the caller's frame; waiting until every part has finished keeps helpers
        // from calling it after run returns. Helpers that wake late find part_ null or next_ at
        // parts_ and go back to waiting.
        done_.wait(lk, [&] { return unfinished_ == 0; });
        part_ = nullptr;
        return true;
    }

  private:
    static KernelPool *&instance() {
        static KernelPool *pool = nullptr;
        return pool;
    }

    KernelPool() {
        // hardware_concurrency may report 0, hence at least 1. The calling thread counts as one
        // core, so helpers start from 1.
        size_t cores = std::max(1u, std::thread::hardware_concurrency());
        try {
            for (size_t i = 1; i < cores; ++i) threads_.emplace_back([this] { serve(); }).detach();
        } catch (const std::system_error &) {
            // Fewer helpers, or none: the caller's thread does the rest.
        }
    }

    // Takes parts until none is left.
    void work() {
        while (true) {
            size_t index;
            const std::function<void(size_t)> *part;
            {
                std::lock_guard<std::mutex> lk(m_);
                if (!part_ || next_ >= parts_) return;
                index = next_++;
                part = part_;
            }
            (*part)(index);
            std::lock_guard<std::mutex> lk(m_);
            // unfinished_ drops only after a part has run, so done_ fires when the last part
            // finishes, not when it is handed out.
            if (--unfinished_ == 0) done_.notify_all();
        }
    }

    void serve() {
        uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock<std::mutex> lk(m_);
                wake_.wait(lk, [&] { return generation_ != seen; });
                seen = generation_;
            }
            work();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex call_, m_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t)> *part_ = nullptr;
    size_t parts_ = 0, next_ = 0, unfinished_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace

void for_row_ranges(size_t count, size_t width, const std::function<void(size_t, size_t)> &rows) {
    // Below a million products or so, handing out work costs more than it saves.
    if (count * width < (1u << 20)) return rows(0, count);
    KernelPool &pool = KernelPool::get();
    // Four parts per thread even out uneven progress. Example: 7 helpers give 32 parts, and 10,000
    // rows make a step of 313, so part 31 covers 9,703 to 10,000. Parts past count get the empty
    // range from count to count.
    size_t parts = 4 * (pool.helpers() + 1);
    size_t step = (count + parts - 1) / parts;
    std::function<void(size_t)> part = [&](size_t p) {
        rows(std::min(count, p * step), std::min(count, (p + 1) * step));
    };
    if (!pool.run(parts, part)) rows(0, count);
}

void to_unit(const std::vector<double> &v, std::vector<float> &out) {
    double length = norm(v.data(), v.size());
    // A vector whose norm is not positive yields all zeros instead of dividing by zero. Example:
    // [3, 4] has norm 5 and becomes [0.6, 0.8].
    double scale = length > 0.0 ? 1.0 / length : 0.0;
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = (float)(v[i] * scale);
}

}  // namespace kvl::filestore
