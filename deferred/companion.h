// What the module keeps beside the fixed-layout table, in a shared object
// of its own that each platform provides with the table's lock: the
// identity of the file each slot is about, and the flags that let a close
// avoid waiting for another process's walk.
//
// The table's layout is fixed (other processes rely on it); this one is the
// module's own and carries a magic number and a format word computed from
// its version and the sizes and counts it lays out, so that two builds that
// lay it out differently refuse each other's (DF_EFORMAT) rather than read
// it wrongly.
#ifndef DEFERRED_COMPANION_H
#define DEFERRED_COMPANION_H

#include <cstddef>
#include <cstdint>

#include "deferred/deferred.h"

// Which file an entry is about, as the platform names files: device and
// inode on POSIX, volume serial number and file ID on Windows.  `dir_*` is
// the directory the source is in, `target_dir_*` that of a rename's new
// name (zero for a removal).  `birth` tells apart two files that had the
// same number one after the other (POSIX file systems reuse inode numbers
// at once): the file's birth time in nanoseconds where the file system
// keeps one, otherwise 0; 0 where file IDs are never reused.
struct DfIdentity {
    uint64_t device;
    uint64_t file;
    uint64_t birth;
    uint64_t dir_device;
    uint64_t dir_file;
    uint64_t target_dir_device;
    uint64_t target_dir_file;
};

// The identity recorded for the slot of the same index.  `check` is a hash
// of the slot's two path fields, never 0 for a recorded identity: a slot
// whose check does not match its paths (a process died while writing one
// of the two) has no identity and is dropped, never carried out blind.
// `present` is 0 when the file did not exist when the entry was recorded.
// Copied and cleared only by df_copy_slot_identity and
// df_clear_slot_identity (table.h), which order `check` around the rest.
struct DfSlotIdentity {
    volatile int32_t check;
    int32_t present;
    DfIdentity id;
};

// The check of a slot's two path fields: FNV-1a over the source up to its
// terminator, a zero byte, and the target up to its; never 0.  Fields
// without a terminator give 0, which no recorded identity holds.
inline int32_t df_slot_check(const PendingEntry &entry) {
    uint32_t hash = 2166136261U;
    for (int f = 0; f < 2; ++f) {
        const char *field = f == 0 ? entry.source : entry.target;
        std::size_t i = 0;
        for (; i < DF_PATH_SIZE && field[i] != '\0'; ++i) {
            hash = (hash ^ static_cast<unsigned char>(field[i])) * 16777619U;
        }
        if (i == DF_PATH_SIZE) return 0;
        hash = (hash ^ 0U) * 16777619U;
    }
    return hash == 0 ? 1 : static_cast<int32_t>(hash);
}

struct DfCompanion {
    uint32_t magic;
    uint32_t format;  // DF_COMPANION_FORMAT
    // Set by a close that found the lock taken: the walker goes round once
    // more before it lets go, so that nothing that close made possible is
    // missed.
    volatile int32_t walk_again;
    // Counts the lock owners' steps (written only by an owner): each
    // hand-over, and each entry a walk tries.  A waiter that sees it move
    // knows the owner is at work, not stopped or hung, and goes on waiting.
    volatile int32_t owner_steps;
    DfSlotIdentity slots[DF_MAX_ENTRIES];
};

const uint32_t DF_COMPANION_MAGIC = 0x44464331;  // "DFC1"
// Raised when the meaning of a field changes; a change of size or count
// changes the format word by itself.
const uint32_t DF_COMPANION_VERSION = 2;
// The version, then each fixed-width size and count the companion lays
// out, folded in by FNV-1a steps (in 64 bits, so that no constant
// expression overflows).
#define DF_FOLD(hash, value) \
    static_cast<uint32_t>(((static_cast<uint64_t>(hash) ^ static_cast<uint64_t>(value)) * 16777619U) & 0xFFFFFFFFU)
const uint32_t DF_COMPANION_FORMAT = DF_FOLD(
    DF_FOLD(DF_FOLD(DF_FOLD(DF_FOLD(2166136261U, DF_COMPANION_VERSION), sizeof(DfIdentity)), sizeof(DfSlotIdentity)),
            DF_MAX_ENTRIES),
    sizeof(DfCompanion));
#undef DF_FOLD

#endif  // DEFERRED_COMPANION_H
