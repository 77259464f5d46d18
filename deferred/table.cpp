// The pending-operation table: attach, add and flush, written once against
// the platform seam.
//
// The table lives in shared memory that other processes write, so it is
// outside input: count is clamped into 0..DF_MAX_ENTRIES by every owner of
// the lock, each slot is copied out before it is checked or used, and a
// slot that is not well formed is dropped as finished.  Changes to the
// table are ordered so that a process killed at any instruction loses no
// other process's entry.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"

namespace {

// Set once this process has found or created the table; never cleared.
std::atomic<bool> attached{false};

// The mapping is looked up once and kept: one mapping per process, however
// many calls.  setup_mutex serialises the lookup among threads; `kept` is
// published with release order so that readers see a complete DfShared.
std::mutex setup_mutex;
DfShared kept_storage;
std::atomic<DfShared *> kept{nullptr};

// Puts errno back on scope exit: the table operations do not report
// through errno, whatever the platform calls beneath them leave there.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

// Keeps the order of stores to the table as written, for the sake of a
// process killed between two of them.  A kill stops the process between
// two instructions, so only the compiler's reordering matters here; other
// processes read the table after taking the lock, which orders memory.
inline void store_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

DfShared *keep(const DfShared &shared) {
    kept_storage = shared;
    kept.store(&kept_storage, std::memory_order_release);
    return &kept_storage;
}

// Finds the table by name and keeps it, unless another thread just did.
__attribute__((noinline)) int lookup_by_name(DfShared **out) {
    std::lock_guard<std::mutex> guard(setup_mutex);
    if ((*out = kept.load(std::memory_order_relaxed)) != nullptr) return 0;
    DfShared found{};
    const int rc = df_os_open_table(&found);
    if (rc == 0) *out = keep(found);
    return rc;
}

// The table this process uses: the one kept, or found by name now.
// 0 or the platform's error number.  Inline: every close comes here.
inline int lookup(DfShared **out) {
    if ((*out = kept.load(std::memory_order_acquire)) != nullptr) return 0;
    return lookup_by_name(out);
}

bool terminated(const char *field) { return std::memchr(field, '\0', DF_PATH_SIZE) != nullptr; }

// A slot's paths are usable when both are terminated in their fields, the
// source is an absolute path and the target is empty or absolute.  Anything
// else was not written by an add and would act on an unknown file.
bool well_formed(const PendingEntry &entry) {
    return terminated(entry.source) && terminated(entry.target) && df_path_is_absolute(entry.source) &&
           (entry.target[0] == '\0' || df_path_is_absolute(entry.target));
}

// The number of live slots, brought back into 0..DF_MAX_ENTRIES when a
// faulty process left it outside.  Slots made live by clamping are checked
// one by one like any other.  Caller owns the lock.
int clamped_count(int32_t count) { return count < 0 ? 0 : count > DF_MAX_ENTRIES ? DF_MAX_ENTRIES : count; }

// count is also read without the lock, by the flush's test for an empty
// table, so every access to it is atomic.  Stores release: the slots they
// cover are written first.
int32_t load_count(const PendingTable *table) { return __atomic_load_n(&table->count, __ATOMIC_ACQUIRE); }
void store_count(PendingTable *table, int32_t n) { __atomic_store_n(&table->count, n, __ATOMIC_RELEASE); }

int live_count(PendingTable *table) {
    const int32_t count = load_count(table);
    const int n = clamped_count(count);
    if (count != n) store_count(table, n);
    return n;
}

// Overwrites slot `to` with slot `from`.  The source's first byte is
// cleared first and written last, so a slot caught half-copied reads as
// empty, is not well formed, and is dropped rather than carried out as a
// mixture of two paths.
void move_slot(PendingEntry &to, const PendingEntry &from) {
    to.source[0] = '\0';
    store_barrier();
    std::memcpy(to.source + 1, from.source + 1, sizeof to.source - 1);
    std::memcpy(to.target, from.target, sizeof to.target);
    store_barrier();
    to.source[0] = from.source[0];
}

// Removes live slot i of n, keeping the others in order.  The slots after
// it move one place toward the front before count shrinks, and the last
// slot is emptied before count shrinks, so a process killed at any point
// leaves every other entry in the table: at worst one slot reads as empty
// (the next owner of the lock drops it) and the entry just moved stands in
// two neighbouring slots (its second run ends in ENOENT and drops it).
// Moving an entry between two slots leaves it, for a moment, in both or in
// neither; both is the one that loses nothing.
void remove_entry(PendingTable *table, int i, int n) {
    for (int j = i; j + 1 < n; ++j) move_slot(table->entries[j], table->entries[j + 1]);
    PendingEntry &last = table->entries[n - 1];
    last.source[0] = '\0';
    store_barrier();
    store_count(table, n - 1);
    store_barrier();
    std::memset(&last, 0, sizeof last);
}

// Carries out one entry with the platform's own calls.  True when it is
// finished: done, or its source (or the target's directory) is gone.
bool carry_out(const PendingEntry &entry) {
    const int rc = entry.target[0] == '\0' ? df_os_unlink(entry.source) : df_os_rename(entry.source, entry.target);
    return rc == 0 || errno == ENOENT;
}

bool fits(const char *path) { return path != nullptr && std::memchr(path, '\0', DF_PATH_SIZE) != nullptr; }

// The flush's walk, under the lock: carries out each entry oldest first
// and removes those finished.  Kept apart so that the flush of an empty
// table sets up no frame for it.
__attribute__((noinline)) int work_through(DfShared *shared) {
    if (df_os_lock(shared) != 0) return -1;
    PendingTable *table = shared->table;
    int n = live_count(table);
    for (int i = 0; i < n;) {
        PendingEntry entry;
        std::memcpy(&entry, &table->entries[i], sizeof entry);
        if (!well_formed(entry) || carry_out(entry)) {
            remove_entry(table, i, n);
            --n;
        } else {
            ++i;
        }
    }
    df_os_unlock(shared);
    return 0;
}

}  // namespace

