#include "history/ProcessMemory.h"

#include "history/SQLiteMemory.h"

#include <malloc.h>

namespace tallio {

bool configureProcessMemory() {
    static const bool sqliteMemoryInstalled = [] {
        // glibc raises its thresholds for returning memory when a large block is freed (a
        // line buffer grown for a long line, a parser's document), after which every parsing
        // thread's arena of an import keeps several MiB it no longer uses. Fixed thresholds
        // keep the resident memory in step with what the process holds.
        ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
        return installSQLiteMemory();
    }();
    return sqliteMemoryInstalled;
}

}  // namespace tallio
