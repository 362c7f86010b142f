#pragma once

#include "history/ExactSum.h"
#include "model/Date.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallio {

// The sums of one provider-day's stored events. Counts are summed exactly (128 bits) and
// held at the 64-bit limits only when read, and the cost is an exact sum, so the totals do
// not depend on the order of the events: a batch can add its new events, and take away the
// old figures of an event it replaces, and get what summing every stored event gives.
struct DayTotals {
    using Wide = __int128;
    struct ModelTotal {
        Wide tokens = 0;
        int64_t events = 0;
    };
    struct Figures {
        int64_t uncached = 0, cacheRead = 0, cacheWrite = 0, output = 0, requests = 0;
        std::optional<double> cost;
        std::optional<std::string_view> model;  // the text must outlive the add or subtract
    };

    Wide input = 0, cached = 0, output = 0, requests = 0, unpriced = 0;
    ExactSum cost;
    int64_t events = 0;
    int64_t pricedEvents = 0;
    std::map<std::string, ModelTotal, std::less<>> models;

    void add(const Figures& f) { apply(f, 1); }
    void subtract(const Figures& f) { apply(f, -1); }

    static int64_t clamped(Wide value);

private:
    void apply(const Figures& f, int sign);
};

using DayKey = std::pair<std::string, std::string>;  // (provider text, stored day text)
using DayKeyView = std::pair<std::string_view, std::string_view>;

// Orders day keys and finds them by views, so a lookup copies no text.
struct DayKeyLess {
    using is_transparent = void;
    static DayKeyView view(const DayKey& key) { return {key.first, key.second}; }
    static DayKeyView view(const DayKeyView& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return view(a) < view(b);
    }
};

// One provider-day touched by a batch, with the stored text of its day.
struct TouchedDay {
    std::string providerRawValue;
    std::string dayText;
    Date day;
};

}  // namespace tallio
