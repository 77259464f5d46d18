// libFuzzer target: arbitrary bytes in all 52,008 bytes of an isolated
// table, then two flushes and an add.  None may crash, read or write outside
// the table, or carry out anything but the well-formed live slots whose
// recorded identity is intact and names the file found, oldest first, each
// only when no earlier slot kept waiting names one of its paths;
// afterwards the table obeys the repair rule exactly: count within 0..100,
// the slots kept in their order and every live slot well formed.
//
// The flush's file operations never reach the file system: this program
// puts its own openat, statx, faccessat, unlinkat and renameat in the
// module's system-call table (and the C library's close, for the
// descriptors the module closes); the module's build for this target has
// no defaults, so any other call fails at once.  While the module runs they
// answer for a made-up file system in which every
// directory is one directory and every name one regular file, check and
// record the removals and renames, and answer them with a result the input
// chooses; at any other time (libFuzzer's own files) they pass through to
// the C library.  Each slot's identity in the companion is chosen by the
// input too: intact, with a check that does not match, absent, or that of
// another file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "platform.h"
#include "table.h"

namespace {

PendingTable *table = nullptr;
DfCompanion *companion = nullptr;
std::string space;

// The made-up file system: one directory, one file, on one device.
constexpr unsigned kMajor = 7;
constexpr unsigned kMinor = 3;
constexpr uint64_t kDirectory = 11;
constexpr uint64_t kFile = 12;
constexpr uint64_t kOtherFile = 13;

// Directories the module opened, by descriptor, to rebuild full paths.
std::map<int, std::string> opened;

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

bool well_formed(const PendingEntry &entry) { return df_well_formed(entry); }

// The result the input gives a slot: from the last byte of its target
// field, which no terminated path of 259 characters or fewer needs.
int verdict(const PendingEntry &entry) {
    static const int results[] = {0, ENOENT, EACCES, EBUSY};
    return results[static_cast<unsigned char>(entry.target[DF_PATH_SIZE - 1]) % 4];
}

// The identity the input gives a slot, from the byte before.
enum class Identity { kIntact, kWrongCheck, kAbsent, kAnotherFile };
Identity identity_of(const PendingEntry &entry) {
    return static_cast<Identity>(static_cast<unsigned char>(entry.target[DF_PATH_SIZE - 2]) % 4);
}

void write_identity(int i, const PendingEntry &entry) {
    DfSlotIdentity slot{};
    const Identity kind = identity_of(entry);
    slot.id.device = makedev(kMajor, kMinor);
    slot.id.file = kind == Identity::kAnotherFile ? kOtherFile : kFile;
    slot.id.dir_device = makedev(kMajor, kMinor);
    slot.id.dir_file = kDirectory;
    if (entry.target[0] != '\0') {
        slot.id.target_dir_device = makedev(kMajor, kMinor);
        slot.id.target_dir_file = kDirectory;
        // Every name is the one file: the new name held it at the deferral,
        // so the rename is carried out over it.
        slot.id.target_device = makedev(kMajor, kMinor);
        slot.id.target_file = kFile;
    }
    slot.present = kind == Identity::kAbsent ? 0 : 1;
    const int32_t check = df_slot_check(entry);
    slot.check = kind == Identity::kWrongCheck ? check ^ 0x5a5a : check;
    // The byte before that: whether the slot is the new form of an earlier
    // one, left by a change killed before it emptied that slot.
    const auto mark = static_cast<unsigned char>(entry.target[DF_PATH_SIZE - 3]);
    if (i > 0 && mark % 4 == 1) {
        const int replaced = (mark / 4) % i;
        slot.replaces = replaced + 1;
        slot.replaced_check = companion->slots[replaced].check;
    }
    df_copy_slot_identity(companion->slots[i], slot);
}

// Whether a later live slot of `before` is, by its identity's mark in the
// companion, the new form of slot i: then slot i is dropped without a call.
// The later slot counts only when it is well formed and its check matches.
bool replaced_later(const PendingTable &before, int i, int n) {
    for (int k = i + 1; k < n; ++k) {
        const DfSlotIdentity &id = companion->slots[k];
        if (id.replaces == i + 1 && id.replaced_check == companion->slots[i].check && well_formed(before.entries[k]) &&
            id.check == df_slot_check(before.entries[k])) {
            return true;
        }
    }
    return false;
}

// Whether a path has a final name to act on: a path of slashes only has
// none, and its entry is dropped without a call.
bool has_name(const char *path) { return std::strspn(path, "/") != std::strlen(path); }

// Whether a refusal keeps the entry: a removal refused with EACCES or a
// rename refused with EBUSY is "open" in the made-up file system, except a
// rename to a name ending in '/' (a file cannot become a directory).
bool waits(const PendingEntry &entry, int error) {
    if (entry.target[0] == '\0') return error == EACCES;
    const std::size_t length = std::strlen(entry.target);
    return error == EBUSY && entry.target[length - 1] != '/';
}

// A path with each run of slashes made one: the module opens a directory
// by a name without its trailing slashes, so that is all a call relative to
// it can be compared by.
std::string collapsed(const std::string &path) {
    std::string out;
    for (const char c : path) {
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    }
    return out;
}

// One file operation asked for by the module: it must be the next
// expected slot's, with exactly its paths.
int answer(const char *source, const char *target) {
    if (next_call >= expected.size()) fault("an operation no live well-formed slot asked for");
    const Expected &e = expected[next_call++];
    if (source != collapsed(e.entry.source)) fault("a source other than the slot's");
    if ((target != nullptr ? target : "") != collapsed(e.entry.target)) fault("a target other than the slot's");
    if ((target == nullptr) != (e.entry.target[0] == '\0')) fault("the wrong kind of operation");
    if (e.error == 0) return 0;
    errno = e.error;
    return -1;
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
// Whether `entry` names a path that a kept entry names: it then waits
// behind that entry, without a call.
bool touches_kept(const PendingEntry &entry, const std::vector<PendingEntry> &kept) {
    const auto same = [](const char *a, const char *b) { return a[0] != '\0' && std::strcmp(a, b) == 0; };
    for (const PendingEntry &k : kept) {
        if (same(entry.source, k.source) || same(entry.source, k.target) || same(entry.target, k.source) ||
            same(entry.target, k.target)) {
            return true;
        }
    }
    return false;
}

std::vector<PendingEntry> expect_flush(const PendingTable &before, int n) {
    expected.clear();
    std::vector<PendingEntry> kept;
    for (int i = 0; i < n; ++i) {
        const PendingEntry &entry = before.entries[i];
        const Identity kind = identity_of(entry);
        if (!well_formed(entry) || kind == Identity::kWrongCheck || kind == Identity::kAbsent) continue;
        if (replaced_later(before, i, n)) continue;
        if (touches_kept(entry, kept)) {
            kept.push_back(entry);
            continue;
        }
        if (kind != Identity::kIntact || !has_name(entry.source) ||
            (entry.target[0] != '\0' && !has_name(entry.target))) {
            continue;
        }
        const int error = verdict(entry);
        expected.push_back({entry, error});
        if (error != 0 && waits(entry, error)) kept.push_back(entry);
    }
    return kept;
}

// Flushes the table, which must carry out every expected slot.
void flush() {
    next_call = 0;
    in_module = true;
    const int flushed = df_flush();
    in_module = false;
    opened.clear();  // the module closed them
    if (flushed != 0) fault("the flush failed");
    if (next_call != expected.size()) fault("a live well-formed slot was not carried out");
}

// Exactly the kept slots, in order and byte for byte; the slots that were
// live and are free now are emptied; the others are untouched.
void check_repaired(const PendingTable &before, int n, const std::vector<PendingEntry> &kept) {
    if (table->count != static_cast<int32_t>(kept.size())) fault("count is not the number of slots kept");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (std::memcmp(&table->entries[i], &kept[i], sizeof(PendingEntry)) != 0) fault("a kept slot changed or moved");
        const DfSlotIdentity &id = companion->slots[i];
        const uint64_t file = identity_of(kept[i]) == Identity::kAnotherFile ? kOtherFile : kFile;
        if (id.check != df_slot_check(kept[i]) || id.present != 1 || id.id.file != file)
            fault("a kept slot's identity did not move with it");
    }
    for (int i = static_cast<int>(kept.size()); i < n; ++i) {
        if (companion->slots[i].check != 0) fault("a freed slot kept its identity's check");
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
        const DfSlotIdentity &id = companion->slots[kept];
        if (id.check != df_slot_check(slot) || id.present != 1 || id.id.file != kFile || id.id.dir_file != kDirectory)
            fault("the add recorded another identity");
    }
}

void check_live_slots_well_formed() {
    for (int i = 0; i < table->count; ++i) {
        if (!well_formed(table->entries[i])) fault("a live slot is not well formed");
    }
}

// The path of `name` in the directory opened as `dir`.
std::string full_path(int dir, const char *name) {
    const auto found = opened.find(dir);
    if (found == opened.end()) fault("an operation relative to a descriptor the module did not open");
    return collapsed(found->second + "/" + name);
}

void fill(struct statx *out, uint64_t ino, mode_t mode) {
    std::memset(out, 0, sizeof *out);
    out->stx_mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
    out->stx_mode = static_cast<uint16_t>(mode);
    out->stx_ino = ino;
    out->stx_dev_major = kMajor;
    out->stx_dev_minor = kMinor;
}

// The module's file operations, put in its system-call table in place of
// the C library's.  Outside a flush or an add of the run they are the
// C library's own.
// Variadic as the C library's openat, which the module calls through that type.
int fake_openat(int dir, const char *path, int flags, ...) {  // NOLINT(cert-dcl50-cpp)
    if (!in_module) {
        va_list args;
        va_start(args, flags);
        const auto mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
        return ::openat(dir, path, flags, mode);
    }
    if ((flags & O_DIRECTORY) == 0 || (flags & O_NOFOLLOW) == 0) fault("a directory opened that may follow a link");
    // A real descriptor, so that the module's close of it is real too.
    const int fd = ::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fault("cannot open /");
    opened[fd] = path;
    return fd;
}

int fake_statx(int dir, const char *path, int flags, unsigned mask, struct statx *out) {
    if (!in_module) return ::statx(dir, path, flags, mask, out);
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        fill(out, kDirectory, S_IFDIR | 0755);
    } else if (dir == AT_FDCWD) {
        // df_add's look at the file it records (check_add's "/fuzz/added")
        // and at its directory.
        const bool directory = std::strcmp(path, "/fuzz/added") != 0;
        fill(out, directory ? kDirectory : kFile, directory ? S_IFDIR | 0755 : S_IFREG | 0644);
    } else {
        if ((flags & AT_SYMLINK_NOFOLLOW) == 0) fault("a file looked at through a link");
        fill(out, kFile, S_IFREG | 0644);
    }
    return 0;
}

