// df_os2_test: the module's OS/2 cases, run as OS/2 programs (under the
// loader here, see testbed/os2-loader/).  The GoogleTest suite needs a
// compiler this platform's does not have, so this is a small harness over
// a table of cases, each run in the working directory (a fresh one per
// run) and the table namespace DF_TABLE_NAMESPACE that the caller sets.
// Child processes are this program again, started with a role.  Beside
// the public header it reaches the seam for the system-call table, and
// the table's df_table_lock for the error of a damaged table.
//
//   df_os2_test            runs every case, prints "ok"/"FAILED" per case
//   df_os2_test NAME...    runs the cases named
#define INCL_DOS
#define INCL_DOSERRORS
#include <os2.h>

#include <direct.h>
#include <fcntl.h>
#include <process.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deferred/deferred.h"
#include "platform.h"
#include "table.h"

namespace {

const char *self = "";
int failures = 0;

#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::printf("  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)
#define CHECK_EQ(a, b)                                                                    \
    do {                                                                                  \
        const long va = static_cast<long>(a);                                             \
        const long vb = static_cast<long>(b);                                             \
        if (va != vb) {                                                                   \
            std::printf("  %s:%d: %s is %ld, not %ld\n", __FILE__, __LINE__, #a, va, vb); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

bool exists(const char *path) {
    FILESTATUS3 info;
    return DosQueryPathInfo(const_cast<PSZ>(path), FIL_STANDARD, &info, sizeof info) == NO_ERROR;
}

void make_file(const char *path) {
    std::FILE *f = std::fopen(path, "w");
    if (f != NULL) {
        std::fputs("data\n", f);
        std::fclose(f);
    }
}

// The absolute form the table records for a name in the working directory.
void absolute(const char *name, char *out, std::size_t size) {
    char cwd[CCHMAXPATH];
    if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
    std::snprintf(out, size, "%s%s%s", cwd, cwd[std::strlen(cwd) - 1] == '\\' ? "" : "\\", name);
}

// A copy of the table, in one buffer that each call overwrites (the table
// is too large for this platform's default stack).
const PendingTable &snapshot() {
    static PendingTable table;
    std::memset(&table, 0, sizeof table);
    if (df_snapshot(&table) != 0) table.count = -1;
    return table;
}

// The table itself, as another program sees it.
PendingTable *shared_table() {
    char name[CCHMAXPATH];
    PVOID at = NULL;
    if (df_attach() != 0 || df_table_name(name, sizeof name) != 0) return NULL;
    if (DosGetNamedSharedMem(&at, reinterpret_cast<PSZ>(name), PAG_READ | PAG_WRITE) != NO_ERROR) return NULL;
    return static_cast<PendingTable *>(at);
}

// Removes every entry: their files are gone, so a flush drops them.
void empty_table() {
    PendingTable *table = shared_table();
    if (table == NULL) return;
    HMTX lock = static_cast<HMTX>(table->lock);
    if (DosRequestMutexSem(lock, 5000) > ERROR_SEM_OWNER_DIED) return;
    table->count = 0;
    DosReleaseMutexSem(lock);
}

// Starts this program with a role; its process id, or -1.
int start(const char *role, const char *arg) {
    return spawnl(P_NOWAIT, self, self, role, arg, static_cast<const char *>(NULL));
}

int run(const char *role, const char *arg) {
    return spawnl(P_WAIT, self, self, role, arg, static_cast<const char *>(NULL));
}

int finish(int pid) {
    int status = -1;
    if (cwait(&status, pid, WAIT_CHILD) == -1) return -1;
    return (status >> 8) & 0xff;
}

// Waits for a child's sign that it is ready (a file it creates).
bool wait_for(const char *path) {
    for (int i = 0; i < 5000; ++i) {
        if (exists(path)) return true;
        DosSleep(2);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Roles of child processes.

// Attaches, then closes a file through the module: what another program
// using the module does, which carries out what has become possible.
int role_close_one() {
    if (df_attach() != 0) return 2;
    std::FILE *f = std::fopen("close_one.tmp", "w");
    if (f == NULL) return 3;
    df_fclose(f);
    std::remove("close_one.tmp");
    return 0;
}

// Takes the table's lock as any process of the module would, says so, and
// waits to be killed holding it.
int role_hold_lock(const char *ready) {
    PendingTable *table = shared_table();
    if (table == NULL) return 2;
    HMTX lock = static_cast<HMTX>(table->lock);
    (void)DosOpenMutexSem(NULL, &lock);
    if (DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT) > ERROR_SEM_OWNER_DIED) return 3;
    make_file(ready);
    for (;;) DosSleep(1000);
}

// Holds kPerProcess files open, defers their removal, says so, and closes
// them (not through the module) once told to go on.
const int kPerProcess = 10;
int role_defer(const char *prefix) {
    std::FILE *files[kPerProcess];
    char name[64];
    int failed = 0;
    for (int i = 0; i < kPerProcess; ++i) {
        std::snprintf(name, sizeof name, "%s.%d", prefix, i);
        files[i] = std::fopen(name, "w");
        if (files[i] == NULL || df_unlink(name) != 0 || errno != 0) ++failed;
    }
    std::snprintf(name, sizeof name, "%s.ready", prefix);
    make_file(name);
    if (!wait_for("go.flag")) ++failed;
    for (int i = 0; i < kPerProcess; ++i) {
        if (files[i] != NULL) std::fclose(files[i]);
    }
    return failed;
}

// A second copy of a program that logs: appends a line to "log" through
// the module (making it), says so, appends another once told to go on,
// and closes it through the module.
int role_log_copy(const char *ready) {
    std::FILE *log = df_fopen("log", "a");
    if (log == NULL) return 2;
    std::fputs("second copy 1\n", log);
    std::fflush(log);
    make_file(ready);
    if (!wait_for("log.go")) return 3;
    std::fputs("second copy 2\n", log);
    return df_fclose(log) == 0 ? 0 : 4;
}

// Makes the table and overwrites its `lock` field, as a faulty program of
// the platform could, then keeps it in use until told to go.
int role_damage_lock(const char *ready) {
    PendingTable *table = shared_table();
    if (table == NULL) return 2;
    table->lock = 0x51515151;
    make_file(ready);
    return wait_for("damaged.go") ? 0 : 3;
}

// Attaches to a table whose lock is damaged: 0 when the table is said to
// be unusable (ENOLCK, as df_pending reads it) and nothing is recorded in
// it; else 1 for an attach that succeeded, 2 for a record, 10 + the error.
int role_attach_damaged() {
    if (df_attach() == 0) return 1;
    DfAttachment *shared = NULL;
    const int rc = df_table_lock(false, &shared);
    if (rc == 0) df_table_unlock(shared);
    if (rc != ENOLCK) return 10 + rc;
    return df_add("C:\\after\\damage", NULL) == -1 ? 0 : 2;
}

// Prints the name of the table in use into a file.
int role_name(const char *out) {
    char name[CCHMAXPATH];
    std::FILE *f = std::fopen(out, "w");
    if (f == NULL) return 2;
    const int rc = df_table_name(name, sizeof name);
    std::fprintf(f, "%d %s", rc, rc == 0 ? name : "");
    std::fclose(f);
    return 0;
}

// ---------------------------------------------------------------------------
// Cases.

// The fixed layout other programs rely on, found under its name with the
// lock in its first field, and the companion beside it.
void table_layout() {
    // Sizes and offsets are asserted at compile time, here as everywhere;
    // what follows reads the bytes another program reads.
    char name[CCHMAXPATH];
    char expected[CCHMAXPATH];
    CHECK_EQ(df_table_name(name, sizeof name), 0);
    std::snprintf(expected, sizeof expected, "\\SHAREMEM\\VELK1.%s", std::getenv("DF_TABLE_NAMESPACE"));
    CHECK(std::strcmp(name, expected) == 0);

    PendingTable *table = shared_table();
    CHECK(table != NULL);
    if (table == NULL) return;
    HMTX lock = static_cast<HMTX>(table->lock);
    CHECK(lock != 0);
    CHECK_EQ(DosOpenMutexSem(NULL, &lock), NO_ERROR);
    PID pid = 0;
    TID tid = 0;
    ULONG held = 99;
    CHECK_EQ(DosQueryMutexSem(lock, &pid, &tid, &held), NO_ERROR);
    CHECK_EQ(held, 0);

    char companion[CCHMAXPATH + 16];
    PVOID at = NULL;
    std::snprintf(companion, sizeof companion, "%s!COMPANION", name);
    CHECK_EQ(DosGetNamedSharedMem(&at, reinterpret_cast<PSZ>(companion), PAG_READ), NO_ERROR);

    // Entries at their offsets, oldest first; a removal's target empty.
    CHECK_EQ(df_add("C:\\layout\\a", NULL), 0);
    CHECK_EQ(df_add("C:\\layout\\b", "C:\\layout\\c"), 0);
    const char *bytes = reinterpret_cast<const char *>(table);
    CHECK_EQ(*reinterpret_cast<const int32_t *>(bytes + 4), 2);
    CHECK(std::strcmp(bytes + 8, "C:\\layout\\a") == 0);
    CHECK_EQ(bytes[8 + 260], '\0');
    CHECK(std::strcmp(bytes + 8 + 520, "C:\\layout\\b") == 0);
    CHECK(std::strcmp(bytes + 8 + 520 + 260, "C:\\layout\\c") == 0);
    empty_table();

    // Without a namespace, the name other programs use.
    CHECK_EQ(run("name", "name.out"), 0);
    std::FILE *f = std::fopen("name.out", "r");
    char line[CCHMAXPATH] = "";
    if (f != NULL) {
        if (std::fgets(line, sizeof line, f) == NULL) line[0] = '\0';
        std::fclose(f);
    }
    CHECK(std::strcmp(line, "0 \\SHAREMEM\\VELK1") == 0);
}

// Removal and rename of an open file: recorded, reported as done, and
// carried out by another process's close once the file is let go.
void carried_out_by_another_close() {
    char path[CCHMAXPATH];
    char target[CCHMAXPATH];
    absolute("held.txt", path, sizeof path);
    absolute("renamed.txt", target, sizeof target);

    std::FILE *held = std::fopen("held.txt", "w");
    errno = 99;
    CHECK_EQ(df_unlink("held.txt"), 0);
    CHECK_EQ(errno, 0);
    CHECK(exists("held.txt"));
    const PendingTable *t = &snapshot();
    CHECK_EQ(t->count, 1);
    CHECK(std::strcmp(t->entries[0].source, path) == 0);
    std::fclose(held);  // not through the module: nothing walks here
    CHECK_EQ(run("close-one", ""), 0);
    CHECK(!exists("held.txt"));
    CHECK_EQ(snapshot().count, 0);

    held = std::fopen("held.txt", "w");
    errno = 99;
    CHECK_EQ(df_rename("held.txt", "renamed.txt"), 0);
    CHECK_EQ(errno, 0);
    t = &snapshot();
    CHECK_EQ(t->count, 1);
    CHECK(std::strcmp(t->entries[0].target, target) == 0);
    std::fclose(held);
    CHECK_EQ(run("close-one", ""), 0);
    CHECK(!exists("held.txt"));
    CHECK(exists("renamed.txt"));
    CHECK_EQ(snapshot().count, 0);
    std::remove("renamed.txt");
}

// Entries run oldest first: a removal before a rename of the same file
// leaves nothing (the rename finds no file); of three, the one that can
// be done goes and the others keep their order.
void entries_in_order() {
    // A rename of a name whose removal is pending finds no file, as after
    // the removal itself.
    std::FILE *a = std::fopen("a.txt", "w");
    CHECK_EQ(df_unlink("a.txt"), 0);
    errno = 0;
    CHECK_EQ(df_rename("a.txt", "b.txt"), -1);
    CHECK_EQ(errno, ENOENT);
    CHECK_EQ(snapshot().count, 1);
    df_fclose(a);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("a.txt"));
    CHECK(!exists("b.txt"));
    CHECK_EQ(snapshot().count, 0);

    std::FILE *one = std::fopen("one.txt", "w");
    std::FILE *two = std::fopen("two.txt", "w");
    std::FILE *three = std::fopen("three.txt", "w");
    CHECK_EQ(df_unlink("one.txt"), 0);
    CHECK_EQ(df_unlink("two.txt"), 0);
    CHECK_EQ(df_unlink("three.txt"), 0);
    std::fclose(two);
    CHECK_EQ(df_flush(), 0);
    const PendingTable *t = &snapshot();
    CHECK_EQ(t->count, 2);
    char path[CCHMAXPATH];
    absolute("one.txt", path, sizeof path);
    CHECK(std::strcmp(t->entries[0].source, path) == 0);
    absolute("three.txt", path, sizeof path);
    CHECK(std::strcmp(t->entries[1].source, path) == 0);
    CHECK(!exists("two.txt"));
    std::fclose(one);
    df_fclose(three);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("one.txt"));
    CHECK(!exists("three.txt"));
    CHECK_EQ(snapshot().count, 0);
}

// Processes deferring at the same time share one table under one lock:
// every deferral is recorded, and one flush carries them all out.
void deferrals_of_processes_at_once() {
    CHECK_EQ(df_attach(), 0);
    const char *prefixes[] = {"p0", "p1", "p2"};
    int pids[3];
    for (int i = 0; i < 3; ++i) pids[i] = start("defer", prefixes[i]);
    char ready[16];
    for (int i = 0; i < 3; ++i) {
        std::snprintf(ready, sizeof ready, "%s.ready", prefixes[i]);
        CHECK(wait_for(ready));
    }
    CHECK_EQ(snapshot().count, 3 * kPerProcess);
    make_file("go.flag");
    for (int i = 0; i < 3; ++i) CHECK_EQ(finish(pids[i]), 0);
    CHECK_EQ(df_flush(), 0);
    CHECK_EQ(snapshot().count, 0);
    char name[16];
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < kPerProcess; ++k) {
            std::snprintf(name, sizeof name, "%s.%d", prefixes[i], k);
            CHECK(!exists(name));
        }
    }
}

// A process killed while it holds the lock: a deferral meanwhile gives up
// (the refusal stands), and after the kill the next process takes the
// lock over, and it stays usable.
void lock_of_a_killed_owner() {
    CHECK_EQ(df_attach(), 0);
    const int pid = start("hold-lock", "locked.flag");
    CHECK(pid > 0);
    CHECK(wait_for("locked.flag"));

    std::FILE *held = std::fopen("victim.txt", "w");
    errno = 0;
    CHECK_EQ(df_unlink("victim.txt"), -1);
    CHECK_EQ(errno, EACCES);

    CHECK_EQ(DosKillProcess(DKP_PROCESS, static_cast<PID>(pid)), NO_ERROR);
    finish(pid);
    CHECK_EQ(df_unlink("victim.txt"), 0);
    CHECK_EQ(snapshot().count, 1);
    CHECK_EQ(df_add("C:\\killed\\again", NULL), 0);
    std::fclose(held);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("victim.txt"));
    CHECK_EQ(snapshot().count, 0);

