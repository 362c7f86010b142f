#pragma once

// The walk of an import run over its roots: which names it reads, in what order it meets
// them, and the snapshot of each file it meets.

#include "history/UsageLogImportCheckpoint.h"
#include "history/UsageLogImportResult.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// A file met by a walk: `name` inside `folder`, read through the open folder `directoryFd`,
// or a root that is a file itself (`rootFile`, AT_FDCWD). The walk builds no path for it:
// thousands of unchanged files need only their key and snapshot.
struct WalkedFile {
    const std::filesystem::path* rootFile;
    const std::filesystem::path& folder;
    std::string_view name;        // the entry's own name, followed by its NUL in the entry
    const std::string& relative;  // "" or "a/b/", the folders between the root and the file
    int directoryFd;

    std::filesystem::path path() const { return rootFile ? *rootFile : folder / name; }
    // The path as text, for the file's checkpoint key.
    std::string pathText() const;
    // The source file name: the path below the root, or the root file's own name.
    std::string fileName() const { return relative + std::string(name); }
};
using WalkedFileVisitor = std::function<void(const WalkedFile&)>;

// Walks one root (a folder or a file) depth first, in the file system's own order, visiting
// every file whose name passes isLogFileName. Hidden entries are skipped, links to folders
// are not followed; roots and folders that cannot be read count as skipped in `run`.
void walkLogRoot(const std::filesystem::path& root, const WalkedFileVisitor& visit, IncrementalImportTotals& run);

// The snapshot of a file met by a walk, or none when its attributes cannot be read.
std::optional<FileSnapshot> snapshotInWalk(const WalkedFile& file);

// The names the import reads: line logs (".jsonl", ".ndjson") and whole documents
// (".json"), in any letter case.
bool isLogFileName(std::string_view name);
// Whole JSON documents are read at once; every other log name is read line by line. A name
// met inside a folder never starts with a dot, so its last dot starts its extension.
bool isDocumentName(std::string_view name);
// The same for a path, whose file name may start with a dot.
bool isDocumentFile(const std::filesystem::path& file);

}  // namespace tallio
