// What a program sees after a deferral: the pending entries as done.
//
// A deferred rename of a to b is reported as done, but until it is carried
// out a still holds the file and b does not.  A call on either name is
// therefore first looked up in the table, under its lock: a name is the
// source of an entry when it resolves to the entry's source and still holds
// the entry's file (the walk's own test), and the new name of an entry
// when it resolves to the entry's new name in the directory recorded and
// the entry's source still holds its file.  The newest such entry decides
// what the name stands for: the old name of a pending removal or rename
// stands for nothing, the new name of a pending rename for that entry's
// file.  The call then does what POSIX would do to that, and changes the
// table so that its end state is POSIX's.
//
// An entry is changed by appending its new form and then emptying its old
// slot (see df_table_retire): a process killed at any point leaves the old
// entry, or the new one, or both, of which the walk keeps the later.
#include "view.h"

#include <cerrno>
#include <cstring>

#include "deferred/deferred.h"
#include "paths.h"
#include "platform.h"
#include "table.h"

namespace {

// A name as the table records it, with what it holds now.
struct Name {
    char path[DF_PATH_SIZE];
    DfIdentity id;  // its directory, and the file it names now (zero when none)
    bool exists;
};

// 0, or the error that keeps the name from being looked up in the table
// (the call then goes the plain way and meets the same error itself).
// Fills all of *out, whatever it held.
int resolve(const char *given, Name *out) {
    std::memset(out, 0, sizeof *out);
    if (given == nullptr) return EINVAL;
    int rc = df_absolute_path(given, out->path, sizeof out->path);
    if (rc != 0) return rc;
    rc = df_os_identify(out->path, nullptr, &out->id);
    // A file without a handle or birth time is still the file it is now.
    if (rc == DF_OS_UNTELLABLE) rc = 0;
    out->exists = rc == 0;
    if (rc == ENOENT && out->id.dir_file != 0) return 0;
    return rc;
}

// The walk's test of a file: number, birth time and, where both have one,
// file handle.
bool same_file(const DfIdentity &a, const DfIdentity &b) {
    if (a.device != b.device || a.file != b.file || a.birth != b.birth) return false;
    const uint64_t a_handle = df_handle_key(a);
    const uint64_t b_handle = df_handle_key(b);
    return a_handle == 0 || b_handle == 0 || a_handle == b_handle;
}

struct Match {
    int index;  // -1: none
    PendingEntry entry;
    DfSlotIdentity id;
};

void no_match(Match *m) {
    m->index = -1;
    std::memset(&m->entry, 0, sizeof m->entry);
    std::memset(&m->id, 0, sizeof m->id);
}

// The newest entry whose source is `name`, holding the entry's file still.
void find_source(const DfAttachment *shared, int n, const Name &name, Match *out) {
    no_match(out);
    if (!name.exists) return;
    for (int i = n - 1; i >= 0; --i) {
        if (!df_table_entry(shared, i, &out->entry, &out->id)) continue;
        const DfIdentity &id = out->id.id;
        if (id.dir_device == name.id.dir_device && id.dir_file == name.id.dir_file && same_file(id, name.id) &&
            df_os_same_name(out->entry.source, name.path)) {
            out->index = i;
            return;
        }
    }
    no_match(out);
}

// The newest rename whose new name is `name`, in the directory recorded,
// while its source still holds its file (an entry the walk would drop
// stands for nothing).
void find_target(const DfAttachment *shared, int n, const Name &name, Match *out) {
    no_match(out);
    for (int i = n - 1; i >= 0; --i) {
        if (!df_table_entry(shared, i, &out->entry, &out->id) || out->entry.target[0] == '\0') continue;
        const DfIdentity &id = out->id.id;
        if (id.target_dir_device != name.id.dir_device || id.target_dir_file != name.id.dir_file ||
            !df_os_same_name(out->entry.target, name.path)) {
            continue;
        }
        DfIdentity now = DfIdentity();
        df_zero(now);
        if (df_os_identify(out->entry.source, nullptr, &now) == 0 && same_file(now, id) &&
            now.dir_device == id.dir_device && now.dir_file == id.dir_file) {
            out->index = i;
            return;
        }
    }
    no_match(out);
}

// Failures that say the module could not look, not that the rename could
// never succeed.
bool could_not_look(int error) {
    return error == ENAMETOOLONG || error == EINVAL || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Appends the removal of the file a rename entry is about, in place of
// that entry: what POSIX does to the file when its new name is removed or
// replaced.
int turn_into_removal(DfAttachment *shared, const Match &rename) {
    PendingEntry entry = rename.entry;
    std::memset(entry.target, 0, sizeof entry.target);
    DfSlotIdentity id = rename.id;
    id.id.target_dir_device = 0;
    id.id.target_dir_file = 0;
    id.id.target_device = 0;
    id.id.target_file = 0;
    id.id.target_birth = 0;
    id.id.target_handle = 0;
    id.check = df_slot_check(entry);
    return df_table_replace(shared, rename.index, entry, id) == 0 ? 0 : EAGAIN;
}

// Removes at once the file `name` really holds, which POSIX's view has
// already replaced; a removal refused because it is open is recorded.
int remove_replaced(DfAttachment *shared, const Name &name) {
    bool refused_open = false;
    DfIdentity known = DfIdentity();
    df_zero(known);
    if (df_os_unlink(name.path, &refused_open, &known) == 0) return 0;
    const int error = errno;
    if (!refused_open) return error == ENOENT ? 0 : error;
    PendingEntry entry = PendingEntry();
    df_zero(entry);
    DfSlotIdentity id = DfSlotIdentity();
    df_zero(id);
    if (df_prepare_entry(name.path, nullptr, &known, &entry, &id) != 0) return error;
    return df_table_append(shared, entry, id) == 0 ? 0 : EAGAIN;
}

// Records the rename of `from` to `to` (absolute) for `source_id`'s file,
// the new name's directory and present file taken from `to`: in place of
// slot `replacing`, or as a new entry when it is -1.
int record_rename(DfAttachment *shared, int replacing, const char *from, const DfSlotIdentity &source_id,
                  const Name &to) {
    PendingEntry entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.source, from, std::strlen(from) + 1);
    std::memcpy(entry.target, to.path, std::strlen(to.path) + 1);
    DfSlotIdentity id = source_id;
    id.id.target_dir_device = to.id.dir_device;
    id.id.target_dir_file = to.id.dir_file;
    id.id.target_device = to.exists ? to.id.device : 0;
    id.id.target_file = to.exists ? to.id.file : 0;
    id.id.target_birth = to.exists ? to.id.birth : 0;
    id.id.target_handle = to.exists ? df_handle_key(to.id) : 0;
    id.check = df_slot_check(entry);
    if (replacing >= 0) return df_table_replace(shared, replacing, entry, id);
    return df_table_append(shared, entry, id);
}

// The call's result: -1 with `error`, or 0 with errno as the caller had it.
bool decided(int error, int saved, int *result) {
    *result = error == 0 ? 0 : -1;
    errno = error == 0 ? saved : error;
    return true;
}

// Room for `needed` more slots.
bool has_room(DfAttachment *shared, int needed) { return df_table_live(shared) + needed <= DF_MAX_ENTRIES; }

// The names of a rename and the entries that touch them.
struct RenameNames {
    const Name *from;
    const Name *to;
    Match old_source;
    Match old_target;
    Match new_source;
    Match new_target;
    bool new_held;     // in POSIX's view the new name holds a pending rename's file
    bool new_leaving;  // the file the new name really holds is on its way out
};

// Whether the rename to the new name can succeed once the entries before
// it have run: 0 or the error.  A new name that only its leaving file
// holds now will be free by then.
int could_succeed(const RenameNames &r, const char *from) {
    int rc = df_os_rename_could_succeed(from, r.to->path);
    if (rc == EEXIST && r.new_leaving && !r.new_held) rc = 0;
    return could_not_look(rc) ? EAGAIN : rc;
}

// The old name holds a pending rename's file: that rename now goes to the
// new name, and what the old name really held was replaced by it.
int extend(DfAttachment *shared, const RenameNames &r) {
    const PendingEntry &pending = r.old_target.entry;
    int rc = could_succeed(r, pending.source);
    if (rc != 0) return rc;
    if (!has_room(shared, 3)) return EAGAIN;
    if (r.from->exists && r.old_source.index < 0 && (rc = remove_replaced(shared, *r.from)) != 0) return rc;
    if (r.new_held && (rc = turn_into_removal(shared, r.new_target)) != 0) return rc;
    if (df_os_same_name(pending.source, r.to->path)) {
        // Renamed back: the file is where POSIX has it.
        df_table_retire(shared, r.old_target.index);
        return 0;
    }
    return record_rename(shared, r.old_target.index, pending.source, r.old_target.id, *r.to) == 0 ? 0 : EAGAIN;
}

// A file renamed onto a pending name: at once, unless the file the name
// really holds must leave first or the file is open; then recorded, to be
// carried out after the entries before it.  A pending rename's file that
// the name holds in POSIX's view is replaced: removed.
int rename_onto(DfAttachment *shared, const RenameNames &r, const char *old_path, const char *new_path) {
    if (!r.from->exists) return ENOENT;
    if (!has_room(shared, 2)) return EAGAIN;
    if (!r.new_leaving) {
        bool refused_open = false;
        if (df_os_rename(old_path, new_path, &refused_open) == 0) {
            return r.new_held ? turn_into_removal(shared, r.new_target) : 0;
        }
        if (!refused_open) return errno;
    }
    int rc = could_succeed(r, r.from->path);
    if (rc != 0) return rc;
    DfSlotIdentity source_id = DfSlotIdentity();
    df_zero(source_id);
    PendingEntry unused = PendingEntry();
    df_zero(unused);
    if (df_prepare_entry(r.from->path, r.to->path, nullptr, &unused, &source_id) != 0) return EAGAIN;
    if (r.new_held && (rc = turn_into_removal(shared, r.new_target)) != 0) return rc;
    return record_rename(shared, -1, r.from->path, source_id, *r.to) == 0 ? 0 : EAGAIN;
}

// The rename's outcome once the table is held: 0, or the error.  `*plain`
// is set when nothing pending touches the names.
int rename_held(DfAttachment *shared, const char *old_path, const char *new_path, const Name &from, const Name &to,
                bool *plain) {
    const int n = df_table_live(shared);
    RenameNames r = RenameNames();
    df_zero(r);
    r.from = &from;
    r.to = &to;
    find_source(shared, n, from, &r.old_source);
    find_target(shared, n, from, &r.old_target);
    find_source(shared, n, to, &r.new_source);
    find_target(shared, n, to, &r.new_target);
    *plain = r.old_source.index < 0 && r.old_target.index < 0 && r.new_source.index < 0 && r.new_target.index < 0;
    if (*plain) return 0;
    // The old name stands for nothing: its file is being removed or renamed.
    if (r.old_source.index > r.old_target.index) return ENOENT;
    r.new_held = r.new_target.index > r.new_source.index;
    r.new_leaving = r.new_source.index >= 0;
    if (r.new_held && !df_os_rename_replaces()) return EEXIST;
    if (df_os_same_name(from.path, to.path) && from.id.dir_file == to.id.dir_file) return 0;
    if (r.old_target.index >= 0) return extend(shared, r);
    return rename_onto(shared, r, old_path, new_path);
}

}  // namespace

