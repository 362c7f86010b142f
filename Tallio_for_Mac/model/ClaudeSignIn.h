#pragma once

#include <string_view>

namespace tallio {

// The companion's view of the Claude Code sign-in: the application resolves it, the panel
// shows it. The cases mean:
// unknown: nothing resolved yet; notFound: no credential file and no usable keychain item;
// needsApproval: the keychain item is there but reading it needs the user's approval;
// denied: the user refused the keychain prompt (or the read failed with it allowed);
// ready: a credential whose expiry is more than 60 s away, or that has none;
// expired: the credential expires within 60 s, or the provider answered 401.
enum class ClaudeSignIn { unknown, notFound, needsApproval, denied, ready, expired };

// The case name: "unknown", "notFound", "needsApproval", "denied", "ready", "expired".
constexpr std::string_view rawValue(ClaudeSignIn signIn) {
    switch (signIn) {
        case ClaudeSignIn::unknown:
            return "unknown";
        case ClaudeSignIn::notFound:
            return "notFound";
        case ClaudeSignIn::needsApproval:
            return "needsApproval";
        case ClaudeSignIn::denied:
            return "denied";
        case ClaudeSignIn::ready:
            return "ready";
        case ClaudeSignIn::expired:
            return "expired";
    }
    return "unknown";
}

}  // namespace tallio