    PendingTable *table = shared_table();
    PID owner = 0;
    TID tid = 0;
    ULONG count = 9;
    CHECK(table != NULL);
    if (table != NULL) CHECK_EQ(DosQueryMutexSem(static_cast<HMTX>(table->lock), &owner, &tid, &count), NO_ERROR);
    CHECK_EQ(count, 0);
}

// Only a sharing violation is "open": a read-only file, a missing one, a
// rename onto an existing name or into a missing directory fail at once
// with the runtime's errno, and nothing is recorded.
void what_counts_as_open() {
    CHECK_EQ(df_attach(), 0);
    const int before = snapshot().count;
    const int read_only = open("readonly.txt", O_WRONLY | O_CREAT, S_IREAD);
    CHECK(read_only >= 0);
    if (read_only >= 0) close(read_only);
    errno = 0;
    CHECK_EQ(df_unlink("readonly.txt"), -1);
    CHECK_EQ(errno, EACCES);
    CHECK(exists("readonly.txt"));
    errno = 0;
    CHECK_EQ(df_unlink("missing.txt"), -1);
    CHECK_EQ(errno, ENOENT);

    make_file("taken.txt");
    std::FILE *held = std::fopen("held.txt", "w");
    errno = 0;
    CHECK_EQ(df_rename("held.txt", "taken.txt"), -1);
    CHECK_EQ(errno, EACCES);
    errno = 0;
    CHECK_EQ(df_rename("held.txt", "nodir\\x.txt"), -1);
    CHECK_EQ(errno, ENOENT);
    CHECK_EQ(snapshot().count, before);
    df_fclose(held);
    std::remove("held.txt");
    std::remove("taken.txt");
}

