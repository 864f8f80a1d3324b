// SlidingWindowLimiter: at most `per_minute` accepted requests per key within
// a sliding window. Keys are the HTTP transport's token digests, so the
// limiter never holds a credential. Stale keys are swept only while more than
// _SWEEP_AT keys are stored, which bounds memory without a timer thread.
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/pylock.hpp"
#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

static constexpr size_t kSweepAt = 1024;

// The key's bytes; lone surrogates are kept, so distinct texts stay
// distinct keys.
static std::string key_bytes(nb::handle key) { return std::string(TextBytes(key, TextBytes::Form::escaped).view()); }

// One key's accepted hit times, oldest first, and the newest of them kept
// beside the queue: the sweep reads only that, once per key.
struct KeyWindow {
    std::deque<double> hits;
    double newest = 0.0;
};

static double time_arg(nb::handle now) {
    if (PyFloat_Check(now.ptr()) || PyLong_Check(now.ptr()) ||
        (!PyUnicode_Check(now.ptr()) && PyNumber_Check(now.ptr()) && !PyComplex_Check(now.ptr())))
        return float_arg(now);
    raise_arg_type("now", "float", now);
}

class SlidingWindowLimiter {
  public:
    SlidingWindowLimiter(nb::handle per_minute, nb::handle window)
        : per_minute_(int_arg_saturating(per_minute, "per_minute")), window_(float_arg(window)) {}

    bool allow(nb::handle key, nb::handle now_arg) {
        require_str(key, "key");
        double now = now_arg.is_none() ? 0.0 : time_arg(now_arg);
        if (per_minute_ <= 0) return true;
        std::string digest = key_bytes(key);
        if (now_arg.is_none()) now = monotonic_seconds();
        double cutoff = now - window_;
        GilSafeLock<std::mutex> held(lock_);
        if (hits_.size() > kSweepAt) sweep(cutoff);
        KeyWindow &window = hits_[std::move(digest)];
        std::deque<double> &queue = window.hits;
        while (!queue.empty() && queue.front() <= cutoff) queue.pop_front();
        if (static_cast<int64_t>(queue.size()) >= per_minute_) return false;
        queue.push_back(now);
        window.newest = now;
        return true;
    }

    // Whole seconds until `key` may make its next call: when the oldest hit
    // still counted leaves the window, at least 1 while the key is at its
    // limit; 0 when a call would be accepted now.
    int64_t retry_after(nb::handle key, nb::handle now_arg) {
        require_str(key, "key");
        double now = now_arg.is_none() ? monotonic_seconds() : time_arg(now_arg);
        if (per_minute_ <= 0) return 0;
        std::string digest = key_bytes(key);
        GilSafeLock<std::mutex> held(lock_);
        auto found = hits_.find(digest);
        if (found == hits_.end()) return 0;
        const std::deque<double> &queue = found->second.hits;
        double cutoff = now - window_;
        size_t counted = queue.size();
        for (double hit : queue) {
            if (hit > cutoff) break;
            --counted;
        }
        if (static_cast<int64_t>(counted) < per_minute_) return 0;
        // The hit whose leaving brings the count below the limit.
        size_t freeing = queue.size() - counted + static_cast<size_t>(static_cast<int64_t>(counted) - per_minute_);
        double wait = std::ceil(queue[freeing] + window_ - now);
        // A window or a clock reading past the 64-bit range of seconds (or
        // NaN) waits as long as a count can say.
        if (!(wait < 0x1p63)) return INT64_MAX;
        return wait < 1 ? 1 : static_cast<int64_t>(wait);
    }

    // Removes keys with no hit after `cutoff`; the caller holds the lock.
    void sweep(double cutoff) {
        for (auto it = hits_.begin(); it != hits_.end();) {
            if (it->second.hits.empty() || it->second.newest <= cutoff)
                it = hits_.erase(it);
            else
                ++it;
        }
    }

    // A snapshot of the stored keys and their hit times, oldest first.
    nb::dict hits() {
        GilSafeLock<std::mutex> held(lock_);
        nb::dict snapshot;
        for (const auto &[key, window] : hits_) {
            nb::list times;
            for (double t : window.hits) times.append(t);
            nb::object text = nb::steal(PyUnicode_DecodeUTF8(key.data(), key.size(), "surrogatepass"));
            if (!text.is_valid()) throw nb::python_error();
            snapshot[text] = times;
        }
        return snapshot;
    }

    int64_t per_minute_;
    double window_;

  private:
    std::mutex lock_;
    std::unordered_map<std::string, KeyWindow> hits_;
};

void bind_rate_limiter(nb::module_ &m) {
    nb::class_<SlidingWindowLimiter>(m, "SlidingWindowLimiter",
                                     "At most `per_minute` accepted requests per key within a sliding window of "
                                     "`window` seconds; 0 or less means unlimited. In-process and in-memory.")
        .def(nb::init<nb::handle, nb::handle>(), nb::arg("per_minute").none(), nb::arg("window").none() = 60.0)
        .def("allow", &SlidingWindowLimiter::allow, nb::arg("key").none(), nb::arg("now").none() = nb::none(),
             "Records one request for `key` and tells whether it is within the limit; refusals are not recorded.")
        .def("retry_after", &SlidingWindowLimiter::retry_after, nb::arg("key").none(),
             nb::arg("now").none() = nb::none(),
             "Whole seconds until `key` may make its next call (0 when it may now).")
        .def_ro("per_minute", &SlidingWindowLimiter::per_minute_)
        .def_ro("window", &SlidingWindowLimiter::window_)
        .def_prop_ro("_hits", &SlidingWindowLimiter::hits, "A snapshot of each key's accepted hit times.")
        .attr("_SWEEP_AT") = kSweepAt;
}

}  // namespace kvl::toolserver
