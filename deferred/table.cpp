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

#include "agent.h"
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
// it (another thread may still be reading its count).  No lock guards
// them: a fork child of a threaded parent may make only async-signal-safe
// calls, and a lock the fork copied while another thread held it would
// never be let go in the child.  A place is claimed by a compare-exchange
// of its state, written, then published; a place a fork caught half
// written stays claimed in the child and is not used.  Two threads that
// find the same user's table at once may both keep it: both mappings are
// of the same objects.
const int kMaxUsers = 8;
const int32_t kPlaceFree = 0;
const int32_t kPlaceClaimed = 1;
const int32_t kPlaceReady = 2;
DfAttachment kept_tables[kMaxUsers];
volatile int32_t kept_state[kMaxUsers];

// The table last used, for a close's test for an empty table, which asks
// nobody who the process is.
void *volatile last_used = nullptr;

// Set once this process has found or created a table; never cleared.
volatile int32_t attached = 0;

// Whether this process's user can change (df_os_user_may_change, asked
// when it first attaches), and when a close last asked who it is.
volatile int32_t user_may_change = 0;
volatile int32_t last_user_check_ms = 0;

// When a close works through the table.  Each add this process makes sets
// `walks_owed`: each of the next kClosesAfterAdd closes of this process
// walks, so that the close that lets go of the file (often the next one,
// or one of the next few) carries the operation out; so does the close of
// a descriptor that referred to a recorded file (see `watched`).
// Otherwise a close walks when this process's last walk started
// `walk_interval_ms` ago or more (`last_walk_ms`: its start, since a walk
// that began before a file was let go may have missed it).  The interval
// starts at kWalkInterval and comes back to it after an add or a walk that
// finished an entry; each walk that finished none doubles it, up to
// kLongestInterval, so that entries that stay held are retried less and
// less often; and it is never below kWalkShare times the last walk's own
// duration, so that whatever a walk costs on a platform a process spends
// at most about 1 / kWalkShare of its time walking.  While an agent serves
// the table the interval is kLongestInterval: closes leave held entries to
// it, and still take them up should it have died.  With a clock of
// granularity g (at most DF_CLOCK_GRANULARITY_MS, then truncated to whole ms), a
// close interval + g + 1 ms or more after a let-go therefore carries out
// what the let-go made possible: within 10 ms while walks find work, a
// second and 10 ms at most once entries stayed held (more only while a
// walk itself takes over 50 ms).  All of it is this process's own: nothing
// shared is written on the close path.  The clock is kept in 32 bits,
// compared by unsigned difference, which is right across its wrap every
// 49 days.
const uint32_t kWalkInterval = 10 - DF_CLOCK_GRANULARITY_MS;
const uint32_t kLongestInterval = 1000;
const uint32_t kWalkShare = 20;
const int32_t kClosesAfterAdd = 4;
volatile int32_t walks_owed = 0;
volatile int32_t last_walk_ms = 0;
volatile int32_t walk_interval_ms = kWalkInterval;

// The descriptors of this process that referred to a file of an entry it
// recorded, when it recorded it (each as fd + 1; 0 is a free place): the
// close of one of them, through the module, walks whatever other closes
// came between, since it is likely the one that lets go of the file.
// Filled by a deferral, which is rare; looked at only by a close that
// finds entries pending.  A descriptor closed otherwise and reused costs
// one walk at most.
const int kWatchedMax = 16;
volatile int32_t watched[kWatchedMax];
volatile int32_t watched_count = 0;

void count_watched(int32_t delta) {
    for (;;) {
        const int32_t n = df_os_load(&watched_count);
        if (df_os_compare_exchange(&watched_count, n, n + delta)) return;
    }
}

// Indexed loops: the core also compiles with Open Watcom, which has no
// range-for.
// NOLINTBEGIN(modernize-loop-convert)
void watch(int fd) {
    for (int i = 0; i < kWatchedMax; ++i) {
        if (df_os_load(&watched[i]) == fd + 1) return;
    }
    for (int i = 0; i < kWatchedMax; ++i) {
        if (df_os_compare_exchange(&watched[i], 0, fd + 1)) {
            count_watched(1);
            return;
        }
    }
}

