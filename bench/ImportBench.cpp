// The real log import, timed, over the log folders of a home folder:
//
//   tallio-import-bench --home DIR --database FILE --defaults FILE [--runs N] [--threads N] [--check yes|no]
//
// Opens the history store at the database file (created when missing), keeps the import
// checkpoints in the settings file under "usageLogImport.checkpoints", takes the existing
// Claude log folders and then the Codex ones under DIR as roots, and runs the import N
// times in this process (run 2 and later see the checkpoints of the run before); --threads
// sets the import's pool size (1 reads every file on the storing thread; by default one
// thread per processor the process may use). Prints one
// JSON object: each run's seconds, the CPU seconds of its writing thread, result and summary text, the seconds of the
// check of the whole history file after the last run (the store's quickCheck, as the application runs it after its
// first scan; `--check no` leaves it out, for timing the import alone as a whole process) and the CPU seconds it took,
// with the file's size and what the check found, the peak resident memory, and every daily row of the store after the
// last run, oldest first, with its calendar day in the process time zone. An error exits non-zero with a message on
// standard error.

#include "history/CompanionLogSource.h"
#include "history/ProcessMemory.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "model/Calendar.h"
#include "model/UsageProviderKind.h"
#include "platform/UserDefaults.h"

#include "BenchOptions.h"
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tallio::UsageLogImportResult;
using OrderedJson = nlohmann::ordered_json;

struct Options {
    fs::path home;
    fs::path database;
    fs::path defaults;
    int runs = 1;
    int threads = 0;  // the import's default
    bool check = true;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    tallio::bench::forEachOption(argc, argv, [&options](const std::string& flag, const std::string& value) {
        if (flag == "--home") {
            options.home = value;
        } else if (flag == "--database") {
            options.database = value;
        } else if (flag == "--defaults") {
            options.defaults = value;
        } else if (flag == "--check") {
            if (value != "yes" && value != "no") throw std::invalid_argument("--check needs yes or no");
            options.check = value == "yes";
        } else if (flag == "--runs" || flag == "--threads") {
            const std::optional<int> count = tallio::bench::wholeNumber<int>(value);
            if (!count || *count < 1) throw std::invalid_argument(flag + " needs a count of 1 or more");
            (flag == "--runs" ? options.runs : options.threads) = *count;
        } else {
            throw std::invalid_argument("unknown flag " + flag);
        }
    });
    if (options.home.empty() || options.database.empty() || options.defaults.empty()) {
        throw std::invalid_argument(
            "usage: tallio-import-bench --home DIR --database FILE --defaults FILE [--runs N] "
            "[--threads N] [--check yes|no]");
    }
    return options;
}

OrderedJson resultJson(const UsageLogImportResult& result) {
    return OrderedJson{{"filesScanned", result.filesScanned},     {"parsedEvents", result.parsedEvents},
                       {"importedEvents", result.importedEvents}, {"duplicateEvents", result.duplicateEvents},
                       {"daysUpdated", result.daysUpdated},       {"unpricedTokens", result.unpricedTokens},
                       {"skippedFiles", result.skippedFiles},     {"malformedLines", result.malformedLines},
                       {"oversizedLines", result.oversizedLines}};
}

template <typename T>
OrderedJson optionalJson(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

int64_t peakResidentBytes() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
}

// CPU seconds of the calling thread so far: the run's writer, whose time bounds a run's
// wall time once the parsing threads keep up, and which a busy machine inflates less than
// the wall time.
double threadCPUSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    tallio::configureProcessMemory();  // as the application's main sets it
    try {
        const Options options = parseOptions(argc, argv);
        if (options.database.has_parent_path()) fs::create_directories(options.database.parent_path());

        tallio::UsageHistoryStore store(options.database);
        tallio::SettingsFileUserDefaults defaults(options.defaults);
        tallio::UsageLogImportCheckpointStore checkpoints(defaults, "usageLogImport.checkpoints");
        tallio::UsageLogImportService service(store);
        if (options.threads > 0) service.setImportThreads(static_cast<size_t>(options.threads));

        std::vector<fs::path> roots;
        const auto folders = tallio::existingFolders(options.home);
        for (tallio::CompanionLogSource source : tallio::allCompanionLogSources) {
            if (auto found = folders.find(source); found != folders.end()) {
                roots.insert(roots.end(), found->second.begin(), found->second.end());
            }
        }

        OrderedJson runs = OrderedJson::array();
        for (int run = 0; run < options.runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const double writerStart = threadCPUSeconds();
            const UsageLogImportResult result = service.importLogs(roots, checkpoints);
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            runs.push_back(OrderedJson{{"seconds", seconds.count()},
                                       {"writerCPUSeconds", threadCPUSeconds() - writerStart},
                                       {"result", resultJson(result)},
                                       {"summary", tallio::UsageLogImportService::summaryText(result)}});
        }

        // The check of the whole file the application runs once per start, after its first scan.
        OrderedJson check;
        if (options.check) {
            const auto checkStart = std::chrono::steady_clock::now();
            const double checkCPUStart = threadCPUSeconds();
            const std::optional<std::string> problem = store.quickCheck();
            const std::chrono::duration<double> checkSeconds = std::chrono::steady_clock::now() - checkStart;
            check = OrderedJson{{"seconds", checkSeconds.count()},
                                {"cpuSeconds", threadCPUSeconds() - checkCPUStart},
                                {"historyBytes", fs::file_size(options.database)},
                                {"problem", optionalJson(problem)}};
        }

        const tallio::Calendar calendar = tallio::Calendar::current();
        OrderedJson daily = OrderedJson::array();
        for (const auto& summary : store.dailySummaries(tallio::Date::distantPast())) {
            const auto parts = calendar.components(summary.day);
            char day[32];
            std::snprintf(day, sizeof day, "%04lld-%02lld-%02lld", static_cast<long long>(parts.year),
                          static_cast<long long>(parts.month), static_cast<long long>(parts.day));
            daily.push_back(OrderedJson{{"provider", std::string(tallio::rawValue(summary.provider))},
                                        {"day", day},
                                        {"inputTokens", summary.inputTokens},
                                        {"cachedInputTokens", summary.cachedInputTokens},
                                        {"outputTokens", summary.outputTokens},
                                        {"requestCount", optionalJson(summary.requestCount)},
                                        {"costUSD", optionalJson(summary.costUSD)},
                                        {"unpricedTokens", optionalJson(summary.unpricedTokens)}});
        }

        const OrderedJson output{{"runs", runs},
                                 {"quickCheck", check},
                                 {"peakRSSBytes", peakResidentBytes()},
                                 {"threads", service.importThreads()},
                                 {"daily", daily}};
        std::cout << output.dump() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tallio-import-bench: " << error.what() << "\n";
        return 1;
    }
}