// Names in the platform's syntax: a drive letter in either case, either
// separator, "." and ".." resolved; the recorded form has the drive in
// upper case and backslashes.
void paths_in_platform_syntax() {
    CHECK_EQ(mkdir("sub"), 0);
    char cwd[CCHMAXPATH];
    CHECK(getcwd(cwd, sizeof cwd) != NULL);
    char spelled[CCHMAXPATH + 32];
    std::snprintf(spelled, sizeof spelled, "%c:%s/sub/./../sub/f.txt", cwd[0] - 'A' + 'a', cwd + 2);
    for (char *c = spelled; *c != '\0'; ++c) {
        if (*c == '\\') *c = '/';
    }
    std::FILE *held = std::fopen("sub\\f.txt", "w");
    CHECK_EQ(df_unlink(spelled), 0);
    char expected[CCHMAXPATH];
    absolute("sub\\f.txt", expected, sizeof expected);
    const PendingTable *t = &snapshot();
    CHECK_EQ(t->count, 1);
    CHECK(std::strcmp(t->entries[0].source, expected) == 0);
    df_fclose(held);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("sub\\f.txt"));
    CHECK_EQ(snapshot().count, 0);
    rmdir("sub");
}

// Entries that another program wrote into the table without the module's
// companion identity are carried out by their names, as that program's
// own walk does: done, or dropped when the file is gone, or kept.
void entries_of_another_program() {
    CHECK_EQ(df_attach(), 0);
    make_file("foreign.txt");
    std::FILE *held = std::fopen("kept.txt", "w");
    PendingTable *table = shared_table();
    CHECK(table != NULL);
    if (table == NULL) return;
    HMTX lock = static_cast<HMTX>(table->lock);
    CHECK(DosRequestMutexSem(lock, 5000) <= ERROR_SEM_OWNER_DIED);
    const char *names[] = {"foreign.txt", "gone.txt", "kept.txt"};
    for (int i = 0; i < 3; ++i) {
        absolute(names[i], table->entries[table->count].source, DF_PATH_SIZE);
        table->entries[table->count].target[0] = '\0';
        ++table->count;
    }
    DosReleaseMutexSem(lock);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("foreign.txt"));
    const PendingTable *t = &snapshot();
    CHECK_EQ(t->count, 1);
    char path[CCHMAXPATH];
    absolute("kept.txt", path, sizeof path);
    CHECK(std::strcmp(t->entries[0].source, path) == 0);
    df_fclose(held);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("kept.txt"));
    CHECK_EQ(snapshot().count, 0);
}

