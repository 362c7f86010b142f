#include "model/ProviderCredential.h"

namespace tallio {

ProviderCredential ProviderCredential::decode(const JsonDecoder& decoder) {
    return decodeFields<ProviderCredential>(decoder);
}

Json ProviderCredential::encode(const CodingPath& path) const { return encodeFields(*this, path); }

}  // namespace tallio
