#pragma once

#include "history/UsageHistoryStore.h"

#include <filesystem>

namespace tallio {

struct HistoryStoreConnection;

// Carries over into the store's new file what the damaged history at `damagedCopy` still
// yields (see UsageHistoryStore's constructor), then clears the file's mark, in the same
// transaction as the last of it. Whatever of the damaged file cannot be read is passed over;
// a failure to write into the store is thrown, and what was committed before stays.
UsageHistoryStore::CarryOver carryOverDamagedCopy(UsageHistoryStore& store, HistoryStoreConnection& connection,
                                                  const std::filesystem::path& damagedCopy);

}  // namespace tallio
