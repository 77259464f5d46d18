// What the OS/2 layer's files share.  The layer is compiled by Open
// Watcom's C++ (wpp386 -za0x), whose language is C++98 with a few
// additions: no constexpr, auto, range-for or brace initialisation here.
#ifndef DEFERRED_OS2_OS2_H
#define DEFERRED_OS2_OS2_H

#define INCL_DOS
#define INCL_DOSERRORS
#include <os2.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "../platform.h"

// The calls the layer makes, in the order of the table in syscalls.cpp;
// each is reached through df_os2_syscall and called as its own type.
enum DfOs2Call {
    DF_OS2_UNLINK,
    DF_OS2_RENAME,
    DF_OS2_CLOSE,
    DF_OS2_FCLOSE,
    DF_OS2_OPEN,
    DF_OS2_FOPEN,
    DF_OS2_FREOPEN,
    DF_OS2_GET_NAMED_SHARED_MEM,
    DF_OS2_ALLOC_SHARED_MEM,
    DF_OS2_CREATE_MUTEX_SEM,
    DF_OS2_OPEN_MUTEX_SEM,
    DF_OS2_QUERY_MUTEX_SEM,
    DF_OS2_REQUEST_MUTEX_SEM,
    DF_OS2_RELEASE_MUTEX_SEM,
    DF_OS2_QUERY_PATH_INFO,
    DF_OS2_QUERY_FILE_INFO,
    DF_OS2_TMR_QUERY_FREQ,
    DF_OS2_TMR_QUERY_TIME,
    DF_OS2_GET_INFO_BLOCKS
};
DfSyscallFunction df_os2_syscall(DfOs2Call call);

typedef int (*DfUnlinkCall)(const char *);
typedef int (*DfRenameCall)(const char *, const char *);
typedef int (*DfCloseCall)(int);
typedef int (*DfFcloseCall)(std::FILE *);
typedef int (*DfOpenCall)(const char *, int, int);
typedef std::FILE *(*DfFopenCall)(const char *, const char *);
typedef std::FILE *(*DfFreopenCall)(const char *, const char *, std::FILE *);
typedef APIRET(APIENTRY *DfGetNamedSharedMemCall)(PPVOID, PSZ, ULONG);
typedef APIRET(APIENTRY *DfAllocSharedMemCall)(PPVOID, PSZ, ULONG, ULONG);
typedef APIRET(APIENTRY *DfCreateMutexSemCall)(PSZ, PHMTX, ULONG, BOOL32);
typedef APIRET(APIENTRY *DfOpenMutexSemCall)(PSZ, PHMTX);
typedef APIRET(APIENTRY *DfQueryMutexSemCall)(HMTX, PPID, PTID, PULONG);
typedef APIRET(APIENTRY *DfRequestMutexSemCall)(HMTX, ULONG);
typedef APIRET(APIENTRY *DfReleaseMutexSemCall)(HMTX);
typedef APIRET(APIENTRY *DfQueryPathInfoCall)(PSZ, ULONG, PVOID, ULONG);
typedef APIRET(APIENTRY *DfQueryFileInfoCall)(HFILE, ULONG, PVOID, ULONG);
typedef APIRET(APIENTRY *DfTmrQueryFreqCall)(PULONG);
typedef APIRET(APIENTRY *DfTmrQueryTimeCall)(PQWORD);
typedef APIRET(APIENTRY *DfGetInfoBlocksCall)(PTIB *, PPIB *);

// The call `which` as its type Call.
#define DF_OS2_CALL(Call, which) (reinterpret_cast<Call>(df_os2_syscall(which)))

// The platform's error of the last runtime call (_doserrno), or of a
// Dos* call, as an errno value of the runtime.
int df_os2_errno(unsigned long os_error);

// Whether path names an existing object, and its standard information.
// 0, ENOENT, or the error of the query.
int df_os2_query(const char *path, FILESTATUS3 *info);

// The creation date and time of what `info` describes, as one number; 0
// where the file system keeps none (FAT).
unsigned long df_os2_created(const FILESTATUS3 &info);

// The path folded for comparison (the platform's names are
// case-insensitive, and either separator is one): its hash.
unsigned long long df_os2_name_hash(const char *path, std::size_t length);

#endif  // DEFERRED_OS2_OS2_H
