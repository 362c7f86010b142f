#pragma once

// Where the log import stopped in each file, and what the file looked like then.
//
// A checkpoint records the file's identity (volume and creation time), its size and
// modification date when it was read, how many bytes were consumed, and the Codex
// parser state at that position. The store keeps every checkpoint in one map in
// memory, keyed by a hash of the file's standardized path, and writes the map as one
// JSON object into the user defaults under its key when asked to save, together with the
// identity of the history file the positions were read into.

#include "model/Coding.h"
#include "model/Date.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallio {

struct UsageLogImportCheckpoint final {
    std::string fileIdentity;
    uint64_t fileSize = 0;  // recorded, never consulted
    std::optional<Date> modificationDate{};
    uint64_t byteOffset = 0;
    // Codex parser state at byteOffset.
    std::optional<std::string> sessionID{};
    std::optional<std::string> currentModel{};
    std::optional<int64_t> previousTotalInput{};
    std::optional<int64_t> previousTotalCachedInput{};
    std::optional<int64_t> previousTotalOutput{};
    // A fingerprint of the (up to 256) bytes just before byteOffset, when set by the line
    // reader: a file emptied and written again past the offset keeps its identity and grows,
    // and only its bytes show that the offset no longer follows what was read.
    std::optional<std::string> precedingBytesHash = std::nullopt;

    static UsageLogImportCheckpoint decode(const JsonDecoder& decoder);
    // The JSON object text; throws EncodingError for a date that is not finite.
    std::string encodedText() const;

    friend bool operator==(const UsageLogImportCheckpoint&, const UsageLogImportCheckpoint&) = default;
};

// What a file looked like just before it was imported.
struct FileSnapshot final {
    std::string identity;  // "<volume>|<creation seconds since 1970>", e.g. "2049|1733990400.123"
    uint64_t size = 0;
    std::optional<Date> modificationDate;
    // Not part of the recorded snapshot: whether the item is a regular file (links are followed).
    bool isRegularFile = true;

    friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// One attribute read (statx, following links). Throws std::system_error when the
// attributes cannot be read.
FileSnapshot fileSnapshot(const std::filesystem::path& file);
// The same for `name` inside the open folder `directoryFd`, which spares the kernel the
// lookup of every folder above it (a folder walk takes thousands of snapshots per run).
FileSnapshot fileSnapshot(int directoryFd, const char* name);

// True when the checkpoint no longer applies to the file as the snapshot shows it: another
// identity, a file shorter than the consumed bytes, or a file of exactly the consumed size
// whose modification date changed (rewritten in place).
bool checkpointIsStale(const UsageLogImportCheckpoint& checkpoint, const FileSnapshot& snapshot);

// The shortest decimal text that reads back as the same double, in plain notation, with at
// least one digit after the point ("0.0", "1733990400.5").
std::string shortestDecimalText(double value);

class UsageLogImportCheckpointStore final {
public:
    // Loads the map stored under `key`; a missing, non-data or undecodable value gives an
    // empty map (one bad entry drops them all). `defaults` must outlive the store.
    UsageLogImportCheckpointStore(UserDefaults& defaults, std::string key);
    // Moved, not copied: the entries of a moved map stay in place for the index.
    UsageLogImportCheckpointStore(UsageLogImportCheckpointStore&&) = default;
    UsageLogImportCheckpointStore(const UsageLogImportCheckpointStore&) = delete;
    UsageLogImportCheckpointStore& operator=(const UsageLogImportCheckpointStore&) = delete;

    std::optional<UsageLogImportCheckpoint> checkpoint(const std::filesystem::path& file) const;
    // Replaces the entry of the file, in memory only.
    void setCheckpoint(const UsageLogImportCheckpoint& checkpoint, const std::filesystem::path& file);
    // Puts the file's entry back to an earlier lookup's result (none removes it), in memory.
    void restoreCheckpoint(const std::optional<UsageLogImportCheckpoint>& checkpoint,
                           const std::filesystem::path& file);
    // The same by file key (fileKey(file)), for callers that look a file up many times.
    std::optional<UsageLogImportCheckpoint> checkpointForKey(const std::string& key) const;
    // The entry by file key without a copy, or null; valid until the map changes.
    const UsageLogImportCheckpoint* findCheckpointForKey(const std::string& key) const;
    void setCheckpointForKey(UsageLogImportCheckpoint checkpoint, const std::string& key);
    void restoreCheckpointForKey(const std::optional<UsageLogImportCheckpoint>& checkpoint, const std::string& key);
    // Forgets every checkpoint, in memory; the next save writes an empty map.
    void removeAll();

    // The identity of the history file these positions were read into (see
    // UsageHistoryStore::identity); none for positions saved before history files had one.
    // It is saved with them, in the same value, so that a settings file never pairs the
    // positions of one history file with another one's identity. In the stored map it is the
    // member kHistoryMember, written as a checkpoint of that name (no file key is one): a
    // program that knows no identity reads the map as before and keeps that member as it is.
    const std::optional<std::string>& historyIdentity() const { return historyIdentity_; }
    // In memory; the next save writes it.
    void setHistoryIdentity(std::string identity);
    static constexpr const char* kHistoryMember = "historyFile";
    // Writes the whole map under the key; when it cannot be encoded, the key is removed.
    // A map that has not changed since it was loaded or last written is not written again
    // (what the key holds already decodes to it), so a run that found nothing new costs no
    // settings write. Returns false when the map could not be written (the settings
    // reported a failed write, or the map could not be encoded and the key was removed).
    bool save();
    // What save() writes, made ahead: it only reads the map, so it may run on another thread
    // while nothing changes the map, and `save(prepared)` then writes it as save() would.
    struct PreparedSave {
        bool needed = false;  // the map changed since it was loaded or last written
        // The encoded map, made ready for the defaults; none when the map cannot be encoded.
        std::unique_ptr<UserDefaults::PreparedData> data;
    };
    PreparedSave prepareSave() const;
    // Why the settings did not take the last save, in their words; empty when they did.
    std::string lastSaveFailure() const { return defaults_.lastWriteFailure(); }
    // Writes what prepareSave() made; the map must not have changed in between.
    bool save(PreparedSave prepared);

    // SHA-256 of the standardized path ("." and ".." removed), 64 lower-case hex digits.
    static std::string fileKey(const std::filesystem::path& file);
    // The same for a path given as text, without building a path when it is standardized.
    static std::string fileKeyOfText(std::string_view file);

    const std::map<std::string, UsageLogImportCheckpoint>& values() const { return values_; }
    const std::string& key() const { return key_; }

private:
    // Indexes every entry of values_ by its key, which the entry keeps in place.
    void reindex();

    UserDefaults& defaults_;
    std::string key_;
    std::map<std::string, UsageLogImportCheckpoint> values_;
    // The entries by key again: a run looks up each of thousands of files by a key of 64
    // random hex digits, and the ordered map's walk of a dozen nodes took a tenth of a rescan.
    std::unordered_map<std::string_view, UsageLogImportCheckpoint*> index_;
    std::optional<std::string> historyIdentity_;
    bool changed_ = true;  // the stored value may differ from values_ and historyIdentity_
};

}  // namespace tallio
