#include "model/Coding.h"

#include <cmath>
#include <limits>

namespace tallio {

namespace {

// The JSON type of a value, as decoding errors name it.
std::string foundText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "dictionary";
        default: return "value";
    }
}

}  // namespace

std::string codingPathText(const CodingPath& path) {
    std::string text;
    for (const CodingKey& key : path) {
        if (!text.empty()) text += '.';
        text += key.stringValue;
    }
    return text;
}

DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : std::runtime_error(debugDescription),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

EncodingError::EncodingError(CodingPath codingPath, std::string debugDescription)
    : std::runtime_error(std::move(debugDescription)), codingPath_(std::move(codingPath)) {}

bool JsonDecoder::contains(std::string_view key) const {
    const Json* child = member(key);
    return child != nullptr && !child->is_null();
}

JsonDecoder JsonDecoder::member(std::string_view key, bool required) const {
    const Json* child = member(key);
    if (child == nullptr) {
        static const Json null;
        if (required) {
            CodingPath missing = path_;
            missing.push_back(CodingKey::key(key));
            throw DecodingError(DecodingError::Kind::keyNotFound, std::move(missing),
                                "No value associated with key \"" + std::string(key) + "\".");
        }
        return JsonDecoder(null, childPath(key));
    }
    return JsonDecoder(*child, childPath(key));
}

const Json* JsonDecoder::member(std::string_view key) const {
    requireObject();
    const auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

CodingPath JsonDecoder::childPath(std::string_view key) const {
    CodingPath path = path_;
    path.push_back(CodingKey::key(key));
    return path;
}

void JsonDecoder::requireObject() const {
    if (!value_->is_object()) typeMismatch("Dictionary<String, Any>");
}

std::vector<JsonDecoder> JsonDecoder::elements() const {
    if (!value_->is_array()) typeMismatch("Array<Any>");
    std::vector<JsonDecoder> result;
    result.reserve(value_->size());
    int64_t index = 0;
    for (const Json& element : *value_) {
        CodingPath path = path_;
        path.push_back(CodingKey::index(index++));
        result.emplace_back(element, std::move(path));
    }
    return result;
}

void JsonDecoder::typeMismatch(std::string_view expectedType) const {
    if (value_->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, path_,
                            "Expected " + std::string(expectedType) + " value but found null instead.");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, path_,
                        "Expected to decode " + std::string(expectedType) + " but found " + foundText(*value_) +
                            " instead.");
}

void JsonDecoder::dataCorrupted(std::string debugDescription) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path_, std::move(debugDescription));
}

CodingPath JsonObjectWriter::childPath(std::string_view key) const {
    CodingPath path = path_;
    path.push_back(CodingKey::key(key));
    return path;
}

bool JsonCoding<bool>::decode(const JsonDecoder& d) {
    if (!d.json().is_boolean()) d.typeMismatch("Bool");
    return d.json().get<bool>();
}

int64_t JsonCoding<int64_t>::decode(const JsonDecoder& d) {
    const Json& v = d.json();
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            d.dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit in Int.");
        }
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(x) || x != std::trunc(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
            d.dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit in Int.");
        }
        return static_cast<int64_t>(x);
    }
    d.typeMismatch("Int");
}

double JsonCoding<double>::decode(const JsonDecoder& d) {
    const Json& v = d.json();
    if (!v.is_number()) d.typeMismatch("Double");
    const double x = v.get<double>();
    if (!std::isfinite(x)) d.dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit in Double.");
    return x;
}

Json JsonCoding<double>::encode(double value, const CodingPath& path) {
    if (!std::isfinite(value)) {
        throw EncodingError(path, "Unable to encode Double." + std::string(std::isnan(value) ? "nan" : "inf") +
                                      " directly in JSON.");
    }
    return Json(value);
}

std::string JsonCoding<std::string>::decode(const JsonDecoder& d) {
    if (!d.json().is_string()) d.typeMismatch("String");
    return d.json().get<std::string>();
}

UUID JsonCoding<UUID>::decode(const JsonDecoder& d) {
    if (!d.json().is_string()) d.typeMismatch("String");
    const auto id = UUID::fromString(d.json().get_ref<const std::string&>());
    if (!id) d.dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    }
}

}  // namespace tallio
