#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tallio {

// Fingerprints of the identifiers of the events this connection inserted since it built
// the event table itself. While that holds, an identifier whose fingerprint is missing is
// certainly not stored and needs no lookup before its insert; one whose fingerprint is
// there (a stored event, or another identifier with the same fingerprint) is looked up as
// before. An insert rolled back leaves its fingerprint behind, which costs only a lookup.
// Past about half a million identifiers the set is given up and every event is looked up.
// Asked once for every event a batch brings, so its two calls stay inline.
class InsertedIdentifiers final {
public:
    explicit InsertedIdentifiers(bool complete) : complete_(complete) {}

    bool certainlyAbsent(std::string_view id) const {
        if (!complete_) return false;
        if (slots_.empty()) return true;
        const uint32_t print = fingerprint(id);
        for (size_t i = print & mask();; i = (i + 1) & mask()) {
            if (slots_[i] == 0) return true;
            if (slots_[i] == print) return false;
        }
    }

    void add(std::string_view id) {
        if (!complete_) return;
        if ((count_ + 1) * 2 > slots_.size()) {
            if (slots_.size() >= kMostSlots) {
                complete_ = false;
                std::vector<uint32_t>().swap(slots_);
                return;
            }
            std::vector<uint32_t> old = std::move(slots_);
            slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
            count_ = 0;
            for (const uint32_t print : old) {
                if (print != 0) place(print);
            }
        }
        place(fingerprint(id));
    }

private:
    static constexpr size_t kFirstSlots = size_t{1} << 12;
    static constexpr size_t kMostSlots = size_t{1} << 20;  // 4 MiB

    static uint32_t fingerprint(std::string_view id) {
        const auto hash = static_cast<uint32_t>(std::hash<std::string_view>()(id));
        return hash == 0 ? 1 : hash;  // 0 marks a free slot
    }
    size_t mask() const { return slots_.size() - 1; }
    void place(uint32_t print) {
        size_t i = print & mask();
        while (slots_[i] != 0) {
            if (slots_[i] == print) return;
            i = (i + 1) & mask();
        }
        slots_[i] = print;
        count_ += 1;
    }

    bool complete_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};

}  // namespace tallio
