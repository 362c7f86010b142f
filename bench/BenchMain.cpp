// The main of the Google Benchmark programs: the process's memory settings, as the
// application's main sets them, then the benchmarks named on the command line.

#include "history/ProcessMemory.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
