#pragma once

// A run of the log import whose files are read and parsed by a pool of threads, while the
// calling thread, the writer, stores their batches in the order and with the batches of a
// run without a pool.

#include "history/UsageLogImportCheckpoint.h"
#include "history/UsageLogImportResult.h"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tallio {

class UsageLogImportService;

// One run over `roots` with the service's threads, its tally added to `run`. Returns how
// many files the parsing threads read. A failure of the history store ends the run and is
// thrown, the unfinished file's checkpoint as it was before the run; a stop request ends it
// at the writer's next batch boundary, the unfinished file's checkpoint at its last stored
// batch. Either way the threads are stopped and joined before it returns.
size_t importWithPool(UsageLogImportService& service, const std::vector<std::filesystem::path>& roots,
                      UsageLogImportCheckpointStore& checkpointStore, IncrementalImportTotals& run);

}  // namespace tallio
