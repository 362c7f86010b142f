#pragma once

#include <string>
#include <string_view>

namespace tallio {

// SHA-256 of `bytes`, as 64 lower-case hex digits. Identifiers and file keys are made this
// way by the thousand per import, so it uses the processor's SHA instructions where it has
// them; any thread may call it.
std::string sha256Hex(std::string_view bytes);

}  // namespace tallio
