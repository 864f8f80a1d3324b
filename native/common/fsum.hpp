#pragma once
// Compensated (Neumaier) summation, step for step as the interpreter's sum()
// does it for floats, so native totals equal sum() of the same values.
#include <cmath>

namespace kvl {

struct NeumaierSum {
    double total = 0.0;
    double comp = 0.0;

    void add(double x) {
        double t = total + x;
        if (std::fabs(total) >= std::fabs(x)) comp += (total - t) + x;
        else comp += (x - t) + total;
        total = t;
    }

    double result() const {
        // Keep an infinite or overflowed sum from turning into NaN.
        if (comp != 0.0 && std::isfinite(comp)) return total + comp;
        return total;
    }
};

}  // namespace kvl