// Every file of the run has the same handle: the fuzzed identities decide
// which match.
int fake_name_to_handle_at(int dir, const char *path, struct file_handle *handle, int *mount_id, int flags) {
    if (!in_module) return ::name_to_handle_at(dir, path, handle, mount_id, flags);
    if (handle->handle_bytes < 8) {
        errno = EOVERFLOW;
        return -1;
    }
    handle->handle_bytes = 8;
    handle->handle_type = 1;
    std::memset(handle->f_handle, 0x5a, 8);
    *mount_id = 1;
    return 0;
}

int fake_faccessat(int dir, const char *path, int mode, int flags) {
    return in_module ? 0 : ::faccessat(dir, path, mode, flags);
}

int fake_unlinkat(int dir, const char *path, int flags) {
    if (!in_module) return ::unlinkat(dir, path, flags);
    if (flags != 0) fault("a removal with flags");
    return answer(full_path(dir, path).c_str(), nullptr);
}

int fake_renameat(int old_dir, const char *old_path, int new_dir, const char *new_path) {
    if (!in_module) return ::renameat(old_dir, old_path, new_dir, new_path);
    return answer(full_path(old_dir, old_path).c_str(), full_path(new_dir, new_path).c_str());
}

// The descriptors the module closes are real (its shared objects', and
// the fake directories' above).
int real_close(int fd) { return ::close(fd); }

