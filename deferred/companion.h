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
// name (zero for a removal).  POSIX file systems reuse an inode number at
// once, so two more fields tell apart two files that had the same number
// one after the other: `birth`, the file's birth time in nanoseconds where
// the file system keeps one (else 0), and `handle`, the file handle the
// file system gives for it (Linux's name_to_handle_at: on ext2/3/4, XFS,
// Btrfs and tmpfs it holds the inode's generation), `handle_length` bytes
// of type `handle_type` (length 0 where there is none).  Where file IDs
// are never reused all three are 0.  `target_*` is the file a rename's new
// name held when the entry was recorded (all zero when none), its handle
// as df_handle_key folds it: a file found there later was made after the
// deferral, and wins over the entry's own.
enum { DF_IDENTITY_HANDLE_SIZE = 64 };
struct DfIdentity {
    uint64_t device;
    uint64_t file;
    uint64_t birth;
    uint64_t dir_device;
    uint64_t dir_file;
    uint64_t target_dir_device;
    uint64_t target_dir_file;
    uint64_t target_device;
    uint64_t target_file;
    uint64_t target_birth;
    uint64_t target_handle;
    uint32_t handle_length;
    int32_t handle_type;
    unsigned char handle[DF_IDENTITY_HANDLE_SIZE];
};

// The handle of `id` folded into 64 bits (FNV-1a over its type and bytes),
// never 0; 0 when it has none (or a length no handle has).
inline uint64_t df_handle_key(const DfIdentity &id) {
    if (id.handle_length == 0 || id.handle_length > DF_IDENTITY_HANDLE_SIZE) return 0;
    uint64_t hash = 14695981039346656037ULL;
    for (int b = 0; b < 4; ++b) {
        hash = (hash ^ ((static_cast<uint32_t>(id.handle_type) >> (8 * b)) & 0xFFU)) * 1099511628211ULL;
    }
    for (uint32_t i = 0; i < id.handle_length; ++i) hash = (hash ^ id.handle[i]) * 1099511628211ULL;
    return hash == 0 ? 1 : hash;
}

// The identity recorded for the slot of the same index.  `check` is a hash
// of the slot's two path fields, never 0 for a recorded identity: a slot
// whose check does not match its paths (a process died while writing one
// of the two) has no identity and is dropped, never carried out blind.
// `present` is 0 when the file did not exist when the entry was recorded.
// `replaces` is, while a call changes an entry, 1 + the index of the slot
// this one takes the place of, and `replaced_check` that slot's check: a
// process killed before it emptied the old slot leaves both, and the walk
// drops the old one.  0 otherwise.
// Copied and cleared only by df_copy_slot_identity and
// df_clear_slot_identity (table.h), which order `check` around the rest.
struct DfSlotIdentity {
    volatile int32_t check;
    int32_t present;
    int32_t replaces;
    int32_t replaced_check;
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
    // hand-over, and each entry a walk tries, adds two; it is odd while an
    // owner changes the slots (see table.cpp).  A waiter that sees it move
    // knows the owner is at work, not stopped or hung, and goes on waiting;
    // a snapshot copies the slots without the lock between two reads of the
    // same even count.
    volatile int32_t owner_steps;
    // The agent that serves this table (see agent.cpp): its process id and
    // the platform's stamp of that process's start, 0 when there is none;
    // and when a start was last asked for (df_os_now_ms, low 32 bits, never
    // 0 once asked).  All three are written only by an owner of the lock.
    volatile int32_t agent_id;
    volatile int32_t agent_asked;
    uint64_t agent_stamp;
    DfSlotIdentity slots[DF_MAX_ENTRIES];
};

const uint32_t DF_COMPANION_MAGIC = 0x44464331;  // "DFC1"
// Raised when the meaning of a field changes; a change of size or count
// changes the format word by itself.
// 3: owner_steps is odd while the slots change; 4: a slot may take the
// place of another (`replaces`), and records the new name's file.
const uint32_t DF_COMPANION_VERSION = 4;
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