extern "C" int df_attach(void) {
    ErrnoKeeper keep_errno;
    std::lock_guard<std::mutex> guard(setup_mutex);
    if (kept.load(std::memory_order_relaxed) == nullptr) {
        DfShared shared{};
        if (df_os_open_table(&shared) != 0) {
            // Not found (or not to be trusted): create it.  Losing the race
            // to another creator is a failure of this call; the table is
            // then found by the next lookup.
            if (df_os_create_table(&shared) != 0) return -1;
        }
        keep(shared);
    }
    attached.store(true, std::memory_order_release);
    return 0;
}

extern "C" int df_add(const char *source, const char *target) {
    ErrnoKeeper keep_errno;
    PendingEntry entry{};
    if (!fits(source) || (target != nullptr && !fits(target))) return -1;
    std::memcpy(entry.source, source, std::strlen(source) + 1);
    if (target != nullptr) std::memcpy(entry.target, target, std::strlen(target) + 1);
    if (!well_formed(entry)) return -1;

    if (!attached.load(std::memory_order_acquire)) (void)df_attach();
    DfShared *shared = nullptr;
    if (lookup(&shared) != 0) return -1;
    if (df_os_lock(shared) != 0) return -1;

    PendingTable *table = shared->table;
    const int n = live_count(table);
    int rc = -1;
    if (n < DF_MAX_ENTRIES) {
        // The slot is complete before count covers it: a process killed in
        // between has recorded nothing, and its caller saw no success.
        std::memcpy(&table->entries[n], &entry, sizeof entry);
        store_barrier();
        store_count(table, n + 1);
        rc = 0;
    }
    df_os_unlock(shared);
    return rc;
}

extern "C" int df_flush(void) {
    if (!attached.load(std::memory_order_acquire)) return df_attach();
    DfShared *shared = nullptr;
    if (lookup(&shared) != 0) return -1;

    // An empty table is told without the lock.  Taking the lock here would
    // find count 0, do nothing and release it, so returning at once is
    // indistinguishable to every process; it only stops every close from
    // writing the lock's cache line, which processes closing at once fight
    // over.  Every add stores count before it releases the lock, so an add
    // that completed before this flush began (its return ordered before
    // this call by whatever ordered the two) is seen by this load: count as
    // that add left it, or as a later owner of the lock left it.  An add
    // still under way is ordered after this flush, as if this flush had
    // taken the lock first.  Any other count, a damaged one included, takes
    // the lock and is worked through and repaired by work_through.
    if (load_count(shared->table) == 0) return 0;
    return work_through(shared);
}

extern "C" int df_snapshot(PendingTable *copy) {
    if (copy == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DfShared *shared = nullptr;
    int rc = 0;
    {
        ErrnoKeeper keep_errno;
        rc = lookup(&shared);
        if (rc == 0) rc = df_os_lock(shared);
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const PendingTable *table = shared->table;
    std::memset(copy, 0, sizeof *copy);
    copy->lock = table->lock;
    const int n = clamped_count(load_count(table));
    copy->count = n;
    std::memcpy(copy->entries, table->entries, sizeof(PendingEntry) * static_cast<std::size_t>(n));
    {
        ErrnoKeeper keep_errno;
        df_os_unlock(shared);
    }
    return 0;
}