// True when fd was watched; it is not any more.
bool unwatch(int fd) {
    if (fd < 0 || df_os_load(&watched_count) == 0) return false;
    for (int i = 0; i < kWatchedMax; ++i) {
        if (df_os_load(&watched[i]) == fd + 1 && df_os_compare_exchange(&watched[i], fd + 1, 0)) {
            count_watched(-1);
            return true;
        }
    }
    return false;
}
// NOLINTEND(modernize-loop-convert)

uint32_t now_ms() { return static_cast<uint32_t>(df_os_now_ms()); }
uint32_t walk_interval() { return static_cast<uint32_t>(df_os_load(&walk_interval_ms)); }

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
    DfAttachment *kept = nullptr;
    for (int i = 0; i < kMaxUsers && kept == nullptr; ++i) {
        if (df_os_load(&kept_state[i]) == kPlaceReady && kept_tables[i].user.key == user.key) kept = &kept_tables[i];
    }
    return kept;
}

bool place_left() {
    for (int i = 0; i < kMaxUsers; ++i) {  // NOLINT(modernize-loop-convert): no range-for in Open Watcom
        if (df_os_load(&kept_state[i]) == kPlaceFree) return true;
    }
    return false;
}

// Keeps `found` in a free place; null when there is none.
DfAttachment *keep(const DfAttachment &found) {
    DfAttachment *kept = nullptr;
    for (int i = 0; i < kMaxUsers && kept == nullptr; ++i) {
        if (df_os_compare_exchange(&kept_state[i], kPlaceFree, kPlaceClaimed)) {
            kept_tables[i] = found;
            df_os_store(&kept_state[i], kPlaceReady);
            kept = &kept_tables[i];
        }
    }
    return kept;
}

