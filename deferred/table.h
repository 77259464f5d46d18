// What the wrappers call in the table beyond the public functions.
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

// Finds the current user's table (creating it when `create`) and takes its
// lock as a flush does; 0 or the error.  df_table_unlock lets go of it and
// serves a close that asked for a walk meanwhile.  Keep errno.
int df_table_lock(bool create, DfAttachment **out);
void df_table_unlock(DfAttachment *shared);

#endif  // DEFERRED_TABLE_H
