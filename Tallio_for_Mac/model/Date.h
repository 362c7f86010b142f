#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace tallio {

// An absolute point in time: seconds since 2001-01-01 00:00:00 UTC, as a double.
// This is also the JSON form of every date the program writes.
struct Date final {
    double secondsSinceReferenceDate = 0;

    // Seconds between 1970-01-01 and 2001-01-01, both UTC.
    static constexpr double unixOffset = 978307200.0;

    static Date now();
    static constexpr Date fromUnixSeconds(double seconds) { return Date{seconds - unixOffset}; }
    static constexpr Date distantPast() { return Date{-63114076800.0}; }   // 0001-01-01 00:00:00 UTC
    static constexpr Date distantFuture() { return Date{63113904000.0}; }  // 4001-01-01 00:00:00 UTC

    constexpr double unixSeconds() const { return secondsSinceReferenceDate + unixOffset; }
    constexpr double timeIntervalSince(Date other) const {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }
    constexpr Date addingSeconds(double seconds) const { return Date{secondsSinceReferenceDate + seconds}; }

    friend constexpr bool operator==(Date, Date) = default;
    friend constexpr auto operator<=>(Date a, Date b) {
        return a.secondsSinceReferenceDate <=> b.secondsSinceReferenceDate;
    }
};

}  // namespace tallio
