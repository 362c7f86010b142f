#pragma once

// One list of a record's fields, in declaration order with their JSON keys, drives the
// record's coded form and its hash, so that the three cannot drift apart:
//
//     struct Share final {
//         std::string key;
//         double percent = 0;
//         static constexpr auto fields() { return std::tuple{field("key", &Share::key),
//                                                            field("percent", &Share::percent)}; }
//         friend bool operator==(const Share&, const Share&) = default;
//     };
//
// A field of type std::optional<T> is optional in the coded form: written only when it
// holds a value, read as none when its key is missing or null. Every other field is
// required, unless the record is decoded with AbsentKeys::keepDefaults, in which case a
// missing or null key leaves the field at its default member value.

#include "model/Coding.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tallio {

template <typename Record, typename Value>
struct RecordField final {
    std::string_view key;
    Value Record::*member;
};

template <typename Record, typename Value>
constexpr RecordField<Record, Value> field(std::string_view key, Value Record::*member) {
    return {key, member};
}

template <typename R>
concept FieldRecord = requires {
    R::fields();
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What decoding does with a missing or null key of a non-optional field.
enum class AbsentKeys { fail, keepDefaults };

template <FieldRecord R>
R decodeFields(const JsonDecoder& decoder, AbsentKeys absentKeys = AbsentKeys::fail) {
    decoder.requireObject();
    R record{};
    const auto decodeOne = [&]<typename Value>(const RecordField<R, Value>& f) {
        if constexpr (IsOptional<Value>::value) {
            record.*f.member = decoder.decodeIfPresent<typename Value::value_type>(f.key);
        } else if (absentKeys == AbsentKeys::keepDefaults) {
            if (auto value = decoder.decodeIfPresent<Value>(f.key)) record.*f.member = std::move(*value);
        } else {
            record.*f.member = decoder.decode<Value>(f.key);
        }
    };
    std::apply([&](const auto&... f) { (decodeOne(f), ...); }, R::fields());
    return record;
}

template <FieldRecord R>
Json encodeFields(const R& record, const CodingPath& path) {
    JsonObjectWriter writer(path);
    const auto encodeOne = [&]<typename Value>(const RecordField<R, Value>& f) {
        if constexpr (IsOptional<Value>::value) {
            writer.setIfPresent(f.key, record.*f.member);
        } else {
            writer.set(f.key, record.*f.member);
        }
    };
    std::apply([&](const auto&... f) { (encodeOne(f), ...); }, R::fields());
    return writer.take();
}

// Combines field hashes in order. An optional contributes whether it has a value and
// then the value; a list or map its length and then its elements in order (a map's
// order is its key order, so equal maps hash alike whatever order they were built in).
// Doubles that compare equal hash alike (0.0 and -0.0).
class Hasher final {
public:
    template <typename T>
    Hasher& combine(const T& value) {
        if constexpr (IsOptional<T>::value) {
            mix(value.has_value());
            if (value) combine(*value);
        } else if constexpr (requires {
                                 typename T::key_type;
                                 typename T::mapped_type;
                             }) {
            mix(value.size());
            for (const auto& [key, mapped] : value) combine(key).combine(mapped);
        } else if constexpr (requires {
                                 typename T::value_type;
                                 value.size();
                             } &&
                             !std::is_same_v<T, std::string>) {
            mix(value.size());
            for (const auto& element : value) combine(element);
        } else if constexpr (std::is_same_v<T, double>) {
            mix(std::hash<double>()(value == 0 ? 0.0 : value));
        } else if constexpr (std::is_same_v<T, Date>) {
            combine(value.secondsSinceReferenceDate);
        } else if constexpr (FieldRecord<T>) {
            std::apply([&](const auto&... f) { (combine(value.*f.member), ...); }, T::fields());
        } else {
            mix(std::hash<T>()(value));
        }
        return *this;
    }
    size_t finalize() const { return state_; }

private:
    void mix(size_t h) { state_ ^= h + 0x9e3779b97f4a7c15ull + (state_ << 6) + (state_ >> 2); }
    size_t state_ = 0;
};

// std::hash for a record: every field in declaration order.
template <FieldRecord R>
struct FieldHash {
    size_t operator()(const R& record) const noexcept { return Hasher().combine(record).finalize(); }
};

}  // namespace tallio