bool df_view_unlink(const char *path, int *result) {
    const int saved = errno;
    Name name = Name();
    if (resolve(path, &name) != 0) {
        errno = saved;
        return false;
    }
    DfAttachment *shared = nullptr;
    if (df_table_hold(&shared) != 0) return decided(EAGAIN, saved, result);
    const int n = df_table_live(shared);
    Match source = Match();
    df_zero(source);
    Match target = Match();
    df_zero(target);
    find_source(shared, n, name, &source);
    find_target(shared, n, name, &target);
    int rc = 0;
    if (source.index < 0 && target.index < 0) {
        df_table_release(shared);
        errno = saved;
        return false;
    }
    if (source.index > target.index) {
        rc = ENOENT;  // already removed, or renamed away
    } else if (!has_room(shared, 2)) {
        rc = EAGAIN;
    } else {
        // The name holds a pending rename's file: that file is removed
        // instead, and what the name really held was replaced by it.
        if (name.exists && source.index < 0) rc = remove_replaced(shared, name);
        if (rc == 0) rc = turn_into_removal(shared, target);
    }
    df_table_release(shared);
    return decided(rc, saved, result);
}

bool df_view_rename(const char *old_path, const char *new_path, int *result) {
    const int saved = errno;
    Name from = Name();
    Name to = Name();
    if (resolve(old_path, &from) != 0 || resolve(new_path, &to) != 0) {
        errno = saved;
        return false;
    }
    DfAttachment *shared = nullptr;
    if (df_table_hold(&shared) != 0) return decided(EAGAIN, saved, result);
    bool plain = false;
    const int rc = rename_held(shared, old_path, new_path, from, to, &plain);
    df_table_release(shared);
    if (plain) {
        errno = saved;
        return false;
    }
    return decided(rc, saved, result);
}

