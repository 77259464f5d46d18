// What the wrappers call in the table beyond the public functions.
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

#endif  // DEFERRED_TABLE_H