unsigned long created(const char *path) {
    FILESTATUS3 info;
    std::memset(&info, 0, sizeof info);
    (void)DosQueryPathInfo(const_cast<PSZ>(path), FIL_STANDARD, &info, sizeof info);
    USHORT date = 0;
    USHORT time = 0;
    std::memcpy(&date, &info.fdateCreation, sizeof date);
    std::memcpy(&time, &info.ftimeCreation, sizeof time);
    return (static_cast<unsigned long>(date) << 16) | time;
}

// A file replaced under its recorded name, or in a directory replaced
// under its name, is another file: its entry is dropped and the new file
// stays.  The platform tells them apart by creation time, to two seconds,
// and only where the file system keeps one; where it keeps none the
// entries are carried out on the new files (the identity's documented
// limit), and the case checks that instead.
void replaced_files_are_left_alone() {
    CHECK_EQ(df_attach(), 0);
    CHECK_EQ(mkdir("dir"), 0);
    make_file("probe.1");
    std::FILE *file = std::fopen("replaced.txt", "w");
    std::FILE *in_dir = std::fopen("dir\\inside.txt", "w");
    CHECK_EQ(df_unlink("replaced.txt"), 0);
    CHECK_EQ(df_unlink("dir\\inside.txt"), 0);
    CHECK_EQ(snapshot().count, 2);
    std::fclose(file);
    std::fclose(in_dir);
    CHECK_EQ(std::remove("replaced.txt"), 0);
    CHECK_EQ(std::rename("dir", "old-dir"), 0);
    DosSleep(2100);
    make_file("probe.2");
    make_file("replaced.txt");
    CHECK_EQ(mkdir("dir"), 0);
    make_file("dir\\inside.txt");
    const bool kept = created("probe.1") != created("probe.2");
    CHECK_EQ(df_flush(), 0);
    CHECK_EQ(snapshot().count, 0);
    CHECK_EQ(exists("replaced.txt"), kept);
    CHECK_EQ(exists("dir\\inside.txt"), kept);
    CHECK(exists("old-dir\\inside.txt"));
    std::printf("  creation times %s\n",
                kept ? "kept: replacements told apart" : "not kept: replacements not told apart");
}

