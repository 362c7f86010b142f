#pragma once

#include "history/UsageHistoryStore.h"

#include <filesystem>
#include <functional>

namespace tallio {

struct HistoryStoreConnection;

// Carries over into the store's new file what the damaged history at `damagedCopy` still
// yields (see UsageHistoryStore's constructor), then clears the file's mark, in the same
// transaction as the last of it, and renames the copy (carriedCopyLocation). Whatever of the
// damaged file is damaged is passed over; a failure to read the rest of it (DamagedHistoryReader)
// is thrown once what was read before it is committed, one to write into the store as it comes,
// and what was committed before stays. `stopRequested`, asked between rows, ends it early:
// what was stored stays, and the result says why it stopped. Either way the file keeps its
// mark, and the next opening carries over the rest.
UsageHistoryStore::CarryOver carryOverDamagedCopy(UsageHistoryStore& store, HistoryStoreConnection& connection,
                                                  const std::filesystem::path& damagedCopy,
                                                  const std::function<bool()>& stopRequested);

}  // namespace tallio
