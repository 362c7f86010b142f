#pragma once

#include "model/ProviderCredential.h"
#include "model/UsageProviderKind.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/ProviderUsageResult.h"

#include <QCoroTask>

namespace tallio {

// The shape of every fetch operation: build the requests on client.endpoints(), send them
// through the client's request step, map the documents into a ProviderUsageResult, or throw
// UsageProviderError or ProviderTransportError. The client must outlive the task. A client
// declares its fetch with it, e.g.
//     ProviderFetch fetchCodexUsage;
using ProviderFetch = QCoro::Task<ProviderUsageResult>(const ProviderHTTPClient& client, ProviderCredential credential,
                                                       UsageProviderKind provider);

}  // namespace tallio