// What the module's calls give after a deferred rename of a.txt to b.txt
// while a.txt is held: what they would give once it is carried out, and
// the end state once the holder lets go.  Each step is a call on the
// names, or a reopen of a.txt's own stream; "B.TXT" is b.txt in another
// case (the platform's names are case-insensitive).
enum Step { RENAME_B_C, UNLINK_B, RENAME_A_C, FOPEN_A_W, FOPEN_B_R, FREOPEN_A_W, FREOPEN_B_R, MAKE_B, RENAME_CASE_C };
struct AfterCase {
    const char *name;
    Step step;
    int rc;     // 0, -1 (or for an open: 0 opened, -1 failed)
    int error;  // errno after a failure
    // What is left once a.txt is let go: "a.txt", "b.txt", "c.txt", each
    // present (1) or not (0), and which content b.txt or c.txt holds.
    int a, b, c;
    const char *content;  // of the file at b.txt or c.txt; NULL: none
};

const AfterCase kAfterCases[] = {
    {"a rename of the new name takes the entry on", RENAME_B_C, 0, 0, 0, 0, 1, "old\n"},
    {"a removal of the new name removes the file", UNLINK_B, 0, 0, 0, 0, 0, NULL},
    {"a rename of the old name finds no file", RENAME_A_C, -1, ENOENT, 0, 1, 0, "old\n"},
    {"a truncating open of the old name is refused", FOPEN_A_W, -1, EBUSY, 0, 1, 0, "old\n"},
    {"an open of the new name reads the renamed file", FOPEN_B_R, 0, 0, 0, 1, 0, "old\n"},
    {"a truncating reopen of the old name is refused", FREOPEN_A_W, -1, EBUSY, 0, 1, 0, "old\n"},
    {"a reopen of the new name reads the renamed file", FREOPEN_B_R, 0, 0, 0, 1, 0, "old\n"},
    {"a file made at the new name afterwards stays", MAKE_B, 0, 0, 0, 1, 0, "new\n"},
    {"the new name in another case is the same name", RENAME_CASE_C, 0, 0, 0, 0, 1, "old\n"},
};

bool holds(const char *path, const char *content) {
    char buffer[128];
    std::FILE *f = std::fopen(path, "r");
    if (f == NULL) return false;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    return std::strcmp(buffer, content) == 0;
}

bool reads_old(std::FILE *f) {
    char line[16] = "";
    return std::fgets(line, sizeof line, f) != NULL && std::strcmp(line, "old\n") == 0;
}

