/**
 * Added to the loader for the deferred module's OS/2 tests (not part of
 * the original 2ine; see ../README.md).
 *
 * What OS/2 shares between processes and the original loader keeps inside
 * one: named shared memory, mutex semaphores shared by handle, and the
 * refusal to delete or move a file that a process holds open.  Each LX runs
 * in a Linux process of its own, so these live in /dev/shm under a prefix
 * (OS2_LOADER_SHM, default "os2-loader"): one prefix is one OS/2 machine.
 *
 *  - <prefix>.registry, mapped at REGISTRY_ADDRESS in every process: a
 *    robust process-shared lock, the next free address of the shared arena,
 *    and the shared mutex semaphores.  A shared HMTX is the address of its
 *    slot, the same in every process, as an OS/2 handle is.
 *  - <prefix>.mem.<NAME>, one per \SHAREMEM\ object: a header page (address
 *    and size) and the object, mapped at that address in every process.
 *
 * Unlike OS/2, nothing is freed when its last user ends: the objects stay
 * until the prefix's files are removed.
 */

#include "os2native.h"
#include "doscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

#define REGISTRY_ADDRESS 0x5f000000u
#define ARENA_START 0x50000000u
#define ARENA_END REGISTRY_ADDRESS
#define REGISTRY_MAGIC 0x324f5352u  /* "RSO2" */
#define MAX_SHARED_MUTEXES 64
#define HEADER_SIZE 4096u

typedef struct SharedMutex {
    uint32 in_use;
    pthread_mutex_t mutex;  /* robust, process-shared, recursive */
    uint32 owner_pid;
    uint32 owner_tid;
    uint32 count;
} SharedMutex;

typedef struct Registry {
    uint32 magic;
    pthread_mutex_t lock;
    uint32 next_address;
    SharedMutex mutexes[MAX_SHARED_MUTEXES];
} Registry;

typedef struct ObjectHeader {
    uint32 address;
    uint32 size;
} ObjectHeader;

static Registry *registry = NULL;
static pthread_mutex_t registry_setup = PTHREAD_MUTEX_INITIALIZER;

static const char *prefix(void)
{
    const char *p = getenv("OS2_LOADER_SHM");
    return (p && *p && !strchr(p, '/')) ? p : "os2-loader";
}

static void init_robust(pthread_mutex_t *m, int recursive)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (recursive)
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

/* Maps the registry, creating it complete under a temporary name and
   publishing it with link() so that no process sees it half made. */
