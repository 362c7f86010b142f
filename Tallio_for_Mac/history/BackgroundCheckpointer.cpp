#include "history/BackgroundCheckpointer.h"

#include <sqlite3.h>

#include <utility>

namespace tallio {

BackgroundCheckpointer::BackgroundCheckpointer(std::filesystem::path path) : path_(std::move(path)) {}

BackgroundCheckpointer::~BackgroundCheckpointer() { stop(); }

void BackgroundCheckpointer::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    requested_ = false;
}

void BackgroundCheckpointer::request() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void BackgroundCheckpointer::waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !requested_ && !running_; });
}

void BackgroundCheckpointer::run() {
    sqlite3* connection = nullptr;
    // A connection learns that the file is in write-ahead-log mode when it first reads it.
    if (sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(connection, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        connection = nullptr;
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_) break;
        requested_ = false;
        running_ = true;
        lock.unlock();
        if (connection != nullptr) {
            sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
    lock.unlock();
    sqlite3_close(connection);
}

}  // namespace tallio
