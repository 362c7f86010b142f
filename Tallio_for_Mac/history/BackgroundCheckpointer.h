#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tallio {

// Copies committed pages from the write-ahead log into the database file on a thread of its
// own, on a connection of its own, while the store goes on writing: a passive checkpoint
// never blocks the writer and copies whatever it can. Making a long import durable at its
// end then has only its last pages left to copy, and once the log has been copied whole the
// writer starts it again from its beginning, rewriting pages the file already has instead of
// growing it. Failures are left to the store's own checkpoint, which reports them.
class BackgroundCheckpointer final {
public:
    explicit BackgroundCheckpointer(std::filesystem::path path);
    ~BackgroundCheckpointer();
    BackgroundCheckpointer(const BackgroundCheckpointer&) = delete;
    BackgroundCheckpointer& operator=(const BackgroundCheckpointer&) = delete;

    // Asks for a pass over what is committed now; the thread starts on the first request.
    void request();

    // Returns once no pass runs or waits: a pass running beside the store's own checkpoint
    // would make that one fail as busy.
    void waitIdle();

    // Ends the thread and closes its connection, after the pass that runs; the next request
    // starts them again. An open connection keeps the file in write-ahead-log mode.
    void stop();

private:
    void run();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tallio
