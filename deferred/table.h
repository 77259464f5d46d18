// What the wrappers, the platform layers' tests and the fuzz target call
// in the table beyond the public functions.
#ifndef DEFERRED_TABLE_H
#define DEFERRED_TABLE_H

#include "companion.h"
#include "platform.h"

// After a close: works through the table when the close is one of the few
// owed to this process's last add, or when this process's last walk started
// long enough ago (see table.cpp), never waiting for the lock; a process's
// first call only attaches.  0 or -1; errno is left as it was.
int df_after_close();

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

// The slot and identity an add records for source (and target): 0, or -1
// for paths that are not well formed.  Reads the identities (`known` as for
// df_add_identified), that of the file the new name holds now among them.
int df_prepare_entry(const char *source, const char *target, const DfIdentity *known, PendingEntry *entry,
                     DfSlotIdentity *id);

// What view.cpp needs of the table, whose calls see what is pending.

// False when no entry can be pending in the table this process last used:
// one atomic load (a process's first call attaches first).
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
