#pragma once

// Strict JSON coding for the program's records.
//
// Decoding tracks the coding path (keys, and list positions written "Index N") so that
// an error can say where a value was wrong. The rules are the same for every record:
// a required key that is missing or null fails; a value of another JSON type fails, also
// in an optional key; a missing or null optional key gives no value; unknown keys are
// ignored; an integer field takes only integral numbers within the signed 64-bit range.
// Encoding writes optional fields only when they hold a value and refuses NaN and
// infinity.
//
// A record opts in by providing
//     static T decode(const JsonDecoder& decoder);
//     Json encode() const;          // may throw EncodingError
// (or `Json encode(const CodingPath& path = {}) const`, to name the full path in errors),
// or by specialising JsonCoding<T>.

#include "model/Date.h"
#include "model/UUID.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

using Json = nlohmann::ordered_json;

// One step of a coding path: an object key, or a position in a list.
struct CodingKey final {
    std::string stringValue;
    std::optional<int64_t> intValue;

    static CodingKey key(std::string_view name) { return CodingKey{std::string(name), std::nullopt}; }
    static CodingKey index(int64_t position) { return CodingKey{"Index " + std::to_string(position), position}; }
    friend bool operator==(const CodingKey&, const CodingKey&) = default;
};
using CodingPath = std::vector<CodingKey>;

// The keys of a path joined by "." (list positions as "Index N"); empty for an empty path.
std::string codingPathText(const CodingPath& path);

class DecodingError final : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    // For keyNotFound this path ends with the missing key.
    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
};

class EncodingError final : public std::runtime_error {
public:
    EncodingError(CodingPath codingPath, std::string debugDescription);
    const CodingPath& codingPath() const { return codingPath_; }

private:
    CodingPath codingPath_;
};

class JsonDecoder;

template <typename T>
struct JsonCoding;

template <typename T>
concept SelfCoding = requires(const JsonDecoder& d, const T& value) {
    { T::decode(d) } -> std::same_as<T>;
    { value.encode() } -> std::same_as<Json>;
};

// A JSON value seen at a coding path.
class JsonDecoder final {
public:
    explicit JsonDecoder(const Json& value, CodingPath path = {}) : value_(&value), path_(std::move(path)) {}

    const Json& json() const { return *value_; }
    const CodingPath& codingPath() const { return path_; }
    bool isNull() const { return value_->is_null(); }

    // This value as T (fails on null).
    template <typename T>
    T decode() const {
        return JsonCoding<T>::decode(*this);
    }

    // Keyed access; the value must be a JSON object.
    template <typename T>
    T decode(std::string_view key) const {
        const Json* child = member(key);
        if (child == nullptr) {
            CodingPath missing = path_;
            missing.push_back(CodingKey::key(key));
            throw DecodingError(DecodingError::Kind::keyNotFound, std::move(missing),
                                "No value associated with key \"" + std::string(key) + "\".");
        }
        return JsonDecoder(*child, childPath(key)).decode<T>();
    }

    template <typename T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        const Json* child = member(key);
        if (child == nullptr || child->is_null()) return std::nullopt;
        return JsonDecoder(*child, childPath(key)).decode<T>();
    }

    // Whether the object holds the key with a value other than null.
    bool contains(std::string_view key) const;
    // The decoder of a member, which must be present (null is allowed through).
    JsonDecoder member(std::string_view key, bool required) const;

    // The value must be a JSON array; one decoder per element.
    std::vector<JsonDecoder> elements() const;

    [[noreturn]] void typeMismatch(std::string_view expectedType) const;
    [[noreturn]] void dataCorrupted(std::string debugDescription) const;
    // Fails unless the value is a non-null object.
    void requireObject() const;

private:
    const Json* member(std::string_view key) const;
    CodingPath childPath(std::string_view key) const;

    const Json* value_;
    CodingPath path_;
};

// Builds a JSON object field by field, refusing values the coded form cannot hold.
class JsonObjectWriter final {
public:
    explicit JsonObjectWriter(CodingPath path = {}) : path_(std::move(path)), object_(Json::object()) {}

    template <typename T>
    JsonObjectWriter& set(std::string_view key, const T& value) {
        object_[std::string(key)] = JsonCoding<T>::encode(value, childPath(key));
        return *this;
    }
    template <typename T>
    JsonObjectWriter& setIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }
    Json take() { return std::move(object_); }

