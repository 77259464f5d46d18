// What the wrappers, the platform layers' tests and the fuzz target call
// in the table beyond the public functions.
#ifndef DEFERRED_TABLE_H
#define DEFERRED_TABLE_H

#include "companion.h"
#include "deferred/deferred.h"
#include "platform.h"

// After the close of descriptor fd (-1: none known): works through the
// table when fd referred to the file of an entry this process recorded,
// when the close is one of the few owed to this process's last add, or
// when this process's last walk started long enough ago (see table.cpp),
// never waiting for the lock; a process's first call only attaches.  0 or
// -1; errno is left as it was.
int df_after_close(int fd);

// df_after_close's part for a table with entries, or for a process whose
// user can change; out of line, so that the empty table's close stays short.
int df_after_close_waiting(int fd, const DfAttachment *shared);

// df_add with the identity of the file already read (by the refusal's
// classification): `known` all zero, or null, means not read.
int df_add_identified(const char *source, const char *target, const DfIdentity *known);

// Whether a slot's paths are usable: both terminated in their fields, the
// source absolute and the target empty or absolute.  Anything else was
// not written by an add and would act on an unknown file.
bool df_well_formed(const PendingEntry &entry);

// Copies a slot's identity, `check` read first and written last, so that
// an identity caught half-copied (in shared memory, by a process killed
// meanwhile) never matches its slot; and clears one, `check` first.
void df_copy_slot_identity(DfSlotIdentity &to, const DfSlotIdentity &from);
void df_clear_slot_identity(DfSlotIdentity &slot);

// What a flush did with each entry it found, for df_pending: the entry,
// its 1-based position in the table when the flush came to it, its
// position afterwards when it stays (0 when it left), and the result.
enum DfResult {
    DF_RESULT_DONE,       // carried out
    DF_RESULT_WAITING,    // still refused because open (or the module ran
                          // short of descriptors or memory): kept
    DF_RESULT_GONE,       // dropped: its file (or a directory of it) is gone,
                          // or did not exist when it was recorded
    DF_RESULT_REPLACED,   // dropped: its name, or a directory's, names
                          // another file now
    DF_RESULT_FAILED,     // dropped: it failed for a reason waiting cannot
                          // change
    DF_RESULT_UNREADABLE  // dropped without a call: its slot or its identity
                          // was damaged
};
struct DfReportEntry {
    int32_t position;
    int32_t kept_position;
    int32_t result;
    PendingEntry entry;
};
struct DfFlushReport {
    int32_t count;
    DfReportEntry entries[DF_MAX_ENTRIES];
};

// df_flush, reporting each entry the flush's walk found (every pass of
// it, so an entry refused at first and carried out by a pass the flush
// went round again for is reported carried out).  0 or -1.
int df_flush_report(DfFlushReport *report);

// Finds the current user's table (creating it when `create`) and takes its
// lock as a flush does; 0 or the error.  df_table_unlock lets go of it and
// serves a close that asked for a walk meanwhile.  Keep errno.
int df_table_lock(bool create, DfAttachment **out);
void df_table_unlock(DfAttachment *shared);

// The slot and identity an add records for source (and target): 0, or -1
// for paths that are not well formed.  Reads the identities (`known` as for
// df_add_identified), that of the file the new name holds now among them.
int df_prepare_entry(const char *source, const char *target, const DfIdentity *known, PendingEntry *entry,
                     DfSlotIdentity *id);

// What view.cpp needs of the table, whose calls see what is pending.

// False when no entry can be pending in the current user's table: one
// atomic load of the table this process last used (a process's first call
// attaches first; one whose user can change finds its user's table).
bool df_table_may_hold_entries();
// The current user's table with its lock held, waited for as a deferral
// waits; EAGAIN when it cannot be had.  df_table_release lets go of it and
// serves the closes that asked for a walk meanwhile.
int df_table_hold(DfAttachment **out);
void df_table_release(DfAttachment *shared);
// Under the lock: the number of live slots; slot i copied out, true when it
// is well formed and has its identity; a new slot after the live ones
// (ENOSPC when the table is full); slot i emptied; slot i changed into
// `entry` (ENOSPC when there is no room), by appending the new form marked
// as taking slot i's place and then emptying slot i: a process killed in
// between leaves both, and the walk drops the old one.
int df_table_live(DfAttachment *shared);
bool df_table_entry(const DfAttachment *shared, int i, PendingEntry *entry, DfSlotIdentity *id);
int df_table_append(DfAttachment *shared, const PendingEntry &entry, const DfSlotIdentity &id);
void df_table_retire(DfAttachment *shared, int i);
int df_table_replace(DfAttachment *shared, int i, const PendingEntry &entry, const DfSlotIdentity &id);

#endif  // DEFERRED_TABLE_H
