#pragma once

#include <sqlite3.h>

namespace tallio {

// An open file of a file layer that SQLite reads and writes through (a VFS) on top of another
// one: SQLite's file object, the layer's own `Data`, then the file of the layer below, which
// the layer opens in place (its VFS's szOsFile is sizeof(LayeredFile) plus the one below's).
template <typename Data>
struct LayeredFile {
    sqlite3_file base;
    Data data;

    static LayeredFile& of(sqlite3_file* file) { return *reinterpret_cast<LayeredFile*>(file); }
    static sqlite3_file* below(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(&of(file) + 1); }
};

// Opens `file` as a LayeredFile with `data`: the file below through `below`, and, when that
// gave a file, `methods` as the layered file's.
template <typename Data>
int openLayered(sqlite3_vfs* below, const char* name, sqlite3_file* file, int flags, int* outFlags, Data data,
                const sqlite3_io_methods* methods) {
    using File = LayeredFile<Data>;
    file->pMethods = nullptr;
    File::of(file).data = data;
    sqlite3_file* inner = File::below(file);
    const int status = below->xOpen(below, name, inner, flags, outFlags);
    if (inner->pMethods != nullptr) file->pMethods = methods;
    return status;
}

// The methods of a LayeredFile that pass every call on to the file below, for a layer to copy
// and put its own in place of the calls it watches or changes. Closing closes the file below.
template <typename Data>
constexpr sqlite3_io_methods passingOnMethods() {
    using File = LayeredFile<Data>;
    return {
        3,
        [](sqlite3_file* f) {
            sqlite3_file* below = File::below(f);
            const int status = below->pMethods != nullptr ? below->pMethods->xClose(below) : SQLITE_OK;
            f->pMethods = nullptr;
            return status;
        },
        [](sqlite3_file* f, void* bytes, int size, sqlite3_int64 offset) {
            return File::below(f)->pMethods->xRead(File::below(f), bytes, size, offset);
        },
        [](sqlite3_file* f, const void* bytes, int size, sqlite3_int64 offset) {
            return File::below(f)->pMethods->xWrite(File::below(f), bytes, size, offset);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return File::below(f)->pMethods->xTruncate(File::below(f), size); },
        [](sqlite3_file* f, int flags) { return File::below(f)->pMethods->xSync(File::below(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return File::below(f)->pMethods->xFileSize(File::below(f), size); },
        [](sqlite3_file* f, int lock) { return File::below(f)->pMethods->xLock(File::below(f), lock); },
        [](sqlite3_file* f, int lock) { return File::below(f)->pMethods->xUnlock(File::below(f), lock); },
        [](sqlite3_file* f, int* out) { return File::below(f)->pMethods->xCheckReservedLock(File::below(f), out); },
        [](sqlite3_file* f, int op, void* arg) {
            return File::below(f)->pMethods->xFileControl(File::below(f), op, arg);
        },
        [](sqlite3_file* f) { return File::below(f)->pMethods->xSectorSize(File::below(f)); },
        [](sqlite3_file* f) { return File::below(f)->pMethods->xDeviceCharacteristics(File::below(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** memory) {
            return File::below(f)->pMethods->xShmMap(File::below(f), region, size, extend, memory);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return File::below(f)->pMethods->xShmLock(File::below(f), offset, n, flags);
        },
        [](sqlite3_file* f) { File::below(f)->pMethods->xShmBarrier(File::below(f)); },
        [](sqlite3_file* f, int remove) { return File::below(f)->pMethods->xShmUnmap(File::below(f), remove); },
        [](sqlite3_file* f, sqlite3_int64 offset, int n, void** page) {
            return File::below(f)->pMethods->xFetch(File::below(f), offset, n, page);
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return File::below(f)->pMethods->xUnfetch(File::below(f), offset, page);
        },
    };
}

// A file layer's VFS over the layer SQLite uses by default. `vfs` comes first, so that the calls
// SQLite makes of it find the layer below.
struct FileLayer {
    using Open = int (*)(sqlite3_vfs*, const char* name, sqlite3_file*, int flags, int* outFlags);

    sqlite3_vfs vfs{};
    sqlite3_vfs* below = nullptr;

    // Makes `vfs` a layer named `name` over the default one (which `below` is then), whose
    // files, opened by `open`, are `fileBytes` (the layered file's own) before the one below;
    // every other call goes to the default layer as it is. `owner` is its pAppData.
    void layOverDefault(const char* name, int fileBytes, void* owner, Open open) {
        sqlite3_initialize();
        below = sqlite3_vfs_find(nullptr);
        if (below == nullptr) return;
        vfs = *below;
        vfs.szOsFile = fileBytes + below->szOsFile;
        vfs.zName = name;
        vfs.pAppData = owner;
        vfs.pNext = nullptr;
        vfs.xOpen = open;
        vfs.xDelete = [](sqlite3_vfs* self, const char* path, int sync) {
            return belowOf(self)->xDelete(belowOf(self), path, sync);
        };
        vfs.xAccess = [](sqlite3_vfs* self, const char* path, int flags, int* out) {
            return belowOf(self)->xAccess(belowOf(self), path, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs* self, const char* path, int size, char* out) {
            return belowOf(self)->xFullPathname(belowOf(self), path, size, out);
        };
    }

    static sqlite3_vfs* belowOf(sqlite3_vfs* self) { return reinterpret_cast<FileLayer*>(self)->below; }
};

}  // namespace tallio