private:
    CodingPath childPath(std::string_view key) const;
    CodingPath path_;
    Json object_;
};

// --- built-in forms ---------------------------------------------------------------

template <>
struct JsonCoding<bool> {
    static bool decode(const JsonDecoder& d);
    static Json encode(bool value, const CodingPath& = {}) { return Json(value); }
};

template <>
struct JsonCoding<int64_t> {
    static int64_t decode(const JsonDecoder& d);
    static Json encode(int64_t value, const CodingPath& = {}) { return Json(value); }
};

template <>
struct JsonCoding<double> {
    static double decode(const JsonDecoder& d);
    static Json encode(double value, const CodingPath& path = {});
};

template <>
struct JsonCoding<std::string> {
    static std::string decode(const JsonDecoder& d);
    static Json encode(const std::string& value, const CodingPath& = {}) { return Json(value); }
};

// A date is a JSON number of seconds since 2001-01-01 00:00:00 UTC.
template <>
struct JsonCoding<Date> {
    static Date decode(const JsonDecoder& d) { return Date{JsonCoding<double>::decode(d)}; }
    static Json encode(Date value, const CodingPath& path = {}) {
        return JsonCoding<double>::encode(value.secondsSinceReferenceDate, path);
    }
};

template <>
struct JsonCoding<UUID> {
    static UUID decode(const JsonDecoder& d);
    static Json encode(const UUID& value, const CodingPath& = {}) { return Json(value.uuidString()); }
};

template <typename T>
struct JsonCoding<std::vector<T>> {
    static std::vector<T> decode(const JsonDecoder& d) {
        std::vector<T> result;
        for (const JsonDecoder& element : d.elements()) result.push_back(element.template decode<T>());
        return result;
    }
    static Json encode(const std::vector<T>& values, const CodingPath& path = {}) {
        Json array = Json::array();
        int64_t index = 0;
        for (const T& value : values) {
            CodingPath elementPath = path;
            elementPath.push_back(CodingKey::index(index++));
            array.push_back(JsonCoding<T>::encode(value, elementPath));
        }
        return array;
    }
};

template <typename T>
struct JsonCoding<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const JsonDecoder& d) {
        d.requireObject();
        std::map<std::string, T> result;
        for (auto it = d.json().begin(); it != d.json().end(); ++it) {
            CodingPath childPath = d.codingPath();
            childPath.push_back(CodingKey::key(it.key()));
            result.emplace(it.key(), JsonDecoder(it.value(), std::move(childPath)).template decode<T>());
        }
        return result;
    }
    static Json encode(const std::map<std::string, T>& values, const CodingPath& path = {}) {
        Json object = Json::object();
        for (const auto& [key, value] : values) {
            CodingPath childPath = path;
            childPath.push_back(CodingKey::key(key));
            object[key] = JsonCoding<T>::encode(value, childPath);
        }
        return object;
    }
};

template <SelfCoding T>
struct JsonCoding<T> {
    static T decode(const JsonDecoder& d) { return T::decode(d); }
    // A record that takes its coding path names the full path in its encoding errors.
    static Json encode(const T& value, const CodingPath& path = {}) {
        if constexpr (requires {
                          { value.encode(path) } -> std::same_as<Json>;
                      }) {
            return value.encode(path);
        } else {
            return value.encode();
        }
    }
};

// --- whole documents --------------------------------------------------------------

// The deepest nesting of arrays and objects a parsed document may have. Deeper text is
// refused while it is read, before a value is built, so that no copy or walk of a tree (both
// recursive) can run out of stack, whatever a settings file or a server holds.
inline constexpr size_t kMaximumJsonDepth = 512;

// Parses JSON text in time linear in its length: a key repeated in one object keeps its first
// place and takes its last value. Text that is not JSON, or that nests deeper than
// kMaximumJsonDepth, fails as dataCorrupted at the empty path. Every document the program
// builds a tree from goes through here.
Json parseJson(std::string_view text);

template <typename T>
T decodeJson(std::string_view text) {
    const Json document = parseJson(text);
    return JsonDecoder(document).decode<T>();
}

template <typename T>
Json encodeJsonValue(const T& value) {
    return JsonCoding<T>::encode(value, {});
}

template <typename T>
std::string encodeJson(const T& value) {
    return encodeJsonValue(value).dump();
}

}  // namespace tallio
