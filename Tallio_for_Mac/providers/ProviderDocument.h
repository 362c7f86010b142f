#pragma once

// Provider documents are read, never written: a document type only provides
//     static T decode(const JsonDecoder& decoder);
// This form lets such types nest in one another and in lists and maps
// (decoder.decode<T>("key"), decodeIfPresent, std::vector<T>), with the model's strict rules.

#include "model/Coding.h"

#include <concepts>

namespace tallio {

template <typename T>
concept DecodeOnlyDocument = !SelfCoding<T> && requires(const JsonDecoder& decoder) {
    { T::decode(decoder) } -> std::same_as<T>;
};

template <DecodeOnlyDocument T>
struct JsonCoding<T> {
    static T decode(const JsonDecoder& decoder) { return T::decode(decoder); }
};

}  // namespace tallio
