#include "history/ExactSum.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace tallio {

void ExactSum::add(double x) {
    if (std::isnan(x)) return;
    if (std::isinf(x)) {
        (x > 0 ? positiveInfinities_ : negativeInfinities_) += 1;
        return;
    }
    size_t kept = 0;
    for (double y : partials_) {
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        const double hi = x + y;
        const double lo = y - (hi - x);
        if (lo != 0) partials_[kept++] = lo;
        x = hi;
    }
    partials_.resize(kept);
    partials_.push_back(x);
    if (!std::isfinite(x)) overflowed_ = true;
}

void ExactSum::subtract(double x) {
    if (std::isnan(x)) return;
    if (std::isinf(x)) {
        (x > 0 ? positiveInfinities_ : negativeInfinities_) -= 1;
        return;
    }
    add(-x);
}

double ExactSum::total() const {
    if (positiveInfinities_ > 0 && negativeInfinities_ > 0) return std::numeric_limits<double>::quiet_NaN();
    if (positiveInfinities_ > 0) return std::numeric_limits<double>::infinity();
    if (negativeInfinities_ > 0) return -std::numeric_limits<double>::infinity();
    if (overflowed_) return std::numeric_limits<double>::infinity();
    if (partials_.empty()) return 0;
    // Add the partials from the largest down, then round half-even on the last step.
    size_t n = partials_.size() - 1;
    double hi = partials_[n];
    double lo = 0;
    while (n > 0) {
        const double x = hi;
        const double y = partials_[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0) break;
    }
    if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
        const double y = lo * 2;
        const double x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

}  // namespace tallio
