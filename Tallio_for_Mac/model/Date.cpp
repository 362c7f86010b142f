#include "model/Date.h"

#include <chrono>

namespace tallio {

Date Date::now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(sinceEpoch).count());
}

}  // namespace tallio
