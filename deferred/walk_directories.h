// The directories one walk keeps, the same on every platform layer (not
// part of the core: the layers' C++17 may be used here).
//
// The handle of each directory opened and checked for one entry is kept
// for the walk's other entries that name it by the same path and were
// recorded with the same identity.  A walk checks each directory once, when
// it first comes to it, and from then on works in exactly that directory
// (its number cannot be reused while the handle is open, and a handle
// follows its directory where the platform's do); each entry's file is
// still checked on its own.  Two: a rename's two directories, or the one
// most entries share.
#ifndef DEFERRED_WALK_DIRECTORIES_H
#define DEFERRED_WALK_DIRECTORIES_H

#include <cstdint>
#include <cstring>

#include "deferred/deferred.h"

// `Entry` is a layer's record of one directory: a handle of its own kind,
// `bool held() const`, and the fields `device`, `file` and `path`.
template <typename Entry>
class WalkDirectories {
public:
    // Whether `dir` can be kept at all: no recorded path is longer.
    static bool fits(const char *dir) { return std::strlen(dir) < DF_PATH_SIZE; }

    // The entry that holds `dir`, recorded as (device, file), or null.  The
    // other one is then the next to be reused: a rename's second directory
    // never evicts its first.
    Entry *find(const char *dir, uint64_t device, uint64_t file) {
        for (int i = 0; i < 2; ++i) {
            Entry &kept = dirs_[i];
            if (!kept.held() || kept.device != device || kept.file != file || std::strcmp(kept.path, dir) != 0) {
                continue;
            }
            next_ = 1 - i;
            return &kept;
        }
        return nullptr;
    }

    // The entry that is to hold `dir` (which fits), just opened and checked
    // as (device, file): the one not used last, given to `release` first.
    // The caller stores its handle there.
    template <typename Release>
    Entry *take(const char *dir, uint64_t device, uint64_t file, Release release) {
        Entry &slot = dirs_[next_];
        next_ = 1 - next_;
        release(slot);
        slot.device = device;
        slot.file = file;
        std::memcpy(slot.path, dir, std::strlen(dir) + 1);
        return &slot;
    }

    // Gives every entry to `release`: at the walk's end, or when a rename
    // of a directory may have moved one of them.
    template <typename Release>
    void release_all(Release release) {
        for (Entry &kept : dirs_) release(kept);
    }

private:
    Entry dirs_[2]{};
    int next_ = 0;
};

#endif  // DEFERRED_WALK_DIRECTORIES_H
