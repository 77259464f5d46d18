// What the Windows platform layer offers beyond the seam, for its tests.
#ifndef DEFERRED_PLATFORM_WIN32_H
#define DEFERRED_PLATFORM_WIN32_H

// Sets errno to `error` as the runtime reported it for a rename that gave
// `rc`, mapped by the OS error: a sharing violation (the file is open)
// becomes EBUSY, anything else stays.  Returns rc.  This is the mapping
// df_os_rename applies; it is reachable on its own because Wine cannot
// produce every OS error for real.
int df_win32_rename_result(int rc, int error, unsigned long os_error);

#endif  // DEFERRED_PLATFORM_WIN32_H
