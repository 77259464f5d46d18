// The pending-operation table: attach, add and flush, written once against
// the platform seam.
//
// The table lives in shared memory that other processes write, so it is
// outside input: count is clamped into 0..DF_MAX_ENTRIES by every owner of
// the lock, each slot is copied out before it is checked or used, and a
// slot that is not well formed is dropped as finished.  Beside the table,
// in the companion, each slot has the identity of the file it is about,
// tied to the slot's paths by a check: an entry is carried out only when
// its identity is intact and its path still names that file.  Changes are
// ordered so that a process killed at any instruction loses no other
// process's entry.
#include <cerrno>
#include <cstring>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"

namespace {

constexpr const char *kNamespaceVariable = "DF_TABLE_NAMESPACE";
constexpr std::size_t kMaxNamespace = 64;
constexpr std::size_t kNameSize = 200;

// The tables this process has used, one per effective user, each mapped
// once and kept for the life of the process: a process that changes its
// user never touches the previous user's table again, and never unmaps
// it (another thread may still be reading its count).  Entries are written
// under the setup lock and published by kept_count.
constexpr int kMaxUsers = 8;
DfShared kept_tables[kMaxUsers];
volatile int32_t kept_count = 0;

// The table last used, for a close's test for an empty table, which asks
// nobody who the process is.
void *volatile last_used = nullptr;

// Set once this process has found or created a table; never cleared.
volatile int32_t attached = 0;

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

// The namespace chosen for tests must be 1 to 64 letters, digits, '-' or
// '_'; a malformed one fails (EINVAL) rather than fall back to the user's
// real table.
bool valid_namespace(const char *space) {
    const std::size_t length = std::strlen(space);
    if (length == 0 || length > kMaxNamespace) return false;
    for (const char *c = space; *c != '\0'; ++c) {
        const bool ok =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
        if (!ok) return false;
    }
    return true;
}

// The platform's name of the current user's table.
int table_name(char *out, std::size_t size) {
    char space[kMaxNamespace + 2];
    const int rc = df_os_getenv(kNamespaceVariable, space, sizeof space);
    if (rc == ENOENT) return df_os_table_name(nullptr, out, size);
    if (rc != 0 || !valid_namespace(space)) return EINVAL;
    return df_os_table_name(space, out, size);
}

DfShared *find_kept(DfUser user) {
    const int n = df_os_load(&kept_count);
    for (int i = 0; i < n; ++i) {
        if (kept_tables[i].user.key == user.key) return &kept_tables[i];
    }
    return nullptr;
}

// Finds the table of `user` among those kept, or by name, or (with
// `create`) creates it.  0 or the platform's error number.
int find_table(DfUser user, bool create, DfShared **out) {
    if ((*out = find_kept(user)) != nullptr) return 0;
    df_os_setup_lock();
    int rc = 0;
    if ((*out = find_kept(user)) == nullptr) {
        const int n = df_os_load(&kept_count);
        char name[kNameSize];
        DfShared found{};
        rc = n < kMaxUsers ? table_name(name, sizeof name) : ENOMEM;
        if (rc == 0) {
            rc = df_os_open_table(name, &found);
            // Not found (or not to be trusted): create it.  Losing the race
            // to another creator is a failure of this call; the table is
            // then found by the next one.
            if (rc != 0 && create) rc = df_os_create_table(name, &found);
        }
        if (rc == 0) {
            found.user = user;
            kept_tables[n] = found;
            df_os_store(&kept_count, n + 1);
            *out = &kept_tables[n];
        }
    }
    df_os_setup_unlock();
    return rc;
}

// The table of the user the process acts as now.
int table_in_use(bool create, DfShared **out) {
    const int rc = find_table(df_os_current_user(), create, out);
    if (rc == 0) df_os_store_pointer(&last_used, *out);
    return rc;
}

bool terminated(const char *field) { return std::memchr(field, '\0', DF_PATH_SIZE) != nullptr; }

// A slot's paths are usable when both are terminated in their fields, the
// source is an absolute path and the target is empty or absolute.  Anything
// else was not written by an add and would act on an unknown file.
bool well_formed(const PendingEntry &entry) {
    return terminated(entry.source) && terminated(entry.target) && df_os_path_is_absolute(entry.source) &&
           (entry.target[0] == '\0' || df_os_path_is_absolute(entry.target));
}

// The number of live slots, brought back into 0..DF_MAX_ENTRIES when a
// faulty process left it outside.  Slots made live by clamping are checked
// one by one like any other.  Caller owns the lock.
int clamped_count(int32_t count) { return count < 0 ? 0 : count > DF_MAX_ENTRIES ? DF_MAX_ENTRIES : count; }

// count is also read without the lock, by the flush's test for an empty
// table, so every access to it is atomic.  Stores release: the slots they
// cover are written first.
int32_t load_count(const PendingTable *table) { return df_os_load(&table->count); }
void store_count(PendingTable *table, int32_t n) { df_os_store(&table->count, n); }

int live_count(PendingTable *table) {
    const int32_t count = load_count(table);
    const int n = clamped_count(count);
    if (count != n) store_count(table, n);
    return n;
}

// Overwrites slot `to` with slot `from`, with its identity.  The source's
// first byte is cleared first and written last, and the identity moves in
// between, so a slot caught half-copied reads as empty, is not well formed,
// and is dropped rather than carried out as a mixture of two paths or
// with another slot's identity.
void move_slot(PendingEntry &to, DfSlotIdentity &to_id, const PendingEntry &from, const DfSlotIdentity &from_id) {
    to.source[0] = '\0';
    df_os_store_barrier();
    to_id.present = from_id.present;
    to_id.id = from_id.id;
    df_os_store(&to_id.check, df_os_load(&from_id.check));
    df_os_store_barrier();
    std::memcpy(to.source + 1, from.source + 1, sizeof to.source - 1);
    std::memcpy(to.target, from.target, sizeof to.target);
    df_os_store_barrier();
    to.source[0] = from.source[0];
}

// Removes live slot i of n, keeping the others in order.  The slots after
// it move one place toward the front before count shrinks, and the last
// slot is emptied before count shrinks, so a process killed at any point
// leaves every other entry in the table: at worst one slot reads as empty
// (the next owner of the lock drops it) and the entry just moved stands in
// two neighbouring slots (its second run finds its file gone and drops it).
// Moving an entry between two slots leaves it, for a moment, in both or in
// neither; both is the one that loses nothing.
void remove_entry(DfShared *shared, int i, int n) {
    PendingTable *table = shared->table;
    DfSlotIdentity *ids = shared->companion->slots;
    for (int j = i; j + 1 < n; ++j) move_slot(table->entries[j], ids[j], table->entries[j + 1], ids[j + 1]);
    PendingEntry &last = table->entries[n - 1];
    last.source[0] = '\0';
    df_os_store_barrier();
    store_count(table, n - 1);
    df_os_store_barrier();
    std::memset(&last, 0, sizeof last);
    df_os_store(&ids[n - 1].check, 0);
}

// Carries out the entry in slot i (copied into `entry`) when its identity
// is intact.  True when it is finished: done, or dropped because its file
// is gone, is another file now, or failed for a reason waiting cannot
// change.
bool carry_out(const DfShared *shared, int i, const PendingEntry &entry) {
    DfSlotIdentity id{};
    const DfSlotIdentity &slot = shared->companion->slots[i];
    id.check = df_os_load(&slot.check);
    id.present = slot.present;
    id.id = slot.id;
    if (id.check == 0 || id.check != df_slot_check(entry) || id.present == 0) return true;
    return df_os_carry_out(entry.source, entry.target, &id.id) != DF_OUTCOME_WAIT;
}

bool fits(const char *path) { return path != nullptr && std::memchr(path, '\0', DF_PATH_SIZE) != nullptr; }

// The flush's walk, under the lock of the current user's table: carries
// out each entry oldest first and removes those finished.
int work_through() {
    DfShared *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    if (df_os_lock(shared, -1) != 0) return -1;
    PendingTable *table = shared->table;
    int n = live_count(table);
    for (int i = 0; i < n;) {
        PendingEntry entry;
        std::memcpy(&entry, &table->entries[i], sizeof entry);
        if (!well_formed(entry) || carry_out(shared, i, entry)) {
            remove_entry(shared, i, n);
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
    DfShared *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    df_os_store(&attached, 1);
    return 0;
}

extern "C" int df_table_name(char *out, size_t size) {
    if (out == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    const int rc = table_name(out, size);
    if (rc != 0) {
        out[0] = '\0';
        errno = rc;
        return -1;
    }
    return 0;
}

extern "C" int df_add(const char *source, const char *target) {
    ErrnoKeeper keep_errno;
    PendingEntry entry{};
    if (!fits(source) || (target != nullptr && !fits(target))) return -1;
    std::memcpy(entry.source, source, std::strlen(source) + 1);
    if (target != nullptr) std::memcpy(entry.target, target, std::strlen(target) + 1);
    if (!well_formed(entry)) return -1;
    // Which file the entry is about, read before the lock is taken.  A file
    // absent now is recorded as absent: its entry is dropped when walked.
    DfIdentity identity{};
    const int32_t present = df_os_identify(source, target, &identity) == 0 ? 1 : 0;
    const int32_t check = df_slot_check(entry);

    if (df_os_load(&attached) == 0) (void)df_attach();
    DfShared *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    if (df_os_lock(shared, -1) != 0) return -1;

    PendingTable *table = shared->table;
    const int n = live_count(table);
    int rc = -1;
    if (n < DF_MAX_ENTRIES) {
        // The identity, then the slot, are complete before count covers
        // them: a process killed in between has recorded nothing, and its
        // caller saw no success.
        DfSlotIdentity &slot = shared->companion->slots[n];
        slot.present = present;
        slot.id = identity;
        df_os_store(&slot.check, check);
        df_os_store_barrier();
        std::memcpy(&table->entries[n], &entry, sizeof entry);
        df_os_store_barrier();
        store_count(table, n + 1);
        rc = 0;
    }
    df_os_unlock(shared);
    return rc;
}

extern "C" int df_flush(void) {
    if (df_os_load(&attached) == 0) return df_attach();
    auto *shared = static_cast<DfShared *>(df_os_load_pointer(&last_used));
    if (shared == nullptr) return -1;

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
    // the lock of the current user's table and is worked through.
    if (load_count(shared->table) == 0) return 0;
    return work_through();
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
        rc = table_in_use(false, &shared);
        if (rc == 0) rc = df_os_lock(shared, -1);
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