// One step; `held` is a.txt's stream, which a reopen replaces (a reopen
// that fails leaves it open, as the module's does when it refuses).
int run_step(Step step, std::FILE *&held) {
    std::FILE *f = NULL;
    switch (step) {
    case RENAME_B_C:
        return df_rename("b.txt", "c.txt");
    case UNLINK_B:
        return df_unlink("b.txt");
    case RENAME_A_C:
        return df_rename("a.txt", "c.txt");
    case FOPEN_A_W:
        f = df_fopen("a.txt", "w");
        break;
    case FOPEN_B_R:
        f = df_fopen("b.txt", "r");
        if (f != NULL) CHECK(reads_old(f));
        break;
    case FREOPEN_A_W:
    case FREOPEN_B_R:
        f = df_freopen(step == FREOPEN_A_W ? "a.txt" : "b.txt", step == FREOPEN_A_W ? "w" : "r", held);
        if (f == NULL) return -1;
        held = f;
        CHECK(step != FREOPEN_B_R || reads_old(f));
        return 0;
    case MAKE_B:
        f = std::fopen("b.txt", "w");
        if (f != NULL) std::fputs("new\n", f);
        break;
    case RENAME_CASE_C:
        return df_rename("B.TXT", "c.txt");
    }
    if (f == NULL) return -1;
    df_fclose(f);
    return 0;
}

void after_a_deferral() {
    CHECK_EQ(df_attach(), 0);
    for (std::size_t i = 0; i < sizeof kAfterCases / sizeof kAfterCases[0]; ++i) {
        const AfterCase &c = kAfterCases[i];
        const int before = failures;
        std::FILE *a = std::fopen("a.txt", "w");
        std::fputs("old\n", a);
        std::fflush(a);
        CHECK_EQ(df_rename("a.txt", "b.txt"), 0);
        CHECK_EQ(snapshot().count, 1);
        errno = 0;
        CHECK_EQ(run_step(c.step, a), c.rc);
        if (c.rc != 0) CHECK_EQ(errno, c.error);
        df_fclose(a);
        CHECK_EQ(df_flush(), 0);
        CHECK_EQ(snapshot().count, 0);
        CHECK_EQ(exists("a.txt"), c.a != 0);
        CHECK_EQ(exists("b.txt"), c.b != 0);
        CHECK_EQ(exists("c.txt"), c.c != 0);
        if (c.content != NULL) CHECK(holds(c.b != 0 ? "b.txt" : "c.txt", c.content));
        if (failures != before) std::printf("  in: %s\n", c.name);
        std::remove("a.txt");
        std::remove("b.txt");
        std::remove("c.txt");
        empty_table();
    }

    // A rename onto a name whose file's removal is pending: POSIX gives 0,
    // OS/2 the refusal DosMove gives for an existing name (EACCES), and
    // nothing changes.
    make_file("c.txt");
    std::FILE *b = std::fopen("b.txt", "w");
    CHECK_EQ(df_unlink("b.txt"), 0);
    errno = 0;
    CHECK_EQ(df_rename("c.txt", "b.txt"), -1);
    CHECK_EQ(errno, EACCES);
    CHECK_EQ(snapshot().count, 1);
    df_fclose(b);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("b.txt"));
    CHECK(exists("c.txt"));
    std::remove("c.txt");
}

// The close of the recorded file's own stream carries its entry out, after
// any number of other closes, where the platform tells the file's handles
// (by creation time: where the file system keeps none, a later walk does).
void close_of_the_recorded_file() {
    CHECK_EQ(df_attach(), 0);
    make_file("probe.1");
    DosSleep(2100);
    make_file("probe.2");
    const bool told = created("probe.1") != created("probe.2");
    std::FILE *log = std::fopen("log", "w");
    CHECK_EQ(df_rename("log", "log.1"), 0);
    for (int i = 0; i < 5; ++i) {
        std::FILE *other = std::fopen("other.txt", "w");
        CHECK(other != NULL);
        if (other != NULL) CHECK_EQ(df_fclose(other), 0);
    }
    CHECK_EQ(snapshot().count, 1);
    CHECK_EQ(df_fclose(log), 0);
    if (told) {
        CHECK(!exists("log"));
        CHECK(exists("log.1"));
        CHECK_EQ(snapshot().count, 0);
    }
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("log"));
    CHECK(exists("log.1"));
    std::printf("  handles %s\n", told ? "told by creation time" : "not told: the walk carried it out");
}

// Log rotation while a second copy of the program, another process, holds
// the log: the rename is deferred, and a fresh log cannot be made while
// the old one holds the name (EBUSY), whichever copy still holds it; the
// last close, in either process, carries the rename out, and then a fresh
// log can be made.  Every line ends in log.1 or in the fresh log.  The
// second copy is started before this one opens the log: a child process
// inherits the handles open at its start, and would hold the log through
// them until it ends (see docs/os2.md).
struct RotationCase {
    const char *name;
    bool second_copy_closes_last;
};

const RotationCase kRotationCases[] = {
    {"this copy closes last", false},
    {"the second copy closes last", true},
};

