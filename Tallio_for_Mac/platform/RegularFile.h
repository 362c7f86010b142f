#pragma once

// Reading and replacing a small file that must be a regular file (a settings file): a read
// never waits on what stands at the path, and a replacement is all or nothing.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// What tells one version of a file from another: a replacement is a new inode, a change in
// place moves the size or the modification time.
struct FileVersion final {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct RegularFileRead final {
    enum class Outcome {
        read,        // `contents` holds the whole file
        missing,     // nothing at the path (or a link to nothing)
        unreadable,  // not a regular file (a FIFO, device, socket, folder), or the read failed
    };
    Outcome outcome = Outcome::missing;
    std::string contents;
    FileVersion version;  // for `read`
};

// The version of the regular file at `path` (links followed), without reading it; none when
// the path names nothing; `unreadable` tells whether it names something that is not a regular file.
struct RegularFileState final {
    std::optional<FileVersion> version;
    bool unreadable = false;
};
RegularFileState regularFileState(const std::filesystem::path& path);

// Reads the whole file at `path`, following links. Anything but a regular file is
// `unreadable` without being read, and the open never waits (a FIFO without a writer). A file
// longer than `maximumSize`, when given, is `unreadable` too (also one that grows past it
// while it is read).
RegularFileRead readRegularFile(const std::filesystem::path& path, std::optional<size_t> maximumSize = std::nullopt);

// Replaces the file at `path` with `contents`, or creates it: a complete new file is written
// beside it, flushed to the disk and renamed over it, so the old file stays whole until then.
// A link is followed to the file it names, which is replaced in its own folder; a path that
// ends at anything but a regular file (or nothing) is left alone. The new file keeps the old
// one's permissions (a new one gets 0666 less the umask, as any program's new file). Returns
// the new file's version, or none when any step failed (including a short write), in which
// case nothing at the path changed and `failure`, when given, says why ("not a regular
// file", or the system's error text).
std::optional<FileVersion> replaceRegularFile(const std::filesystem::path& path, std::string_view contents,
                                              std::string* failure = nullptr);

}  // namespace tallio
