// What the wrappers, the platform layers' tests and the fuzz target call
// in the table beyond the public functions.
#ifndef DEFERRED_TABLE_H
#define DEFERRED_TABLE_H

#include "companion.h"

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

#endif  // DEFERRED_TABLE_H
