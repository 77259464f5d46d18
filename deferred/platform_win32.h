// What the Windows platform layer offers beyond the seam, for its tests.
#ifndef DEFERRED_PLATFORM_WIN32_H
#define DEFERRED_PLATFORM_WIN32_H

// The classification df_os_rename applies to the runtime's rename result
// `rc`, its errno `error` and the OS error it reported: a sharing violation
// of a source that may be in use (not a directory, and one the caller may
// open for deletion) is "refused because open" (*refused_open, errno
// EBUSY); anything else keeps its errno.  Returns rc.
// Reachable on its own because Wine cannot produce every OS error for real.
int df_win32_rename_result(int rc, int error, unsigned long os_error, bool may_be_in_use, bool *refused_open);

#endif  // DEFERRED_PLATFORM_WIN32_H
