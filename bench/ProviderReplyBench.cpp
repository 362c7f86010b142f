// A provider's answer far over the request step's cap, fetched through the real client from a
// loopback server, and what it cost the process in memory:
//
//   tallio-provider-reply-bench [--size 200M] [--status 200] [--framing length|chunked|declared]
//
// The server answers with the status and a body of SIZE blanks (K, M and G suffixes, powers of
// 1024), declared by Content-Length ("length"), sent in chunks ("chunked"), or declared and then
// withheld ("declared"); it makes the body as it writes it, so its memory does not count. Prints
// one JSON object: the answer, the error the fetch ended with, the seconds it took, the body
// bytes the server's socket took before the client closed the connection, the resident memory
// before the fetch and the process's peak resident memory. One fetch per process, since the peak
// is the process's own. An error exits non-zero with a message on standard error.

#include "history/ProcessMemory.h"
#include "providers/ProviderHTTPClient.h"

#include <QCoreApplication>

#include "BenchOptions.h"
#include "ProviderTestSupport.h"
#include "support/TestSupport.h"
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

using tallio::test::LargeBodyServer;

struct Options {
    int64_t size = int64_t(200) << 20;
    int status = 200;
    LargeBodyServer::Framing framing = LargeBodyServer::Framing::contentLength;
    std::string framingName = "length";
};

int64_t parseSize(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    const std::string suffix(rest, end);
    const int shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : -1;
    if (error != std::errc() || value < 0 || shift < 0) throw std::invalid_argument("--size needs a size like 200M");
    return value << shift;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    tallio::bench::forEachOption(argc, argv, [&options](const std::string& flag, const std::string& value) {
        if (flag == "--size") {
            options.size = parseSize(value);
        } else if (flag == "--status") {
            const std::optional<int> status = tallio::bench::wholeNumber<int>(value);
            if (!status || *status < 200 || *status > 599) {
                throw std::invalid_argument("--status needs a final HTTP status (200-599)");
            }
            options.status = *status;
        } else if (flag == "--framing") {
            using Framing = LargeBodyServer::Framing;
            if (value == "length") {
                options.framing = Framing::contentLength;
            } else if (value == "chunked") {
                options.framing = Framing::chunked;
            } else if (value == "declared") {
                options.framing = Framing::declaredOnly;
            } else {
                throw std::invalid_argument("--framing needs length, chunked or declared");
            }
            options.framingName = value;
        } else {
            throw std::invalid_argument("unknown flag " + flag);
        }
    });
    return options;
}

// The body is never meant to decode; any document would do.
struct AnyDocument final {
    static AnyDocument decode(const tallio::JsonDecoder&) { return {}; }
};

int64_t residentBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    tallio::configureProcessMemory();  // as the application's main sets it
    QCoreApplication application(argc, argv);
    try {
        const Options options = parseOptions(argc, argv);
        LargeBodyServer server(options.status, options.size, options.framing);
        tallio::ProviderHTTPClient client{tallio::ProviderEndpoints::allAt(server.origin())};
        tallio::ProviderRequest request;
        request.url = tallio::providerURL(server.origin(), QStringLiteral("/large"));
        request.setHeader("Accept", "application/json");

        const int64_t before = residentBytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = tallio::test::awaitTask(client.fetchProviderJSON<AnyDocument>(request));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string error = "none";
        try {
            if (outcome.error) std::rethrow_exception(outcome.error);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        // The connection closes on the client's network thread after the fetch has ended.
        tallio::test::waitUntil([&] { return server.endedAnswers() > 0; }, std::chrono::seconds(5));

        const nlohmann::ordered_json report{
            {"status", options.status},
            {"framing", options.framingName},
            {"bodyBytes", options.size},
            {"error", error},
            {"seconds", seconds},
            {"bodyBytesSent", server.bodyBytesSent()},
            {"rssBeforeFetchBytes", before},
            {"peakRSSBytes", residentBytes("VmHWM:")},
        };
        std::cout << report.dump(2) << '\n';
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "tallio-provider-reply-bench: " << failure.what() << '\n';
        return 1;
    }
}
