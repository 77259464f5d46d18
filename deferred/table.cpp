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
//
// No process waits for another: a close only ever tries the lock, and when
// it is taken asks its owner to go round once more (the companion's
// walk_again) instead; a deferral waits a bounded time and otherwise
// records nothing.  The lock stays held across each entry's file-system
// calls: order, at-most-once and the identity check all rest on one walker
// at a time.
#include <cerrno>
#include <cstring>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"
#include "table.h"

namespace {

const char kNamespaceVariable[] = "DF_TABLE_NAMESPACE";
const std::size_t kMaxNamespace = 64;
const std::size_t kNameSize = 200;

// The tables this process has used, one per effective user, each mapped
// once and kept for the life of the process: a process that changes its
// user never touches the previous user's table again, and never unmaps
// it (another thread may still be reading its count).  Entries are written
// under the setup lock and published by kept_count.
const int kMaxUsers = 8;
DfAttachment kept_tables[kMaxUsers];
volatile int32_t kept_count = 0;

// The table last used, for a close's test for an empty table, which asks
// nobody who the process is.
void *volatile last_used = nullptr;

// Set once this process has found or created a table; never cleared.
volatile int32_t attached = 0;

// When a close works through the table.  Each add this process makes sets
// `walks_owed`: each of the next kClosesAfterAdd closes of this process
// walks, so that the close that lets go of the file (often the next one,
// or one of the next few) carries the operation out.  Otherwise a close
// walks when this process's last walk started kWalkInterval ms ago or
// more (`last_walk_ms`: its start, since a walk that began before a file
// was let go may have missed it).  With a clock of granularity g (at most
// DF_CLOCK_GRANULARITY_MS, then truncated to whole ms), a close 10 ms or more
// after a let-go reads a difference above 10 - g - 1 from any walk that
// started before the let-go, so 10 - g ms keeps the promise that such a
// close carries out what the let-go made possible.  Both are this
// process's own: nothing shared is written on the close path.  The clock
// is kept in 32 bits, compared by unsigned difference, which is right
// across its wrap every 49 days.
const uint32_t kWalkInterval = 10 - DF_CLOCK_GRANULARITY_MS;
const int32_t kClosesAfterAdd = 4;
volatile int32_t walks_owed = 0;
volatile int32_t last_walk_ms = 0;

uint32_t now_ms() { return static_cast<uint32_t>(df_os_now_ms()); }

// A walk goes round again within one hold of the lock when a close asked
// for it meanwhile, up to this many passes; after that it lets go and
// takes the lock again only when asked once more, so that deferrals of
// other processes get in between.
const int kPassesPerHold = 3;

// Puts errno back on scope exit: the table operations do not report
// through errno, whatever the platform calls beneath them leave there.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
    // Declared and never defined, in place of "= delete" (see HACKING.md).
    ErrnoKeeper(const ErrnoKeeper &);             // NOLINT(modernize-use-equals-delete)
    ErrnoKeeper &operator=(const ErrnoKeeper &);  // NOLINT(modernize-use-equals-delete)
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

DfAttachment *find_kept(DfUser user) {
    const int n = df_os_load(&kept_count);
    DfAttachment *kept = nullptr;
    for (int i = 0; i < n && kept == nullptr; ++i) {
        if (kept_tables[i].user.key == user.key) kept = &kept_tables[i];
    }
    return kept;
}

// Finds the table of `user` among those kept, or by name, or (with
// `create`) creates it.  0 or the platform's error number.
int find_table(DfUser user, bool create, DfAttachment **out) {
    if ((*out = find_kept(user)) != nullptr) return 0;
    df_os_setup_lock();
    int rc = 0;
    if ((*out = find_kept(user)) == nullptr) {
        const int n = df_os_load(&kept_count);
        char name[kNameSize];
        DfAttachment found = DfAttachment();
        df_zero(found);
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
int table_in_use(bool create, DfAttachment **out) {
    const int rc = find_table(df_os_current_user(), create, out);
    if (rc == 0) df_os_store_pointer(&last_used, *out);
    return rc;
}

bool terminated(const char *field) { return std::memchr(field, '\0', DF_PATH_SIZE) != nullptr; }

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
    df_copy_slot_identity(to_id, from_id);
    df_os_store_barrier();
    std::memcpy(to.source + 1, from.source + 1, sizeof to.source - 1);
    std::memcpy(to.target, from.target, sizeof to.target);
    df_os_store_barrier();
    to.source[0] = from.source[0];
}

// Counts a step of the lock's owner in the companion's `owner_steps`, which only
// owners write: a hand-over, or an entry a walk has tried.  Waiters take
// a moving count as an owner at work, not one stopped or hung.
void count_owner_step(DfAttachment *shared) {
    volatile int32_t *steps = &shared->companion->owner_steps;
    df_os_store(steps, static_cast<int32_t>(static_cast<uint32_t>(df_os_load(steps)) + 1U));
}

// Takes the lock without waiting, or waiting at most timeout_ms, and
// counts the hand-over.
int lock_table(DfAttachment *shared, int timeout_ms) {
    const int rc = df_os_lock(shared, timeout_ms);
    if (rc == 0) count_owner_step(shared);
    return rc;
}

// Takes the lock, waiting as long as its owners make progress (it changes
// hands, or a walk goes from one entry to the next), but giving up after
// wait_ms in which they did not: an owner that makes no step for that long
// is stopped or hung in one call, and is not waited for.
int lock_waiting(DfAttachment *shared, int wait_ms) {
    for (;;) {
        const int32_t seen = df_os_load(&shared->companion->owner_steps);
        const int rc = lock_table(shared, wait_ms);
        if (rc != DF_ETIMEDOUT || df_os_load(&shared->companion->owner_steps) == seen) return rc;
    }
}

// Empties a slot: the source's first byte first, so that it reads as not
// well formed from that store on, then its identity.
void clear_slot(PendingEntry &slot, DfSlotIdentity &id) {
    slot.source[0] = '\0';
    df_os_store_barrier();
    df_clear_slot_identity(id);
}

// The identity recorded for slot i, copied out of shared memory.
DfSlotIdentity identity_of(const DfAttachment *shared, int i) {
    DfSlotIdentity id = DfSlotIdentity();
    df_zero(id);
    df_copy_slot_identity(id, shared->companion->slots[i]);
    return id;
}

// Carries out the entry copied out of a slot, with the identity copied out
// of the companion when that identity is intact.  A well-formed live slot
// without one was written by a program that uses the table without the
// companion (every add of the module writes the identity first, and a
// slot being moved or cleared reads as not well formed), and the platform
// decides what becomes of it: carried out by name where such programs
// exist and rely on it, dropped elsewhere.  True when it is finished:
// done, or dropped because its file is gone, is another file now, or
// failed for a reason waiting cannot change.
bool carry_out(DfWalkCache *cache, const PendingEntry &entry, const DfSlotIdentity &id) {
    const bool identified = id.check != 0 && id.check == df_slot_check(entry);
    if (identified && id.present == 0) return true;
    return df_os_carry_out(cache, entry.source, entry.target, identified ? &id.id : nullptr) != DF_OUTCOME_KEEP;
}

// One pass over the table, oldest entry first, lock held.  Read index i
// and write index w: a finished entry's slot is emptied at once (one byte
// store), a kept entry moves down to slot w, which is always empty by
// then (finished and cleared, or already moved down and cleared), and
// count shrinks to w only when every kept entry stands below it.  So each
// kept entry moves at most once per walk, no entry not yet tried is ever
// overwritten, and a process killed at any instruction leaves every other
// entry in the table: at worst some slots read as empty (the next owner
// drops them without a call) and the entry being moved stands in two
// slots (its second run is refused, or finds its file gone or another
// file under its name, and is dropped).
void walk_once(DfAttachment *shared, DfWalkCache *cache) {
    PendingTable *table = shared->table;
    DfSlotIdentity *ids = shared->companion->slots;
    const int n = live_count(table);
    int w = 0;
    for (int i = 0; i < n; ++i) {
        PendingEntry entry;
        std::memcpy(&entry, &table->entries[i], sizeof entry);
        const DfSlotIdentity id = identity_of(shared, i);
        const bool finished = !df_well_formed(entry) || carry_out(cache, entry, id);
        count_owner_step(shared);
        if (finished) {
            clear_slot(table->entries[i], ids[i]);
            continue;
        }
        if (i != w) {
            move_slot(table->entries[w], ids[w], entry, id);
            df_os_store_barrier();
            clear_slot(table->entries[i], ids[i]);
        }
        ++w;
    }
    if (w == n) return;
    df_os_store_barrier();
    store_count(table, w);
    df_os_store_barrier();
    std::memset(&table->entries[w], 0, sizeof(PendingEntry) * static_cast<std::size_t>(n - w));
    for (int i = w; i < n; ++i) df_clear_slot_identity(ids[i]);
}

// Takes the lock without waiting.  When it is taken, asks its owner to go
// round once more and tries again: the owner looks at walk_again after it
// lets go, and the two exchanges of that one word are ordered, so either
// the owner sees the request or this second try comes after its release.
bool try_lock_or_ask(DfAttachment *shared) {
    if (lock_table(shared, 0) == 0) return true;
    (void)df_os_exchange(&shared->companion->walk_again, 1);
    return lock_table(shared, 0) == 0;
}

// Works through the table with the lock held on entry, lets go of it, and
// walks again as long as a close asked for it meanwhile and the lock can
// be had at once.
void walk_and_unlock(DfAttachment *shared) {
    volatile int32_t *again = &shared->companion->walk_again;
    for (;;) {
        DfWalkCache cache = DfWalkCache();
        df_os_walk_begin(&cache);
        for (int pass = 0; pass < kPassesPerHold; ++pass) {
            // Cleared at the start: a close that asks during this pass is
            // served by the next one.
            (void)df_os_exchange(again, 0);
            walk_once(shared, &cache);
            if (df_os_load(again) == 0) break;
        }
        df_os_walk_end(&cache);
        df_os_unlock(shared);
        if (df_os_exchange(again, 0) == 0 || !try_lock_or_ask(shared)) return;
    }
}

// An add lets go of the lock through here, so that a close that asked it
// to go round is served.  A snapshot lets go plainly: it only reads, and
// the request of a close it kept out stays in walk_again for the next walk
// (that close's own process walks again kWalkInterval later).
void unlock_and_serve(DfAttachment *shared) {
    df_os_unlock(shared);
    if (df_os_exchange(&shared->companion->walk_again, 0) != 0 && try_lock_or_ask(shared)) walk_and_unlock(shared);
}

bool fits(const char *path) { return path != nullptr && std::memchr(path, '\0', DF_PATH_SIZE) != nullptr; }

// A walk of the current user's table that waits for the lock at most
// `wait_ms` (0: not at all, and a close then asks the owner to go round).
int work_through(int wait_ms) {
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    df_os_store(&last_walk_ms, static_cast<int32_t>(now_ms()));
    if (wait_ms == 0) {
        if (!try_lock_or_ask(shared)) return 0;
    } else if (lock_waiting(shared, wait_ms) != 0) {
        // The owner will see this when it lets go, or the next one will.
        (void)df_os_exchange(&shared->companion->walk_again, 1);
        return -1;
    }
    walk_and_unlock(shared);
    return 0;
}

// The table that a close's test for an empty table reads, or null before
// this process first attached.
DfAttachment *last_table() { return static_cast<DfAttachment *>(df_os_load_pointer(&last_used)); }

}  // namespace

extern "C" int df_attach(void) {
    ErrnoKeeper keep_errno;
    DfAttachment *shared = nullptr;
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

extern "C" int df_add(const char *source, const char *target) { return df_add_identified(source, target, nullptr); }

bool df_well_formed(const PendingEntry &entry) {
    return terminated(entry.source) && terminated(entry.target) && df_os_path_is_absolute(entry.source) &&
           (entry.target[0] == '\0' || df_os_path_is_absolute(entry.target));
}

void df_copy_slot_identity(DfSlotIdentity &to, const DfSlotIdentity &from) {
    const int32_t check = df_os_load(&from.check);
    to.present = from.present;
    to.id = from.id;
    df_os_store(&to.check, check);
}

void df_clear_slot_identity(DfSlotIdentity &slot) { df_os_store(&slot.check, 0); }

int df_add_identified(const char *source, const char *target, const DfIdentity *known) {
    ErrnoKeeper keep_errno;
    PendingEntry entry = PendingEntry();
    df_zero(entry);
    if (!fits(source) || (target != nullptr && !fits(target))) return -1;
    std::memcpy(entry.source, source, std::strlen(source) + 1);
    if (target != nullptr) std::memcpy(entry.target, target, std::strlen(target) + 1);
    if (!df_well_formed(entry)) return -1;
    // Which file the entry is about, read before the lock is taken.  A file
    // absent now is recorded as absent: its entry is dropped when walked.
    DfSlotIdentity identity = DfSlotIdentity();
    df_zero(identity);
    identity.present = 1;
    if (known != nullptr && (known->file != 0 || known->dir_file != 0)) {
        identity.id = *known;
    } else {
        identity.present = df_os_identify(source, target, &identity.id) == 0 ? 1 : 0;
    }
    identity.check = df_slot_check(entry);

    if (df_os_load(&attached) == 0) (void)df_attach();
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    // Bounded: when another process keeps the lock (stopped, hung in a
    // file system), the deferral is given up and the refusal stands.
    if (lock_waiting(shared, DF_ADD_WAIT_MS) != 0) return -1;

    PendingTable *table = shared->table;
    const int n = live_count(table);
    int rc = -1;
    if (n < DF_MAX_ENTRIES) {
        // The identity, then the slot, are complete before count covers
        // them: a process killed in between has recorded nothing, and its
        // caller saw no success.
        df_copy_slot_identity(shared->companion->slots[n], identity);
        df_os_store_barrier();
        std::memcpy(&table->entries[n], &entry, sizeof entry);
        df_os_store_barrier();
        store_count(table, n + 1);
        df_os_store(&walks_owed, kClosesAfterAdd);
        rc = 0;
    }
    unlock_and_serve(shared);
    return rc;
}

extern "C" int df_flush(void) {
    ErrnoKeeper keep_errno;
    if (df_os_load(&attached) == 0) return df_attach();
    const DfAttachment *shared = last_table();
    if (shared == nullptr) return -1;
    // An empty table is told without the lock, as for a close (see there).
    if (load_count(shared->table) == 0) return 0;
    return work_through(DF_EXPLICIT_WAIT_MS);
}

int df_after_close() {
    if (df_os_load(&attached) == 0) return df_attach();
    const DfAttachment *shared = last_table();
    if (shared == nullptr) return -1;

    // An empty table is told without the lock.  Taking the lock here would
    // find count 0, do nothing and release it, so returning at once is
    // indistinguishable to every process; it only stops every close from
    // writing the lock's cache line, which processes closing at once fight
    // over.  Every add stores count before it releases the lock, so an add
    // that completed before this close began (its return ordered before
    // this call by whatever ordered the two) is seen by this load: count as
    // that add left it, or as a later owner of the lock left it.  An add
    // still under way is ordered after this close, as if this close had
    // looked first.  Any other count, a damaged one included, goes on.
    if (load_count(shared->table) == 0) return 0;

    // Entries are pending: walk when one of the closes owed to an add, or
    // when this process's last walk started kWalkInterval ago or more.
    const int32_t owed = df_os_load(&walks_owed);
    const bool after_add = owed > 0 && df_os_compare_exchange(&walks_owed, owed, owed - 1);
    if (!after_add && now_ms() - static_cast<uint32_t>(df_os_load(&last_walk_ms)) < kWalkInterval) return 0;
    ErrnoKeeper keep_errno;
    return work_through(0);
}

extern "C" int df_snapshot(PendingTable *copy) {
    if (copy == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DfAttachment *shared = nullptr;
    int rc = 0;
    {
        ErrnoKeeper keep_errno;
        rc = table_in_use(false, &shared);
        if (rc == 0) rc = lock_waiting(shared, DF_EXPLICIT_WAIT_MS);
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
