// The module's calls as POSIX defines them after a deferral: a name that
// is the source or the new name of a pending entry stands for what it
// would hold had the entry been carried out.
#ifndef DEFERRED_VIEW_H
#define DEFERRED_VIEW_H

// Each takes the call's arguments and returns true when a pending entry
// decided the call: *result (and errno, on failure) are then the call's.
// False when no pending entry touches the names: the call goes the plain
// way.  Asked only when entries may be pending (df_table_may_hold_entries).
//
// When the table's lock cannot be had within a deferral's bound, or the
// table has no room for the changed entry, the call fails with EAGAIN and
// nothing is changed.
bool df_view_unlink(const char *path, int *result);
bool df_view_rename(const char *old_path, const char *new_path, int *result);

struct DfAttachment;

// What an open of a name finds in the table.
enum DfOpenView {
    DF_VIEW_PLAIN,   // nothing pending touches the name: open it
    DF_VIEW_FAILED,  // the open fails with *error
    DF_VIEW_AT       // the name stands for a pending rename's file, which
                     // `at` names now: open that, an existing file only,
                     // then df_table_release(*held), whose lock keeps a
                     // walk from moving the file meanwhile
};
DfOpenView df_view_open(const char *path, unsigned intent, char *at, DfAttachment **held, int *error);

#endif  // DEFERRED_VIEW_H