template <typename Call>
void replace(const char *name, Call call) {
    if (df_os_set_syscall(name, reinterpret_cast<DfSyscallFunction>(call)) != 0) fault("no such system call");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    // Every other call of the table (unlink, rename, fclose) stays without a
    // default in this build: the module reaching one fails at once.
    replace("openat", &fake_openat);
    replace("statx", &fake_statx);
    replace("faccessat", &fake_faccessat);
    replace("unlinkat", &fake_unlinkat);
    replace("renameat", &fake_renameat);
    replace("close", &real_close);
    replace("name_to_handle_at", &fake_name_to_handle_at);
    // The table's own objects are real.
    replace("shm_open", &::shm_open);
    space = "fuzz-" + std::to_string(getpid());
    setenv("DF_TABLE_NAMESPACE", space.c_str(), 1);
    char name[256];
    DfAttachment shared{};
    if (df_attach() != 0 || df_table_name(name, sizeof name) != 0 || df_os_open_table(name, &shared) != 0)
        fault("cannot make the isolated table");
    table = shared.table;
    companion = shared.companion;
    table_object = name;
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
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) write_identity(i, before.entries[i]);

    // A request to go round again, left by a close (or by a process killed
    // while it owned the lock), is honoured and cleared by the walk.
    companion->walk_again = size > 0 ? data[0] & 1 : 0;
    const int32_t steps = companion->owner_steps;

    const int n = live_count(before);
    const std::vector<PendingEntry> kept = expect_flush(before, n);
    flush();
    check_repaired(before, n, kept);
    // An empty table is told without the lock, and so without a walk.
    if (before.count != 0 && companion->walk_again != 0) fault("the walk left a request to go round again");
    if (before.count != 0 && companion->owner_steps == steps) fault("the walk's hold of the lock was not counted");

    // A flush always walks: at once again, every kept slot is tried again,
    // in order, unless it waits behind an earlier one, and stays where it is.
    std::size_t tried = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!touches_kept(kept[i], std::vector<PendingEntry>(kept.begin(), kept.begin() + static_cast<long>(i)))) {
            ++tried;
        }
    }
    PendingTable after;
    std::memcpy(&after, table, sizeof after);
    const int m = live_count(after);
    const std::vector<PendingEntry> again = expect_flush(after, m);
    if (again.size() != kept.size() || expected.size() != tried ||
        (!kept.empty() && std::memcmp(again.data(), kept.data(), sizeof(PendingEntry) * kept.size()) != 0)) {
        fault("a second flush would not try exactly the kept slots");
    }
    flush();
    check_repaired(after, m, kept);

    // A request left over (the table was empty) would make the add walk
    // on its way out; the add is checked on its own.
    companion->walk_again = 0;
    check_add(kept.size());
    check_live_slots_well_formed();
    return 0;
}
