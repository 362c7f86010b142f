#pragma once

#include <cstdint>
#include <vector>

namespace tallio {

// The exact sum of a set of doubles, kept as non-overlapping partial sums, so that adding
// and taking away values in any order gives the same, correctly rounded, total.
class ExactSum final {
public:
    void add(double x);
    void subtract(double x);

    double total() const;

private:
    std::vector<double> partials_;
    int64_t positiveInfinities_ = 0;
    int64_t negativeInfinities_ = 0;
    bool overflowed_ = false;
};

}  // namespace tallio
