// libFuzzer target: arbitrary bytes in all 52,008 bytes of an isolated
// table, then a flush and an add.  Neither may crash, read or write outside
// the table, or carry out anything but the well-formed live slots, oldest
// first; afterwards the table obeys the repair rule exactly: count within
// 0..100, the slots kept in their order and every live slot well formed.
//
// The flush's file operations never reach the file system: this program
// defines unlink and rename itself, and the module, which calls them by
// their dynamic symbols, gets these.  While the module runs they check and
// record the call and answer with a result the input chooses; at any other
// time (libFuzzer's own files) they pass through to the C library.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "platform.h"

namespace {

PendingTable *table = nullptr;
std::string space;

// The slots the flush is expected to carry out, in order, with the result
// each gets; filled before the flush, consumed by the calls.
struct Expected {
    PendingEntry entry;
    int error;  // 0: done; ENOENT: source gone; otherwise the entry stays
};
std::vector<Expected> expected;
std::size_t next_call = 0;
bool in_module = false;

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "table_fuzz: %s\n", what);
    std::abort();
}

bool terminated(const char *field) { return std::memchr(field, '\0', DF_PATH_SIZE) != nullptr; }

bool well_formed(const PendingEntry &entry) {
    return terminated(entry.source) && terminated(entry.target) && entry.source[0] == '/' &&
           (entry.target[0] == '\0' || entry.target[0] == '/');
}

// The result the input gives a slot: from the last byte of its target
// field, which no terminated path of 259 characters or fewer needs.
int verdict(const PendingEntry &entry) {
    static const int results[] = {0, ENOENT, EACCES, EBUSY};
    return results[static_cast<unsigned char>(entry.target[DF_PATH_SIZE - 1]) % 4];
}

// One file operation asked for by the module: it must be the next
// expected slot's, with exactly its paths.
int answer(const char *source, const char *target) {
    if (next_call >= expected.size()) fault("an operation no live well-formed slot asked for");
    const Expected &e = expected[next_call++];
    if (std::strcmp(source, e.entry.source) != 0) fault("a source other than the slot's");
    if (std::strcmp(target != nullptr ? target : "", e.entry.target) != 0) fault("a target other than the slot's");
    if ((target == nullptr) != (e.entry.target[0] == '\0')) fault("the wrong kind of operation");
    if (e.error == 0) return 0;
    errno = e.error;
    return -1;
}

template <typename Call>
Call real(const char *name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// The isolated table's two objects, removed when the run ends.
std::string table_object;
std::string lock_object;

void remove_objects() {
    shm_unlink(table_object.c_str());
    shm_unlink(lock_object.c_str());
}

// The number of slots `before` has live: its count, brought within 0..100.
int live_count(const PendingTable &before) {
    return before.count < 0 ? 0 : before.count > DF_MAX_ENTRIES ? DF_MAX_ENTRIES : before.count;
}

// Fills `expected` with the live well-formed slots of `before`, each with
// the result the input gives it, and returns those the flush must keep.
std::vector<PendingEntry> expect_flush(const PendingTable &before, int n) {
    expected.clear();
    std::vector<PendingEntry> kept;
    for (int i = 0; i < n; ++i) {
        const PendingEntry &entry = before.entries[i];
        if (!well_formed(entry)) continue;
        const int error = verdict(entry);
        expected.push_back({entry, error});
        if (error != 0 && error != ENOENT) kept.push_back(entry);
    }
    return kept;
}

// Flushes the table, which must carry out every expected slot.
void flush() {
    next_call = 0;
    in_module = true;
    const int flushed = df_flush();
    in_module = false;
    if (flushed != 0) fault("the flush failed");
    if (next_call != expected.size()) fault("a live well-formed slot was not carried out");
}

// Exactly the kept slots, in order and byte for byte; the slots that were
// live and are free now are emptied; the others are untouched.
void check_repaired(const PendingTable &before, int n, const std::vector<PendingEntry> &kept) {
    if (table->count != static_cast<int32_t>(kept.size())) fault("count is not the number of slots kept");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (std::memcmp(&table->entries[i], &kept[i], sizeof(PendingEntry)) != 0) fault("a kept slot changed or moved");
    }
    static const PendingEntry empty{};
    for (int i = static_cast<int>(kept.size()); i < DF_MAX_ENTRIES; ++i) {
        const PendingEntry &now = table->entries[i];
        const PendingEntry &was = i < n ? empty : before.entries[i];
        if (std::memcmp(&now, &was, sizeof now) != 0) fault("a free slot was written");
    }
    if (table->lock != before.lock) fault("the lock field was written");
}

// An add records into the first free slot, or fails on a full table.
void check_add(std::size_t kept) {
    in_module = true;
    const int added = df_add("/fuzz/added", nullptr);
    in_module = false;
    if (kept == DF_MAX_ENTRIES) {
        if (added != -1 || table->count != DF_MAX_ENTRIES) fault("an add on a full table");
    } else {
        if (added != 0 || table->count != static_cast<int32_t>(kept) + 1) fault("an add was not recorded");
        const PendingEntry &slot = table->entries[kept];
        if (std::strcmp(slot.source, "/fuzz/added") != 0 || slot.target[0] != '\0')
            fault("the add wrote another entry");
    }
}

void check_live_slots_well_formed() {
    for (int i = 0; i < table->count; ++i) {
        if (!well_formed(table->entries[i])) fault("a live slot is not well formed");
    }
}

}  // namespace

// The C library declares these two with reserved parameter names, which a
// definition outside it must not use.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int unlink(const char *path) {
    if (in_module) return answer(path, nullptr);
    static const auto next = real<int (*)(const char *)>("unlink");
    return next(path);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int rename(const char *old_path, const char *new_path) {
    if (in_module) return answer(old_path, new_path);
    static const auto next = real<int (*)(const char *, const char *)>("rename");
    return next(old_path, new_path);
}

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    // The module must reach these two, never the C library's.
    if (dlsym(RTLD_DEFAULT, "unlink") != reinterpret_cast<void *>(&unlink) ||
        dlsym(RTLD_DEFAULT, "rename") != reinterpret_cast<void *>(&rename)) {
        fault("unlink and rename are not this program's: link it with its symbols exported");
    }
    space = "fuzz-" + std::to_string(getpid());
    setenv("DF_TABLE_NAMESPACE", space.c_str(), 1);
    DfShared shared{};
    if (df_attach() != 0 || df_os_open_table(&shared) != 0) fault("cannot make the isolated table");
    table = shared.table;
    table_object = "/SHAREMEM.VELK1." + std::to_string(geteuid()) + "." + space;
    char lock[32];
    std::snprintf(lock, sizeof lock, ".lock.%08x", static_cast<unsigned>(table->lock));
    lock_object = table_object + lock;
    std::atexit(remove_objects);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The whole table, lock field included; a short input is padded with
    // zero bytes.  This process keeps the lock it found at attach time.
    std::memset(table, 0, DF_TABLE_SIZE);
    std::memcpy(table, data, size < DF_TABLE_SIZE ? size : DF_TABLE_SIZE);
    PendingTable before;
    std::memcpy(&before, table, sizeof before);

    const int n = live_count(before);
    const std::vector<PendingEntry> kept = expect_flush(before, n);
    flush();
    check_repaired(before, n, kept);
    check_add(kept.size());
    check_live_slots_well_formed();
    return 0;
}
