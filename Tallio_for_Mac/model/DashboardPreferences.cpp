#include "model/DashboardPreferences.h"

namespace tallio {

DashboardPreferences DashboardPreferences::decode(const JsonDecoder& decoder) {
    return decodeFields<DashboardPreferences>(decoder, AbsentKeys::keepDefaults);
}

Json DashboardPreferences::encode(const CodingPath& path) const { return encodeFields(*this, path); }

}  // namespace tallio