// Tells the second copy to write its last line and close the log, and
// waits for it to end.
void let_the_second_copy_close(int copy) {
    make_file("log.go");
    CHECK_EQ(finish(copy), 0);
}

void still_holds_the_name() {
    CHECK(exists("log"));
    CHECK_EQ(snapshot().count, 1);
    errno = 0;
    CHECK(df_fopen("log", "w") == NULL);
    CHECK_EQ(errno, EBUSY);
}

void log_rotation_with_a_second_copy() {
    CHECK_EQ(df_attach(), 0);
    for (std::size_t i = 0; i < sizeof kRotationCases / sizeof kRotationCases[0]; ++i) {
        const RotationCase &c = kRotationCases[i];
        const int before = failures;
        // The rename never replaces: no log.1 of an earlier run may be there.
        std::remove("log");
        std::remove("log.1");
        std::remove("log.go");
        std::remove("log.ready");
        const int copy = start("log-copy", "log.ready");
        CHECK(wait_for("log.ready"));
        std::FILE *log = df_fopen("log", "a");
        CHECK(log != NULL);
        if (log == NULL) return;
        std::fputs("first copy 1\n", log);
        std::fflush(log);

        errno = 99;
        CHECK_EQ(df_rename("log", "log.1"), 0);
        CHECK_EQ(errno, 0);
        still_holds_the_name();
        std::fputs("first copy 2\n", log);
        std::fflush(log);
        if (c.second_copy_closes_last) {
            CHECK_EQ(df_fclose(log), 0);
            still_holds_the_name();
            let_the_second_copy_close(copy);
        } else {
            let_the_second_copy_close(copy);
            still_holds_the_name();
            CHECK_EQ(df_fclose(log), 0);
        }
        CHECK(!exists("log"));
        CHECK_EQ(snapshot().count, 0);

        std::FILE *fresh = df_fopen("log", "w");
        CHECK(fresh != NULL);
        if (fresh != NULL) {
            std::fputs("fresh\n", fresh);
            CHECK_EQ(df_fclose(fresh), 0);
        }
        CHECK(holds("log.1", "second copy 1\nfirst copy 1\nfirst copy 2\nsecond copy 2\n"));
        CHECK(holds("log", "fresh\n"));
        if (failures != before) std::printf("  in: %s\n", c.name);
        empty_table();
    }
    std::remove("log");
    std::remove("log.1");
}

// A table that exists but whose lock field was overwritten is reported as
// unusable (ENOLCK), never taken for a missing one, and nothing is
// recorded in it: in a table namespace of its own, so that the other cases
// keep theirs.
void damaged_lock() {
    char space[64];
    std::snprintf(space, sizeof space, "%s-damaged", std::getenv("DF_TABLE_NAMESPACE"));
    char saved[64];
    std::snprintf(saved, sizeof saved, "%s", std::getenv("DF_TABLE_NAMESPACE"));
    CHECK_EQ(setenv("DF_TABLE_NAMESPACE", space, 1), 0);
    const int holder = start("damage-lock", "damaged.ready");
    CHECK(wait_for("damaged.ready"));
    CHECK_EQ(run("attach-damaged", ""), 0);
    make_file("damaged.go");
    CHECK_EQ(finish(holder), 0);
    CHECK_EQ(setenv("DF_TABLE_NAMESPACE", saved, 1), 0);
}

