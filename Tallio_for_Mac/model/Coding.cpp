#include "model/Coding.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace tallio {

namespace {

// The JSON type of a value, as decoding errors name it.
std::string foundText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "dictionary";
        default:
            return "value";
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
    throw DecodingError(
        DecodingError::Kind::typeMismatch, path_,
        "Expected to decode " + std::string(expectedType) + " but found " + foundText(*value_) + " instead.");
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
        throw EncodingError(
            path, "Unable to encode Double." + std::string(std::isnan(value) ? "nan" : "inf") + " directly in JSON.");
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

namespace {

// Builds the program's JSON value from parser events. The value type keeps an object's members
// in order and finds a key by a linear search, so a document that inserts its keys one by one
// would take quadratic time; larger objects get a hash index of their keys while they are
// built instead.
class BoundedJsonBuilder final : public nlohmann::json_sax<Json> {
public:
    bool tooDeep = false;

    Json take() { return std::move(root_); }

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    // JSON text holds no binary values; only the binary formats produce them.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        // The member list itself: the object type hides the list's positional access.
        auto& members = static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
        std::optional<size_t> found;
        if (frame.index.empty() && members.size() < kIndexedFrom) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    found = i;
                    break;
                }
            }
        } else {
            if (frame.index.empty()) {
                for (size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
            }
            const auto it = frame.index.find(name);
            if (it != frame.index.end()) found = it->second;
        }
        if (found) {
            // A repeated key: its value is replaced where it first stood.
            frame.pending = &members[*found].second;
            return true;
        }
        if (!frame.index.empty()) frame.index.emplace(name, members.size());
        members.emplace_back(std::move(name), nullptr);
        frame.pending = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr size_t kIndexedFrom = 16;

    struct Frame final {
        Json* value;
        Json* pending = nullptr;  // the member slot of the last key, in an object
        std::unordered_map<std::string, size_t> index;
    };

    bool add(Json&& value) {
        place(std::move(value));
        return true;
    }

    Json* place(Json&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            auto& elements = frame.value->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *frame.pending = std::move(value);
        return frame.pending;
    }

    bool open(Json&& container) {
        if (frames_.size() >= kMaximumJsonDepth) {
            tooDeep = true;
            return false;
        }
        frames_.push_back(Frame{place(std::move(container)), nullptr, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Frame> frames_;
};

}  // namespace

Json parseJson(std::string_view text) {
    BoundedJsonBuilder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    if (!parsed) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            builder.tooDeep
                                ? "The given data nests deeper than " + std::to_string(kMaximumJsonDepth) + " levels."
                                : "The given data was not valid JSON.");
    }
    return builder.take();
}

}  // namespace tallio
