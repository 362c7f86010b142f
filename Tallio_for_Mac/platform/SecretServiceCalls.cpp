#include "platform/SecretServiceCalls.h"

#include <utility>

namespace tallio {

SecretCancellation::SecretCancellation(std::stop_token stop)
    : cancellable_(g_cancellable_new()),
      onStop_(std::move(stop), [this] { g_cancellable_cancel(cancellable_.get()); }) {}

}  // namespace tallio