// Bad input: null and malformed arguments fail with EINVAL or -1 and
// record nothing; a damaged table is read within its bounds.
void bad_input() {
    CHECK_EQ(df_attach(), 0);
    errno = 0;
    CHECK_EQ(df_unlink(NULL), -1);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(df_rename(NULL, "x"), -1);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(df_fclose(NULL), EOF);
    CHECK_EQ(errno, EINVAL);
    errno = 0;
    CHECK_EQ(df_snapshot(NULL), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(df_table_name(NULL, 10), -1);
    CHECK_EQ(df_add("relative\\name", NULL), -1);
    CHECK_EQ(df_add("C:\\x", "relative"), -1);
    CHECK_EQ(df_add("", NULL), -1);
    static char longest[DF_PATH_SIZE + 8];
    std::memset(longest, 'a', sizeof longest - 1);
    longest[0] = 'C';
    longest[1] = ':';
    longest[2] = '\\';
    longest[sizeof longest - 1] = '\0';
    CHECK_EQ(df_add(longest, NULL), -1);
    CHECK_EQ(snapshot().count, 0);

    // A count out of range and a slot without a terminator, as a faulty
    // program could leave them.
    PendingTable *table = shared_table();
    CHECK(table != NULL);
    if (table == NULL) return;
    HMTX lock = static_cast<HMTX>(table->lock);
    CHECK(DosRequestMutexSem(lock, 5000) <= ERROR_SEM_OWNER_DIED);
    std::memset(table->entries[0].source, 'x', DF_PATH_SIZE);
    table->count = 1000;
    DosReleaseMutexSem(lock);
    CHECK_EQ(df_flush(), 0);
    CHECK_EQ(snapshot().count, 0);
    CHECK_EQ(df_add("C:\\after\\damage", NULL), 0);
    CHECK_EQ(snapshot().count, 1);
    empty_table();
}

// The runtime's unlink as the platform answers for a file held open.
int refuse_as_held(const char *) {
    _doserrno = ERROR_SHARING_VIOLATION;
    errno = EACCES;
    return -1;
}

// Every call of the layer's table can be replaced and put back, and the
// layer makes the call in place: a removal the replaced unlink refuses
// with a sharing violation is deferred, then done by a flush once the
// table's own unlink is back.
void system_call_table() {
    const DfSyscallFunction marker = reinterpret_cast<DfSyscallFunction>(&refuse_as_held);
    int calls = 0;
    for (const char *name = df_os_next_syscall(NULL); name != NULL; name = df_os_next_syscall(name)) {
        ++calls;
        const DfSyscallFunction original = df_os_get_syscall(name);
        CHECK(original != NULL);
        CHECK_EQ(df_os_set_syscall(name, marker), 0);
        CHECK(df_os_get_syscall(name) == marker);
        CHECK_EQ(df_os_set_syscall(name, NULL), 0);
        CHECK(df_os_get_syscall(name) == original);
    }
    CHECK(calls >= 4);
    CHECK_EQ(df_os_set_syscall("no-such-call", marker), ENOENT);
    CHECK(df_os_get_syscall("no-such-call") == NULL);

    CHECK_EQ(df_attach(), 0);
    make_file("free.txt");
    CHECK_EQ(df_os_set_syscall("unlink", marker), 0);
    errno = 99;
    CHECK_EQ(df_unlink("free.txt"), 0);
    CHECK_EQ(errno, 0);
    CHECK_EQ(df_os_set_syscall("unlink", NULL), 0);
    CHECK(exists("free.txt"));
    CHECK_EQ(snapshot().count, 1);
    CHECK_EQ(df_flush(), 0);
    CHECK(!exists("free.txt"));
    CHECK_EQ(snapshot().count, 0);
}

struct Case {
    const char *name;
    void (*run)();
};

const Case kCases[] = {
    {"table_layout", table_layout},
    {"carried_out_by_another_close", carried_out_by_another_close},
    {"entries_in_order", entries_in_order},
    {"deferrals_of_processes_at_once", deferrals_of_processes_at_once},
    {"lock_of_a_killed_owner", lock_of_a_killed_owner},
    {"what_counts_as_open", what_counts_as_open},
    {"paths_in_platform_syntax", paths_in_platform_syntax},
    {"entries_of_another_program", entries_of_another_program},
    {"replaced_files_are_left_alone", replaced_files_are_left_alone},
    {"after_a_deferral", after_a_deferral},
    {"close_of_the_recorded_file", close_of_the_recorded_file},
    {"log_rotation_with_a_second_copy", log_rotation_with_a_second_copy},
    {"damaged_lock", damaged_lock},
    {"system_call_table", system_call_table},
    {"bad_input", bad_input},
};

}  // namespace

int main(int argc, char **argv) {
    self = argv[0];
    if (argc >= 2 && std::strcmp(argv[1], "close-one") == 0) return role_close_one();
    if (argc >= 3 && std::strcmp(argv[1], "hold-lock") == 0) return role_hold_lock(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "defer") == 0) return role_defer(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "log-copy") == 0) return role_log_copy(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "damage-lock") == 0) return role_damage_lock(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "attach-damaged") == 0) return role_attach_damaged();
    if (argc >= 3 && std::strcmp(argv[1], "name") == 0) {
        unsetenv("DF_TABLE_NAMESPACE");
        return role_name(argv[2]);
    }
    if (std::getenv("DF_TABLE_NAMESPACE") == NULL) {
        std::printf("df_os2_test: set DF_TABLE_NAMESPACE: the cases must not use the real table\n");
        return 2;
    }
    int failed = 0;
    int ran = 0;
    const int count = static_cast<int>(sizeof kCases / sizeof kCases[0]);
    for (int i = 0; i < count; ++i) {
        bool wanted = argc < 2;
        for (int k = 1; k < argc; ++k) wanted = wanted || std::strcmp(argv[k], kCases[i].name) == 0;
        if (!wanted) continue;
        const int before = failures;
        std::printf("case %s\n", kCases[i].name);
        std::fflush(stdout);
        kCases[i].run();
        ++ran;
        if (failures != before) ++failed;
        std::printf("%s %s\n", failures == before ? "ok" : "FAILED", kCases[i].name);
        std::fflush(stdout);
    }
    std::printf("%d cases, %d failed\n", ran, failed);
    return failed == 0 && ran > 0 ? 0 : 1;
}