static Registry *get_registry(void)
{
    pthread_mutex_lock(&registry_setup);
    if (registry == NULL) {
        char path[256], temp[300];
        snprintf(path, sizeof path, "/dev/shm/%s.registry", prefix());
        snprintf(temp, sizeof temp, "%s.%d", path, (int) getpid());
        int fd = open(path, O_RDWR);
        if (fd < 0) {
            fd = open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0 && ftruncate(fd, sizeof (Registry)) == 0) {
                Registry *r = mmap(NULL, sizeof (Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (r != MAP_FAILED) {
                    r->magic = REGISTRY_MAGIC;
                    init_robust(&r->lock, 0);
                    r->next_address = ARENA_START;
                    munmap(r, sizeof (Registry));
                }
                if (link(temp, path) != 0) {  /* another process won */
                    close(fd);
                    fd = open(path, O_RDWR);
                }
            }
            unlink(temp);
        }
        if (fd >= 0) {
            void *r = mmap((void *) REGISTRY_ADDRESS, sizeof (Registry), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
            close(fd);
            if (r == (void *) REGISTRY_ADDRESS && ((Registry *) r)->magic == REGISTRY_MAGIC)
                registry = (Registry *) r;
            else if (r != MAP_FAILED)
                munmap(r, sizeof (Registry));
        }
    }
    pthread_mutex_unlock(&registry_setup);
    return registry;
}

static void lock_registry(Registry *r)
{
    if (pthread_mutex_lock(&r->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&r->lock);
}

/* ------------------------------------------------------------------ */
/* Named shared memory */

/* The file of a \SHAREMEM\ name; OS/2 names are case-insensitive. */
static APIRET object_path(PSZ name, char *out, size_t size)
{
    static const char sharemem[] = "\\SHAREMEM\\";
    if (name == NULL || strncasecmp(name, sharemem, sizeof sharemem - 1) != 0 || name[sizeof sharemem - 1] == '\0')
        return ERROR_INVALID_NAME;
    int n = snprintf(out, size, "/dev/shm/%s.mem.", prefix());
    for (const char *c = name + sizeof sharemem - 1; *c; c++) {
        if ((size_t) n + 2 >= size)
            return ERROR_FILENAME_EXCED_RANGE;
        const char ch = (*c == '\\' || *c == '/') ? '!' : (*c >= 'a' && *c <= 'z') ? *c - 32 : *c;
        out[n++] = ch;
    }
    out[n] = '\0';
    return NO_ERROR;
}

static int page_protection(ULONG flag)
{
    return ((flag & PAG_READ) ? PROT_READ : 0) | ((flag & PAG_WRITE) ? PROT_WRITE : 0) |
           ((flag & PAG_EXECUTE) ? PROT_EXEC : 0);
}

static APIRET map_object(int fd, const ObjectHeader *h, ULONG flag, PPVOID ppb)
{
    void *at = (void *) (uintptr_t) h->address;
    void *p = mmap(at, h->size, page_protection(flag) | PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, HEADER_SIZE);
    if (p == at) {
        *ppb = p;
        return NO_ERROR;
    }
    /* Already mapped by this process: same address, as on OS/2. */
    if (p == MAP_FAILED && errno == EEXIST) {
        *ppb = at;
        return NO_ERROR;
    }
    if (p != MAP_FAILED)
        munmap(p, h->size);
    return ERROR_NOT_ENOUGH_MEMORY;
}

APIRET DosAllocSharedMem(PPVOID ppb, PSZ pszName, ULONG cb, ULONG flag)
{
    TRACE_NATIVE("DosAllocSharedMem(%p, '%s', %u, 0x%x)", ppb, pszName, (uint) cb, (uint) flag);
    const ULONG known = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_ANY | OBJ_GIVEABLE |
                        OBJ_GETTABLE;
    if (ppb == NULL || cb == 0 || (flag & ~known) != 0 || (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0)
        return ERROR_INVALID_PARAMETER;
    if (pszName == NULL) {  /* unnamed (giveable) memory stays in this process here */
        void *p = mmap(NULL, cb, page_protection(flag) | PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return ERROR_NOT_ENOUGH_MEMORY;
        *ppb = p;
        return NO_ERROR;
    }
    char path[512], temp[540];
    APIRET rc = object_path(pszName, path, sizeof path);
    if (rc != NO_ERROR)
        return rc;
    Registry *r = get_registry();
    if (r == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;

    lock_registry(r);
    const uint32 size = (cb + 4095u) & ~4095u;
    ObjectHeader h = { r->next_address, cb };
    if (access(path, F_OK) == 0) {
        rc = ERROR_ALREADY_EXISTS;
    } else if (size > ARENA_END - h.address) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        snprintf(temp, sizeof temp, "%s.%d", path, (int) getpid());
        const int fd = open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
        rc = ERROR_NOT_ENOUGH_MEMORY;
        if (fd >= 0) {
            if (ftruncate(fd, HEADER_SIZE + size) == 0 && pwrite(fd, &h, sizeof h, 0) == (ssize_t) sizeof h) {
                rc = link(temp, path) == 0 ? NO_ERROR : ERROR_ALREADY_EXISTS;
                if (rc == NO_ERROR) {
                    r->next_address += size;
                    rc = map_object(fd, &h, flag, ppb);
                }
            }
            close(fd);
            unlink(temp);
        }
    }
    pthread_mutex_unlock(&r->lock);
    return rc;
}

APIRET DosGetNamedSharedMem(PPVOID ppb, PSZ pszName, ULONG flag)
{
    TRACE_NATIVE("DosGetNamedSharedMem(%p, '%s', 0x%x)", ppb, pszName, (uint) flag);
    if (ppb == NULL || (flag & ~(PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_GUARD)) != 0)
        return ERROR_INVALID_PARAMETER;
    char path[512];
    const APIRET rc = object_path(pszName, path, sizeof path);
    if (rc != NO_ERROR)
        return rc;
    if (get_registry() == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        return ERROR_FILE_NOT_FOUND;
    ObjectHeader h;
    APIRET result = ERROR_INVALID_NAME;
    if (pread(fd, &h, sizeof h, 0) == (ssize_t) sizeof h)
        result = map_object(fd, &h, flag, ppb);
    close(fd);
    return result;
}

/* ------------------------------------------------------------------ */
/* Mutex semaphores shared by handle */

static SharedMutex *shared_mutex(HMTX hmtx)
{
    if (registry == NULL)
        return NULL;
    const uintptr_t first = (uintptr_t) &registry->mutexes[0];
    const uintptr_t at = (uintptr_t) hmtx;
    if (at < first || at >= (uintptr_t) &registry->mutexes[MAX_SHARED_MUTEXES] || (at - first) % sizeof (SharedMutex))
        return NULL;
    SharedMutex *m = (SharedMutex *) at;
    return m->in_use ? m : NULL;
}

int lxIsSharedMutex(HMTX hmtx)
{
    const uintptr_t at = (uintptr_t) hmtx;
    return at >= REGISTRY_ADDRESS && at < REGISTRY_ADDRESS + sizeof (Registry);
}

static uint32 thread_id(void)
{
    return (uint32) syscall(SYS_gettid);
}

APIRET lxCreateSharedMutex(PHMTX phmtx, BOOL32 state)
{
    Registry *r = get_registry();
    if (r == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    APIRET rc = ERROR_TOO_MANY_SEMAPHORES;
    lock_registry(r);
    for (int i = 0; i < MAX_SHARED_MUTEXES; i++) {
        SharedMutex *m = &r->mutexes[i];
        if (m->in_use)
            continue;
        init_robust(&m->mutex, 1);
        m->owner_pid = m->owner_tid = m->count = 0;
        m->in_use = 1;
        *phmtx = (HMTX) m;
        rc = NO_ERROR;
        break;
    }
    pthread_mutex_unlock(&r->lock);
    if (rc == NO_ERROR && state)
        lxRequestSharedMutex(*phmtx, SEM_INDEFINITE_WAIT);
    return rc;
}

APIRET DosOpenMutexSem(PSZ pszName, PHMTX phmtx)
{
    TRACE_NATIVE("DosOpenMutexSem('%s', %p)", pszName, phmtx);
    if (phmtx == NULL)
        return ERROR_INVALID_PARAMETER;
    if (pszName != NULL)
        return ERROR_SEM_NOT_FOUND;  /* named semaphores are not provided */
    if (get_registry() == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    return shared_mutex(*phmtx) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

/* A dead owner's mutex passes to the caller, made consistent again so that
   it stays usable, with ERROR_SEM_OWNER_DIED as on OS/2. */
APIRET lxRequestSharedMutex(HMTX hmtx, ULONG timeout)
{
    SharedMutex *m = shared_mutex(hmtx);
    if (m == NULL)
        return ERROR_INVALID_HANDLE;
    int rc;
    if (timeout == SEM_IMMEDIATE_RETURN) {
        rc = pthread_mutex_trylock(&m->mutex);
    } else if (timeout == SEM_INDEFINITE_WAIT) {
        rc = pthread_mutex_lock(&m->mutex);
    } else {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += timeout / 1000;
        until.tv_nsec += (long) (timeout % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_timedlock(&m->mutex, &until);
    }
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&m->mutex);
        m->count = 0;
    }
    if (rc == 0 || rc == EOWNERDEAD) {
        m->owner_pid = (uint32) getpid();
        m->owner_tid = thread_id();
        m->count++;
        return rc == 0 ? NO_ERROR : ERROR_SEM_OWNER_DIED;
    }
    if (rc == EBUSY || rc == ETIMEDOUT)
        return ERROR_TIMEOUT;
    return rc == EAGAIN ? ERROR_TOO_MANY_SEM_REQUESTS : ERROR_INVALID_HANDLE;
}

APIRET lxReleaseSharedMutex(HMTX hmtx)
{
    SharedMutex *m = shared_mutex(hmtx);
    if (m == NULL)
        return ERROR_INVALID_HANDLE;
    if (m->count == 0 || m->owner_pid != (uint32) getpid() || m->owner_tid != thread_id())
        return ERROR_NOT_OWNER;
    if (--m->count == 0)
        m->owner_pid = m->owner_tid = 0;
    return pthread_mutex_unlock(&m->mutex) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

APIRET lxCloseSharedMutex(HMTX hmtx)
{
    /* The slot stays for the other processes that use it. */
    return shared_mutex(hmtx) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, PTID ptid, PULONG pulCount)
{
    TRACE_NATIVE("DosQueryMutexSem(%u, %p, %p, %p)", (uint) hmtx, ppid, ptid, pulCount);
    if (ppid == NULL || ptid == NULL || pulCount == NULL)
        return ERROR_INVALID_PARAMETER;
    SharedMutex *m = shared_mutex(hmtx);
    if (m == NULL)
        return ERROR_INVALID_HANDLE;
    const uint32 pid = m->owner_pid, count = m->count;
    *ppid = (PID) (count ? pid : 0);
    *ptid = (TID) (count ? m->owner_tid : 0);
    *pulCount = count;
    if (count && kill((pid_t) pid, 0) != 0 && errno == ESRCH)
        return ERROR_SEM_OWNER_DIED;
    return NO_ERROR;
}

/* ------------------------------------------------------------------ */
/* Files held open: the refusal OS/2 gives and Linux does not */

/* Whether a descriptor of any process we can see refers to the file. */
static int held_by_any_process(const struct stat *file)
{
    DIR *procs = opendir("/proc");
    if (procs == NULL)
        return 0;
    int held = 0;
    struct dirent *p;
    while (!held && (p = readdir(procs)) != NULL) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        char dir[300];
        snprintf(dir, sizeof dir, "/proc/%s/fd", p->d_name);
        DIR *fds = opendir(dir);
        if (fds == NULL)
            continue;
        struct dirent *f;
        while (!held && (f = readdir(fds)) != NULL) {
            struct stat st;
            if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == file->st_dev && st.st_ino == file->st_ino)
                held = 1;
        }
        closedir(fds);
    }
    closedir(procs);
    return held;
}

static APIRET unix_error(int e)
{
    switch (e) {
        case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        default: return ERROR_ACCESS_DENIED;
    }
}

/* Whether a delete or move of the file may go ahead: 32 while a process
   holds it open, and for a delete 5 when it is read-only. */
APIRET lxCheckRemoval(const char *unixpath, int is_delete)
{
    struct stat st;
    if (lstat(unixpath, &st) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : unix_error(errno);
    if (!S_ISREG(st.st_mode))
        return (is_delete && S_ISDIR(st.st_mode)) ? ERROR_ACCESS_DENIED : NO_ERROR;
    if (held_by_any_process(&st))
        return ERROR_SHARING_VIOLATION;
    if (is_delete && (st.st_mode & S_IWUSR) == 0)
        return ERROR_ACCESS_DENIED;
    return NO_ERROR;
}

APIRET DosMove(PSZ pszOld, PSZ pszNew)
{
    TRACE_NATIVE("DosMove('%s', '%s')", pszOld, pszNew);
    if (pszOld == NULL || pszNew == NULL)
        return ERROR_INVALID_PARAMETER;
    APIRET err = NO_ERROR;
    char *from = GLoaderState.makeUnixPath(pszOld, (uint32 *) &err);
    if (from == NULL)
        return err;
    char *to = GLoaderState.makeUnixPath(pszNew, (uint32 *) &err);
    if (to == NULL) {
        free(from);
        return err;
    }
    err = lxCheckRemoval(from, 0);
    /* OS/2 never replaces an existing name. */
    if (err == NO_ERROR && syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) != 0)
        err = unix_error(errno);
    free(from);
    free(to);
    return err;
}

/* ------------------------------------------------------------------ */
/* Processes and clocks */

APIRET DosKillProcess(ULONG action, PID pid)
{
    TRACE_NATIVE("DosKillProcess(%u, %u)", (uint) action, (uint) pid);
    if (action > 1)
        return ERROR_INVALID_PARAMETER;
    return kill((pid_t) pid, SIGKILL) == 0 ? NO_ERROR : ERROR_INVALID_PROCID;
}

/* The 8254 timer of a PC: 1,193,180 Hz. */
#define TIMER_HZ 1193180ull

APIRET DosTmrQueryFreq(PULONG pulTmrFreq)
{
    if (pulTmrFreq == NULL)
        return ERROR_INVALID_PARAMETER;
    *pulTmrFreq = (ULONG) TIMER_HZ;
    return NO_ERROR;
}

APIRET DosTmrQueryTime(PQWORD pqwTmrTime)
{
    if (pqwTmrTime == NULL)
        return ERROR_INVALID_PARAMETER;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ticks = (uint64_t) ts.tv_sec * TIMER_HZ + (uint64_t) ts.tv_nsec * TIMER_HZ / 1000000000u;
    pqwTmrTime->ulLo = (ULONG) ticks;
    pqwTmrTime->ulHi = (ULONG) (ticks >> 32);
    return NO_ERROR;
}

/* QSV_MS_COUNT: milliseconds since boot, advancing in the steps of the
   platform's clock tick (32 Hz: 31 or 32 ms). */
uint32 lxMillisecondCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ticks = ((uint64_t) ts.tv_sec * 1000000000u + (uint64_t) ts.tv_nsec) / 31250000u;
    return (uint32) (ticks * 125u / 4u);
}

/* Used by the runtime when it reads another drive's current directory. */
APIRET DosSetDefaultDisk(ULONG disknum)
{
    TRACE_NATIVE("DosSetDefaultDisk(%u)", (uint) disknum);
    const ULONG drives = sizeof (GLoaderState.disks) / sizeof (GLoaderState.disks[0]);
    if (disknum < 1 || disknum > drives || GLoaderState.disks[disknum - 1] == NULL)
        return ERROR_INVALID_DRIVE;
    GLoaderState.current_disk = (int) disknum;
    return NO_ERROR;
}

/* rmdir: the runtime's, for the tests' own clean-up. */
APIRET DosDeleteDir(PSZ pszDir)
{
    TRACE_NATIVE("DosDeleteDir('%s')", pszDir);
    APIRET err = NO_ERROR;
    char *dir = pszDir ? GLoaderState.makeUnixPath(pszDir, (uint32 *) &err) : NULL;
    if (dir == NULL)
        return pszDir ? err : ERROR_INVALID_PARAMETER;
    err = rmdir(dir) == 0 ? NO_ERROR : errno == ENOTEMPTY ? ERROR_CURRENT_DIRECTORY : unix_error(errno);
    free(dir);
    return err;
}