DfOpenView df_view_open(const char *path, unsigned intent, char *at, DfAttachment **held, int *error) {
    const int saved = errno;
    Name name = Name();
    if (resolve(path, &name) != 0) {
        errno = saved;
        return DF_VIEW_PLAIN;
    }
    DfAttachment *shared = nullptr;
    if (df_table_hold(&shared) != 0) {
        *error = EAGAIN;
        return DF_VIEW_FAILED;
    }
    const int n = df_table_live(shared);
    Match source = Match();
    df_zero(source);
    Match target = Match();
    df_zero(target);
    find_source(shared, n, name, &source);
    find_target(shared, n, name, &target);
    errno = saved;
    if (source.index < 0 && target.index < 0) {
        df_table_release(shared);
        return DF_VIEW_PLAIN;
    }
    if (source.index > target.index || ((intent & DF_OPEN_CREATE) != 0 && (intent & DF_OPEN_EXCLUSIVE) != 0)) {
        df_table_release(shared);
        // The name stands for nothing, but still holds the old file: a new
        // file cannot be made there yet.  Or it holds a pending file, and
        // the open was to create one only.
        *error = source.index < target.index ? EEXIST : (intent & DF_OPEN_CREATE) != 0 ? EBUSY : ENOENT;
        return DF_VIEW_FAILED;
    }
    std::memcpy(at, target.entry.source, sizeof target.entry.source);
    *held = shared;
    return DF_VIEW_AT;
}
