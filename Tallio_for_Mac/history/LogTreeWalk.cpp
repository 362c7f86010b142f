#include "history/LogTreeWalk.h"

#include "history/HistoryValues.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

namespace tallio {

namespace {

// Whether `text` ends with `suffix` (lower case) in any letter case. The walk asks it of
// every name it meets, so it compares in place.
bool endsWithAnyCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        const auto c = static_cast<unsigned char>(tail[i]);
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

class DirectoryStream final {
public:
    explicit DirectoryStream(const std::filesystem::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~DirectoryStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    const dirent* next() {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry != nullptr || errno != EINTR) return entry;  // an error ends this folder's walk
        }
    }

private:
    DIR* dir_;
};

bool isFolderEntry(const std::filesystem::path& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat attributes {};
    const std::filesystem::path path = folder / entry.d_name;
    return ::lstat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

}  // namespace

bool isLogFileName(std::string_view name) {
    return endsWithAnyCase(name, ".jsonl") || endsWithAnyCase(name, ".ndjson") || endsWithAnyCase(name, ".json");
}

bool isDocumentName(std::string_view name) { return endsWithAnyCase(name, ".json"); }

bool isDocumentFile(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return extension.size() == 5 && endsWithAnyCase(extension, ".json");
}

std::string WalkedFile::pathText() const {
    if (rootFile) return rootFile->native();
    std::string text = folder.native();
    text += '/';
    text += name;
    return text;
}

std::optional<FileSnapshot> snapshotInWalk(const WalkedFile& file) {
    try {
        return file.rootFile ? fileSnapshot(*file.rootFile) : fileSnapshot(file.directoryFd, file.name.data());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void walkLogRoot(const std::filesystem::path& root, const WalkedFileVisitor& visit, IncrementalImportTotals& run) {
    struct stat attributes {};
    if (::stat(root.c_str(), &attributes) != 0) {
        run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
        return;
    }
    if (!S_ISDIR(attributes.st_mode)) {
        const std::string name = root.filename().string();
        if (isLogFileName(name)) visit(WalkedFile{&root, root, name, std::string(), AT_FDCWD});
        return;
    }

    // Depth first, in the file system's own order. Hidden entries are skipped, links to
    // folders are not followed, and a folder that cannot be read is passed over.
    DirectoryStream top(root);
    if (!top.isOpen()) {
        run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
        return;
    }
    struct Pending {
        std::filesystem::path folder;
        std::string relative;  // "" for the root, else "a/b/"
    };
    std::vector<Pending> pending;
    auto walk = [&](DirectoryStream& stream, const std::filesystem::path& folder, const std::string& relative) {
        while (const dirent* entry = stream.next()) {
            const std::string_view name = entry->d_name;
            if (name.empty() || name.front() == '.') continue;
            if (isLogFileName(name)) visit(WalkedFile{nullptr, folder, name, relative, stream.fd()});
            if (isFolderEntry(folder, *entry)) {
                pending.push_back({folder / name, relative + std::string(name) + "/"});
            }
        }
    };
    walk(top, root, "");
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        DirectoryStream stream(next.folder);
        if (stream.isOpen()) {
            walk(stream, next.folder, next.relative);
        } else {
            run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
        }
    }
}

}  // namespace tallio