// Finds the table of `user` among those kept, or by name, or (with
// `create`) creates it.  0 or the platform's error number.
int find_table(DfUser user, bool create, DfAttachment **out) {
    if ((*out = find_kept(user)) != nullptr) return 0;
    if (!place_left()) return ENOMEM;
    char name[kNameSize];
    DfAttachment found = DfAttachment();
    df_zero(found);
    int rc = table_name(name, sizeof name);
    if (rc == 0) rc = df_os_open_table(name, &found);
    // Not there: create it.  A creator that lost the race to another (a
    // thread of this process or another process) opens the winner's table.
    // A table that is there but cannot be used (damaged, untrusted, of
    // another version) is not replaced.
    if (rc == ENOENT && create) {
        rc = df_os_create_table(name, &found);
        if (rc == EEXIST) rc = df_os_open_table(name, &found);
    }
    if (rc != 0) return rc;
    found.user = user;
    // A thread that kept this user's table meanwhile wins; this mapping
    // stays, unused, as every mapping does.
    if ((*out = find_kept(user)) != nullptr) return 0;
    *out = keep(found);
    return *out != nullptr ? 0 : ENOMEM;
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

void begin_change(DfAttachment *shared);
void end_change(DfAttachment *shared);

int live_count(DfAttachment *shared) {
    PendingTable *table = shared->table;
    const int32_t count = load_count(table);
    const int n = clamped_count(count);
    if (count != n) {
        begin_change(shared);
        store_count(table, n);
        end_change(shared);
    }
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
    // A moved slot takes no other slot's place.
    DfSlotIdentity moved = from_id;
    moved.replaces = 0;
    moved.replaced_check = 0;
    df_copy_slot_identity(to_id, moved);
    df_os_store_barrier();
    std::memcpy(to.source + 1, from.source + 1, sizeof to.source - 1);
    std::memcpy(to.target, from.target, sizeof to.target);
    df_os_store_barrier();
    to.source[0] = from.source[0];
}

// The companion's `owner_steps`, which only owners of the lock write, counts
// their steps and tells a reader when the slots may be changing: it is
// even while they are as some owner left them and odd while an owner
// changes them.  A step (a hand-over, or an entry a walk has tried) adds
// two; a change makes it odd, then even again.  Waiters take a moving
// count as an owner at work, not one stopped or hung; df_snapshot copies
// the table without the lock and keeps a copy only when the count was the
// same even number before and after it.
void count_owner_step(DfAttachment *shared) {
    volatile int32_t *steps = &shared->companion->owner_steps;
    df_os_store(steps, static_cast<int32_t>(static_cast<uint32_t>(df_os_load(steps)) + 2U));
}

// Around an owner's change of slots or count.  The exchange orders the
// odd count before the change's stores, the release store the change
// before the even count.
void begin_change(DfAttachment *shared) {
    volatile int32_t *steps = &shared->companion->owner_steps;
    (void)df_os_exchange(steps, static_cast<int32_t>(static_cast<uint32_t>(df_os_load(steps)) | 1U));
}
void end_change(DfAttachment *shared) {
    volatile int32_t *steps = &shared->companion->owner_steps;
    df_os_store(steps, static_cast<int32_t>(static_cast<uint32_t>(df_os_load(steps)) + 1U));
}

// Takes the lock without waiting, or waiting at most timeout_ms, and
// counts the hand-over.  An odd count means the previous owner died while
// it changed the slots: the new owner checks every slot anyway, so the
// count is made even again.
int lock_table(DfAttachment *shared, int timeout_ms) {
    const int rc = df_os_lock(shared, timeout_ms);
    if (rc != 0) return rc;
    if ((static_cast<uint32_t>(df_os_load(&shared->companion->owner_steps)) & 1U) != 0) end_change(shared);
    count_owner_step(shared);
    return 0;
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
// exist and rely on it (OS/2), dropped as unreadable elsewhere (see
// try_slot; a layer that drops it answers DF_OUTCOME_DROP).  Anything but DF_RESULT_WAITING leaves the
// table: done, or dropped because its file is gone, is another file now,
// or failed for a reason waiting cannot change.
DfResult carry_out(DfWalkCache *cache, const PendingEntry &entry, const DfSlotIdentity &id) {
    if (!df_well_formed(entry)) return DF_RESULT_UNREADABLE;
    const bool identified = id.check != 0 && id.check == df_slot_check(entry);
    if (identified && id.present == 0) return DF_RESULT_GONE;
    switch (df_os_carry_out(cache, entry.source, entry.target, identified ? &id.id : nullptr)) {
    case DF_OUTCOME_DONE:
        return DF_RESULT_DONE;
    case DF_OUTCOME_KEEP:
        return DF_RESULT_WAITING;
    case DF_OUTCOME_GONE:
        return DF_RESULT_GONE;
    case DF_OUTCOME_REPLACED:
        return DF_RESULT_REPLACED;
    default:
        return identified ? DF_RESULT_FAILED : DF_RESULT_UNREADABLE;
    }
}

// What a reporting flush keeps across the passes of its walk: for each
// slot, the report entry of the entry in it (-1: none, an entry added
// after the flush began).
struct Reporting {
    DfFlushReport *report;
    int32_t of_slot[DF_MAX_ENTRIES];
};

// Notes what became of the entry tried in slot i, kept in slot w or not.
void note(Reporting *reporting, int i, int w, const PendingEntry &entry, DfResult result) {
    if (reporting == nullptr) return;
    int32_t r = reporting->of_slot[i];
    DfFlushReport *report = reporting->report;
    // A slot emptied by a change of its entry is no entry of its own.
    if (r < 0 && entry.source[0] == '\0') return;
    if (r < 0 && report->count < DF_MAX_ENTRIES) {
        r = report->count++;
        report->entries[r].position = i + 1;
        std::memcpy(&report->entries[r].entry, &entry, sizeof entry);
    }
    reporting->of_slot[i] = -1;
    if (r < 0) return;
    report->entries[r].result = result;
    report->entries[r].kept_position = 0;
    if (result == DF_RESULT_WAITING) {
        report->entries[r].kept_position = w + 1;
        reporting->of_slot[w] = r;
    }
}

// Whether a later slot takes the place of slot i, whose check is `check`:
// a call that changed the entry (df_table_replace) was killed after it
// wrote the new form and before it emptied the old one.
bool replaced_later(const DfAttachment *shared, int i, int n, int32_t check) {
    const DfSlotIdentity *ids = shared->companion->slots;
    for (int j = i + 1; j < n; ++j) {
        if (ids[j].replaces != i + 1 || ids[j].replaced_check != check) continue;
        PendingEntry other;
        std::memcpy(&other, &shared->table->entries[j], sizeof other);
        // A slot that is dropped itself takes no other's place.
        if (df_well_formed(other) && df_os_load(&ids[j].check) == df_slot_check(other)) return true;
    }
    return false;
}

// A key of a path's final name that equal names share on every platform
// (ASCII letters folded, trailing dots and spaces dropped), to tell most
// unequal names apart without comparing them; 0 for an empty path.
uint32_t name_key(const char *path) {
    std::size_t end = std::strlen(path);
    if (end == 0) return 0;
    while (end > 0 && (df_os_is_separator(path[end - 1]) || path[end - 1] == '.' || path[end - 1] == ' ')) --end;
    std::size_t start = end;
    while (start > 0 && !df_os_is_separator(path[start - 1])) --start;
    uint32_t hash = 2166136261U;
    for (std::size_t k = start; k < end; ++k) {
        char c = path[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    return hash == 0 ? 1 : hash;
}

// The names of the entries a pass keeps waiting, in slots 0 to w - 1: an
// entry that touches one of them waits behind it, so that entries on one
// name run in the order they were recorded (a rename of log.1 to log.2
// held, then one of log to log.1: the second must not replace log.1 first).
struct KeptNames {
    uint32_t keys[DF_MAX_ENTRIES][2];
};

bool touches(const char *path, uint32_t key, const char *other, uint32_t other_key) {
    return key != 0 && key == other_key && df_os_same_name(path, other);
}

bool waits_behind(const DfAttachment *shared, const KeptNames &kept, int w, const PendingEntry &entry) {
    const uint32_t source_key = name_key(entry.source);
    const uint32_t target_key = name_key(entry.target);
    for (int k = 0; k < w; ++k) {
        const uint32_t a = kept.keys[k][0];
        const uint32_t b = kept.keys[k][1];
        if (a != source_key && a != target_key && b != source_key && b != target_key) continue;
        PendingEntry other;
        std::memcpy(&other, &shared->table->entries[k], sizeof other);
        if (!df_well_formed(other)) continue;
        if (touches(entry.source, source_key, other.source, a) || touches(entry.source, source_key, other.target, b) ||
            touches(entry.target, target_key, other.source, a) || touches(entry.target, target_key, other.target, b)) {
            return true;
        }
    }
    return false;
}

void keep_names(KeptNames *kept, int w, const PendingEntry &entry) {
    kept->keys[w][0] = name_key(entry.source);
    kept->keys[w][1] = name_key(entry.target);
}

// What a pass does with the entry copied out of slot i (of n), with w
// entries kept before it: dropped without a call when it is unreadable,
// its file was absent, or a later slot takes its place; kept without a
// call while an earlier kept entry touches one of its names; else carried
// out.  An entry without an identity is unreadable where the platform
// does not carry such entries out by name, and otherwise waits in order
// as the module's own do.
DfResult try_slot(const DfAttachment *shared, DfWalkCache *cache, const KeptNames &kept, int i, int n, int w,
                  const PendingEntry &entry, const DfSlotIdentity &id) {
    if (!df_well_formed(entry)) return DF_RESULT_UNREADABLE;
    const bool identified = id.check != 0 && id.check == df_slot_check(entry);
    if (!identified && !df_os_carries_out_unidentified()) return DF_RESULT_UNREADABLE;
    if (identified && id.present == 0) return DF_RESULT_GONE;
    if (identified && replaced_later(shared, i, n, id.check)) return DF_RESULT_UNREADABLE;
    if (waits_behind(shared, kept, w, entry)) return DF_RESULT_WAITING;
    return carry_out(cache, entry, id);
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
int walk_once(DfAttachment *shared, DfWalkCache *cache, Reporting *reporting) {
    PendingTable *table = shared->table;
    DfSlotIdentity *ids = shared->companion->slots;
    const int n = live_count(shared);
    KeptNames kept = KeptNames();
    df_zero(kept);
    int w = 0;
    for (int i = 0; i < n; ++i) {
        PendingEntry entry;
        std::memcpy(&entry, &table->entries[i], sizeof entry);
        const DfSlotIdentity id = identity_of(shared, i);
        const DfResult result = try_slot(shared, cache, kept, i, n, w, entry, id);
        const bool finished = result != DF_RESULT_WAITING;
        note(reporting, i, w, entry, result);
        if (!finished && i == w) {
            count_owner_step(shared);
            keep_names(&kept, w, entry);
            ++w;
            continue;
        }
        begin_change(shared);
        if (!finished) {
            move_slot(table->entries[w], ids[w], entry, id);
            df_os_store_barrier();
            keep_names(&kept, w, entry);
            ++w;
        }
        clear_slot(table->entries[i], ids[i]);
        end_change(shared);
    }
    if (w == n) return 0;
    begin_change(shared);
    store_count(table, w);
    df_os_store_barrier();
    std::memset(&table->entries[w], 0, sizeof(PendingEntry) * static_cast<std::size_t>(n - w));
    for (int i = w; i < n; ++i) df_clear_slot_identity(ids[i]);
    end_change(shared);
    return n - w;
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
// be had at once.  True when an entry was finished.
bool walk_and_unlock(DfAttachment *shared, Reporting *reporting) {
    volatile int32_t *again = &shared->companion->walk_again;
    bool finished = false;
    for (;;) {
        DfWalkCache cache = DfWalkCache();
        df_zero(cache);
        df_os_walk_begin(&cache);
        for (int pass = 0; pass < kPassesPerHold; ++pass) {
            // Cleared at the start: a close that asks during this pass is
            // served by the next one.
            (void)df_os_exchange(again, 0);
            if (walk_once(shared, &cache, reporting) != 0) finished = true;
            if (df_os_load(again) == 0) break;
        }
        df_os_walk_end(&cache);
        df_os_unlock(shared);
        // Others may move the slots once the lock is let go: a report ends
        // with this hold.
        reporting = nullptr;
        if (df_os_exchange(again, 0) == 0 || !try_lock_or_ask(shared)) return finished;
    }
}

// An add lets go of the lock through here, so that a close that asked it
// to go round is served.  A snapshot never takes the lock (see there).
void unlock_and_serve(DfAttachment *shared) {
    df_os_unlock(shared);
    if (df_os_exchange(&shared->companion->walk_again, 0) != 0 && try_lock_or_ask(shared)) {
        (void)walk_and_unlock(shared, nullptr);
    }
}

bool fits(const char *path) { return path != nullptr && std::memchr(path, '\0', DF_PATH_SIZE) != nullptr; }

// Sets when a close walks next (see walk_interval_ms) after a walk that
// took `took_ms` and finished an entry or none.
void next_walk_after(bool finished, uint32_t took_ms) {
    uint32_t interval = finished ? kWalkInterval : walk_interval() * 2;
    if (interval > kLongestInterval) interval = kLongestInterval;
    const uint32_t share = (took_ms < kLongestInterval ? took_ms : kLongestInterval) * kWalkShare;
    if (interval < share) interval = share;
    df_os_store(&walk_interval_ms, static_cast<int32_t>(interval));
}

// A walk of the current user's table that waits for the lock at most
// `wait_ms` (0: not at all, and a close then asks the owner to go round).
int work_through(int wait_ms, Reporting *reporting) {
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    const uint32_t start = now_ms();
    df_os_store(&last_walk_ms, static_cast<int32_t>(start));
    if (wait_ms == 0) {
        if (!try_lock_or_ask(shared)) return 0;
    } else if (lock_waiting(shared, wait_ms) != 0) {
        // The owner will see this when it lets go, or the next one will.
        (void)df_os_exchange(&shared->companion->walk_again, 1);
        return -1;
    }
    const bool finished = walk_and_unlock(shared, reporting);
    next_walk_after(finished, now_ms() - start);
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
    if (df_os_load(&attached) == 0) df_os_store(&user_may_change, df_os_user_may_change() ? 1 : 0);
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
    to.replaces = from.replaces;
    to.replaced_check = from.replaced_check;
    to.id = from.id;
    df_os_store(&to.check, check);
}

void df_clear_slot_identity(DfSlotIdentity &slot) { df_os_store(&slot.check, 0); }

int df_prepare_entry(const char *source, const char *target, const DfIdentity *known, PendingEntry *entry,
                     DfSlotIdentity *id) {
    std::memset(entry, 0, sizeof *entry);
    std::memset(id, 0, sizeof *id);
    if (!fits(source) || (target != nullptr && !fits(target))) return -1;
    std::memcpy(entry->source, source, std::strlen(source) + 1);
    if (target != nullptr) std::memcpy(entry->target, target, std::strlen(target) + 1);
    if (!df_well_formed(*entry)) return -1;
    // Which file the entry is about, read before the lock is taken.  A file
    // absent now is recorded as absent: its entry is dropped when walked.
    id->present = 1;
    if (known != nullptr && (known->file != 0 || known->dir_file != 0)) {
        id->id = *known;
    } else {
        const int identified = df_os_identify(source, target, &id->id);
        // A file that cannot be told from a later one of the same number
        // is not recorded: the entry might act on that other file.
        if (identified == DF_OS_UNTELLABLE) return -1;
        id->present = identified == 0 ? 1 : 0;
    }
    // What the new name holds now: a file found there when the entry is
    // carried out that is not this one was made after the deferral.
    DfIdentity there = DfIdentity();
    df_zero(there);
    const int there_rc = target != nullptr ? df_os_identify(target, nullptr, &there) : ENOENT;
    if (there_rc == 0 || there_rc == DF_OS_UNTELLABLE) {
        id->id.target_device = there.device;
        id->id.target_file = there.file;
        id->id.target_birth = there.birth;
        id->id.target_handle = df_handle_key(there);
    }
    id->check = df_slot_check(*entry);
    return 0;
}

namespace {

// What the changes made in one hold of the lock leave to do once it is
// let go: the agent to wake or start, and the files whose descriptors a
// close watches.  Written only with the lock held, and taken out before
// it is let go.
const int kFilesPerHold = 4;
struct AfterHold {
    DfAgentStep agent;
    int count;
    DfIdentity files[kFilesPerHold];
};
AfterHold after_hold;

void begin_hold() {
    after_hold.agent = DF_AGENT_NOTHING;
    after_hold.count = 0;
}

// An entry was recorded in slot n or changed: closes walk again soon, the
// agent is told, and the file's descriptors are watched.
void note_recorded(DfAttachment *shared, const DfSlotIdentity &id) {
    df_os_store(&walks_owed, kClosesAfterAdd);
    df_os_store(&walk_interval_ms, static_cast<int32_t>(kWalkInterval));
    const DfAgentStep step = df_agent_after_add(shared);
    if (step > after_hold.agent) after_hold.agent = step;
    if (id.present != 0 && after_hold.count < kFilesPerHold) after_hold.files[after_hold.count++] = id.id;
}

// Lets go of the lock, then does what the hold's changes left to do.
void end_hold(DfAttachment *shared) {
    const AfterHold done = after_hold;
    begin_hold();
    unlock_and_serve(shared);
    df_agent_act(done.agent);
    const int files = done.count < 0 || done.count > kFilesPerHold ? 0 : done.count;
    for (int f = 0; f < files; ++f) {
        int fds[kWatchedMax];
        const int n_fds = df_os_descriptors_of(&done.files[f], fds, kWatchedMax);
        for (int i = 0; i < n_fds; ++i) watch(fds[i]);
    }
}

// Writes slot n, the identity first and then the entry, both complete
// before count covers them: a process killed in between has recorded
// nothing, and its caller saw no success.
void write_slot(DfAttachment *shared, int n, const PendingEntry &entry, const DfSlotIdentity &id) {
    df_copy_slot_identity(shared->companion->slots[n], id);
    df_os_store_barrier();
    std::memcpy(&shared->table->entries[n], &entry, sizeof entry);
    df_os_store_barrier();
    store_count(shared->table, n + 1);
}

}  // namespace

int df_table_append(DfAttachment *shared, const PendingEntry &entry, const DfSlotIdentity &id) {
    const int n = live_count(shared);
    if (n >= DF_MAX_ENTRIES) return ENOSPC;
    write_slot(shared, n, entry, id);
    note_recorded(shared, id);
    return 0;
}

int df_add_identified(const char *source, const char *target, const DfIdentity *known) {
    ErrnoKeeper keep_errno;
    PendingEntry entry = PendingEntry();
    df_zero(entry);
    DfSlotIdentity id = DfSlotIdentity();
    df_zero(id);
    if (df_prepare_entry(source, target, known, &entry, &id) != 0) return -1;
    if (df_os_load(&attached) == 0) (void)df_attach();
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    // Bounded: when another process keeps the lock (stopped, hung in a
    // file system), the deferral is given up and the refusal stands.
    if (lock_waiting(shared, DF_ADD_WAIT_MS) != 0) return -1;
    begin_hold();
    const int rc = df_table_append(shared, entry, id) == 0 ? 0 : -1;
    end_hold(shared);
    return rc;
}

bool df_table_may_hold_entries() {
    if (df_os_load(&attached) == 0) (void)df_attach();
    const DfAttachment *shared = last_table();
    // A process whose user can change asks who it is now, as df_flush does,
    // and looks for that user's table only when it is another user.
    if (df_os_load(&user_may_change) != 0 && (shared == nullptr || df_os_current_user().key != shared->user.key)) {
        ErrnoKeeper keep_errno;
        DfAttachment *current = nullptr;
        return table_in_use(false, &current) == 0 && load_count(current->table) != 0;
    }
    return shared != nullptr && load_count(shared->table) != 0;
}

int df_table_hold(DfAttachment **out) {
    ErrnoKeeper keep_errno;
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0 || lock_waiting(shared, DF_ADD_WAIT_MS) != 0) return EAGAIN;
    begin_hold();
    *out = shared;
    return 0;
}

void df_table_release(DfAttachment *shared) {
    ErrnoKeeper keep_errno;
    end_hold(shared);
}

int df_table_live(DfAttachment *shared) { return live_count(shared); }

bool df_table_entry(const DfAttachment *shared, int i, PendingEntry *entry, DfSlotIdentity *id) {
    std::memcpy(entry, &shared->table->entries[i], sizeof *entry);
    *id = identity_of(shared, i);
    return df_well_formed(*entry) && id->present != 0 && id->check != 0 && id->check == df_slot_check(*entry);
}

void df_table_retire(DfAttachment *shared, int i) {
    begin_change(shared);
    clear_slot(shared->table->entries[i], shared->companion->slots[i]);
    end_change(shared);
}

// One change for a snapshot: it sees the old entry or the new one.  A
// process killed within it leaves both, the new one marked, and
// `owner_steps` odd (the next owner makes it even again).
int df_table_replace(DfAttachment *shared, int i, const PendingEntry &entry, const DfSlotIdentity &id) {
    const int n = live_count(shared);
    if (n >= DF_MAX_ENTRIES) return ENOSPC;
    DfSlotIdentity marked = id;
    marked.replaces = i + 1;
    marked.replaced_check = df_os_load(&shared->companion->slots[i].check);
    begin_change(shared);
    write_slot(shared, n, entry, marked);
    clear_slot(shared->table->entries[i], shared->companion->slots[i]);
    df_os_store_barrier();
    shared->companion->slots[n].replaces = 0;
    end_change(shared);
    note_recorded(shared, id);
    return 0;
}

extern "C" int df_flush(void) {
    ErrnoKeeper keep_errno;
    if (df_os_load(&attached) == 0) return df_attach();
    // The table of the user the process is now, whichever it used last.
    DfAttachment *shared = nullptr;
    if (table_in_use(true, &shared) != 0) return -1;
    // An empty table is told without the lock, as for a close (see there).
    if (load_count(shared->table) == 0) return 0;
    return work_through(DF_EXPLICIT_WAIT_MS, nullptr);
}

namespace {

// For a close that found its last table empty, in a process whose user
// can change: at most once per walk interval, whether the process is
// another user now whose table has entries.  Then that table is the last
// used, and true.
bool another_users_table_waits() {
    const uint32_t now = now_ms();
    if (now - static_cast<uint32_t>(df_os_load(&last_user_check_ms)) < kWalkInterval) return false;
    df_os_store(&last_user_check_ms, static_cast<int32_t>(now));
    const DfAttachment *last = last_table();
    if (last != nullptr && df_os_current_user().key == last->user.key) return false;
    DfAttachment *shared = nullptr;
    return table_in_use(false, &shared) == 0 && load_count(shared->table) != 0;
}

}  // namespace

int df_after_close(int fd) {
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
    // Where the user can change, at most once per walk interval, it asks
    // whether the process is another user now (another_users_table_waits).
    // These closes return here, before the registers the rest needs are
    // saved.
    if (load_count(shared->table) == 0) {
        if (df_os_load(&user_may_change) == 0) return 0;
        if (now_ms() - static_cast<uint32_t>(df_os_load(&last_user_check_ms)) < kWalkInterval) return 0;
    }
    return df_after_close_waiting(fd, shared);
}

int df_after_close_waiting(int fd, const DfAttachment *shared) {
    // count is read again: an add made since is seen, as by a later close.
    if (load_count(shared->table) == 0) {
        if (df_os_load(&user_may_change) == 0) return 0;
        ErrnoKeeper keep_errno;
        return another_users_table_waits() ? work_through(0, nullptr) : 0;
    }

    // Entries are pending: walk when the descriptor closed referred to a
    // recorded file, when this is one of the closes owed to an add, or
    // when this process's last walk started its interval ago or more.
    const int32_t owed = df_os_load(&walks_owed);
    const bool own_file = unwatch(fd);
    const bool after_add = own_file || (owed > 0 && df_os_compare_exchange(&walks_owed, owed, owed - 1));
    const bool agent = df_os_load(&shared->companion->agent_id) != 0;
    if (!after_add) {
        uint32_t interval = walk_interval();
        if (agent && interval < kLongestInterval) interval = kLongestInterval;
        if (now_ms() - static_cast<uint32_t>(df_os_load(&last_walk_ms)) < interval) return 0;
    }
    ErrnoKeeper keep_errno;
    // While an agent serves the table its walks, woken by this very close,
    // would often hold the lock now: the close of a recorded file's own
    // descriptor then waits for it as a deferral does (bounded by the
    // owner's progress), so that it still carries its entry out itself.
    return work_through(own_file && agent ? DF_ADD_WAIT_MS : 0, nullptr);
}

int df_table_lock(bool create, DfAttachment **out) {
    ErrnoKeeper keep_errno;
    int rc = table_in_use(create, out);
    if (rc == 0) rc = lock_waiting(*out, DF_EXPLICIT_WAIT_MS);
    if (rc == 0) begin_hold();
    return rc;
}

void df_table_unlock(DfAttachment *shared) {
    ErrnoKeeper keep_errno;
    end_hold(shared);
}

int df_flush_report(DfFlushReport *report) {
    ErrnoKeeper keep_errno;
    if (report == nullptr) return -1;
    report->count = 0;
    Reporting reporting = Reporting();
    df_zero(reporting);
    reporting.report = report;
    // NOLINTNEXTLINE(modernize-loop-convert): no range-for in Open Watcom
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) reporting.of_slot[i] = -1;
    if (df_os_load(&attached) == 0 && df_attach() != 0) return -1;
    return work_through(DF_EXPLICIT_WAIT_MS, &reporting);
}

namespace {

// Copies the table, the lock's count and the live slots, as they are now.
void copy_table(const PendingTable *table, PendingTable *copy) {
    std::memset(copy, 0, sizeof *copy);
    copy->lock = table->lock;
    const int n = clamped_count(load_count(table));
    copy->count = n;
    std::memcpy(copy->entries, table->entries, sizeof(PendingEntry) * static_cast<std::size_t>(n));
}

// Copies the table as some owner of the lock left it, without the lock:
// a listing must neither change the table nor keep a close from it (a
// close that found the lock taken by a reader would ask it to go round,
// and a reader may not walk).  The copy is kept when `owner_steps` was the
// same even number before and after it; the second read is a
// compare-exchange that writes back the value it finds, so that the
// copy's reads are ordered before it.  An odd count with the lock free is
// a change whose owner died: then the lock is taken (which makes the count
// even again) for the copy, and a close's request that meets it stays in
// walk_again for the next walk.  DF_ETIMEDOUT when a live owner made no
// step for wait_ms while it changed the slots.
int copy_unlocked(DfAttachment *shared, PendingTable *copy, int wait_ms) {
    volatile int32_t *steps = &shared->companion->owner_steps;
    const PendingTable *table = shared->table;
    int32_t seen = df_os_load(steps);
    uint32_t since = now_ms();
    for (;;) {
        const int32_t before = df_os_load(steps);
        if (before != seen) {
            seen = before;
            since = now_ms();
        }
        if ((static_cast<uint32_t>(before) & 1U) == 0) {
            copy_table(table, copy);
            if (df_os_compare_exchange(steps, before, before)) return 0;
        } else if (lock_table(shared, 0) == 0) {
            copy_table(table, copy);
            df_os_unlock(shared);
            return 0;
        } else if (now_ms() - since >= static_cast<uint32_t>(wait_ms)) {
            return DF_ETIMEDOUT;
        }
    }
}

}  // namespace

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
        if (rc == 0) rc = copy_unlocked(shared, copy, DF_EXPLICIT_WAIT_MS);
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}
