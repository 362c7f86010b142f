#pragma once

namespace tallio {

// The steps a refresh cycle runs even when they are not due. A cycle runs every step that
// is due anyway, so the plain cycle ({}) runs only those; the panel's refresh button asks
// for all three.
struct RefreshOptions final {
    bool force = false;     // fetch the accounts
    bool scanLogs = false;  // import the session logs
    bool publish = false;   // publish this computer's values to the cloud
};

}  // namespace tallio
