// What the Windows layer remembers between calls: the volumes of
// directories seen lately, and a walk's checked directories.
//
//   Volumes seen      volume_of
//   A walk's cache    state_of, forget_directories, cached_directory
#include <cstring>
#include <new>

#include "win.h"

namespace {

// The serial numbers of the volumes of directories seen lately, by the
// directory's name and number: asking the system takes a millisecond
// under Wine, and every walk asks for each entry's directories.  A
// directory found under the same name with the same number is taken to
// be on the same volume.
struct VolumeSeen {
    uint64_t dir_file;
    uint64_t volume;
    char dir[DF_PATH_SIZE];
};
constexpr int kVolumesSeen = 16;
SRWLOCK volumes_lock = SRWLOCK_INIT;
VolumeSeen volumes_seen[kVolumesSeen];
int volumes_next = 0;

}  // namespace

namespace df_win {

bool volume_of(HANDLE dir_handle, const char *dir, uint64_t dir_file, uint64_t *volume) {
    const std::size_t length = std::strlen(dir);
    if (length >= DF_PATH_SIZE) return false;
    AcquireSRWLockShared(&volumes_lock);
    bool found = false;
    for (const VolumeSeen &seen : volumes_seen) {
        if (seen.dir[0] != '\0' && seen.dir_file == dir_file && std::strcmp(seen.dir, dir) == 0) {
            *volume = seen.volume;
            found = true;
            break;
        }
    }
    ReleaseSRWLockShared(&volumes_lock);
    if (found) return true;
    DWORD serial = 0;
    if (!GetVolumeInformationByHandleW(dir_handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return false;
    *volume = serial;
    AcquireSRWLockExclusive(&volumes_lock);
    VolumeSeen &slot = volumes_seen[volumes_next];
    volumes_next = (volumes_next + 1) % kVolumesSeen;
    slot.dir_file = dir_file;
    slot.volume = serial;
    std::memcpy(slot.dir, dir, length + 1);
    ReleaseSRWLockExclusive(&volumes_lock);
    return true;
}

static_assert(sizeof(WalkState) <= sizeof(DfWalkCache::bytes), "DfWalkCache too small");
static_assert(alignof(WalkState) <= alignof(DfWalkCache), "DfWalkCache misaligned");

WalkState *state_of(DfWalkCache *cache) { return std::launder(reinterpret_cast<WalkState *>(cache->bytes)); }

namespace {

void release(CachedDirectory &cached) {
    if (cached.handle != nullptr) CloseHandle(cached.handle);
    cached.handle = nullptr;
}

}  // namespace

void forget_directories(WalkState *state) { state->release_all(release); }

HANDLE cached_directory(WalkState *state, const char *dir, uint64_t volume, uint64_t file, DfOutcome *outcome) {
    if (!WalkState::fits(dir)) {
        *outcome = DF_OUTCOME_DROP;
        return nullptr;
    }
    if (const CachedDirectory *kept = state->find(dir, volume, file)) return kept->handle;
    Handle opened;
    *outcome = open_checked_directory(dir, volume, file, &opened);
    if (*outcome != DF_OUTCOME_DONE) return nullptr;
    CachedDirectory *slot = state->take(dir, volume, file, release);
    slot->handle = opened.get();
    *opened.out() = nullptr;
    return slot->handle;
}

}  // namespace df_win
