// The table on Linux: its documented name, and its trust checks: the objects under the table's names
// are the user's alone, and one that another user owns, or that others may
// write, is never used, whether the module made it or someone planted it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "companion.h"
#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"
#include "unix/layout.h"

namespace tabletest {
std::string documented_table_name() { return "/SHAREMEM.VELK1." + std::to_string(geteuid()); }
}  // namespace tabletest

namespace {

using Lines = std::vector<std::string>;

std::string shm_path(const std::string &object) { return "/dev/shm/" + object; }

using df_unix::LockObject;

// The table and its lock as the module made them in this test's namespace.
struct Objects {
    std::string table;
    std::string lock;
};

Objects objects() {
    const std::string table = dftest::table_object_name().substr(1);
    const auto locks = dftest::list_dir("/dev/shm", table + ".lock.");
    if (locks.size() != 1) throw std::runtime_error("expected one lock object");
    return {table, locks[0]};
}

void remove_objects() {
    for (const auto &name : dftest::list_dir("/dev/shm", dftest::table_object_name().substr(1))) {
        shm_unlink(("/" + name).c_str());
    }
}

// The companion in the lock object `name`.
DfCompanion read_companion(const std::string &name) {
    DfCompanion companion{};
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return companion;
    void *address = mmap(nullptr, sizeof(LockObject), PROT_READ, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) {
        companion = static_cast<const LockObject *>(address)->companion;
        munmap(address, sizeof(LockObject));
    }
    close(fd);
    return companion;
}

// A new object of `size` bytes under `name`, made by the test.
void plant(const std::string &name, std::size_t size, const std::string &victim) {
    // The real table's lock, and the real lock's companion, so that only the
    // planted table or the planted lock's mutex differs.
    const uint32_t lock = dftest::RawTable()->lock;
    const DfCompanion companion = size == sizeof(LockObject) ? read_companion(name) : DfCompanion{};
    ASSERT_EQ(shm_unlink(("/" + name).c_str()), 0) << name;
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (size == DF_TABLE_SIZE) {
        void *address = mmap(nullptr, DF_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const bool mapped = address != MAP_FAILED;
        if (mapped) {
            auto *table = static_cast<PendingTable *>(address);
            table->lock = lock;
            std::memcpy(table->entries[0].source, victim.c_str(), victim.size() + 1);
            table->count = 1;
            munmap(address, DF_TABLE_SIZE);
        }
        ASSERT_TRUE(mapped);
    } else {
        void *address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const bool mapped = address != MAP_FAILED;
        if (mapped) {
            static_cast<LockObject *>(address)->companion = companion;
            munmap(address, size);
        }
        ASSERT_TRUE(mapped);
    }
    close(fd);
}

int refused_fchmod(int /*fd*/, mode_t /*mode*/) {
    errno = EPERM;
    return -1;
}
int refused_fallocate(int /*fd*/, off_t /*offset*/, off_t /*length*/) { return ENOSPC; }
void *refused_mmap(void * /*address*/, std::size_t /*size*/, int /*protection*/, int /*flags*/, int /*fd*/,
                   off_t /*offset*/) {
    errno = ENOMEM;
    return MAP_FAILED;
}
int refused_link(const char * /*from*/, const char * /*to*/) {
    errno = EMLINK;
    return -1;
}

// The shared objects are made through the layer's table of system calls:
// each step that fails gives its error, and no object is left behind.
TEST(TableObjects, ACreationThatFailsAtAnyStepLeavesNoObject) {
    struct Case {
        const char *call;
        DfSyscallFunction replacement;
        int error;
    };
    const std::vector<Case> cases = {
        {"fchmod", reinterpret_cast<DfSyscallFunction>(&refused_fchmod), EPERM},
        {"posix_fallocate", reinterpret_cast<DfSyscallFunction>(&refused_fallocate), ENOSPC},
        {"mmap", reinterpret_cast<DfSyscallFunction>(&refused_mmap), ENOMEM},
        {"link", reinterpret_cast<DfSyscallFunction>(&refused_link), EMLINK},
    };
    const std::string name = dftest::table_object_name() + ".made";
    for (const Case &c : cases) {
        DfAttachment shared{};
        ASSERT_EQ(df_os_set_syscall(c.call, c.replacement), 0) << c.call;
        EXPECT_EQ(df_os_create_table(name.c_str(), &shared), c.error) << c.call;
        ASSERT_EQ(df_os_set_syscall(c.call, nullptr), 0) << c.call;
        EXPECT_EQ(dftest::list_dir("/dev/shm", name.substr(1)), Lines{}) << c.call;
    }
    DfAttachment shared{};
    ASSERT_EQ(df_os_create_table(name.c_str(), &shared), 0);
    EXPECT_EQ(dftest::list_dir("/dev/shm", name.substr(1)).size(), 2U) << "the table and its lock";
    for (const auto &object : dftest::list_dir("/dev/shm", name.substr(1))) shm_unlink(("/" + object).c_str());
}

TEST(TableSecurity, TheObjectsTheModuleMakesAreTheUsersAlone) {
    EXPECT_EQ(dftest::child_steps({"attach"}), Lines{"attach rc=0 errno=0"});
    const Objects made = objects();
    for (const auto &[name, size] :
         {std::pair{made.table, DF_TABLE_SIZE}, std::pair{made.lock, static_cast<int>(sizeof(LockObject))}}) {
        struct stat st {};
        ASSERT_EQ(stat(shm_path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_size, size) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
    }
}

// Each object, the module's own or one planted in its place, made untrusted:
// a fresh process neither uses it nor carries out the entry waiting in the
// table.  Made trusted again, the same object is used and the entry carried
// out, which shows it would have been without the checks.
TEST(TableSecurity, AnUntrustedTableOrLockIsNeverUsed) {
    dftest::TempDir dir;
    const std::string victim = dir / "victim";
    const uid_t me = geteuid();

    enum class Object { kTable, kLock };
    struct Case {
        const char *what;
        bool planted;
        Object object;
        mode_t mode;
        uid_t owner;  // another user's id needs root
    };
    const Case cases[] = {
        {"planted table writable by others", true, Object::kTable, 0666, me},
        {"planted table writable by the group", true, Object::kTable, 0620, me},
        {"planted table owned by another user", true, Object::kTable, 0600, 65534},
        {"real table writable by others", false, Object::kTable, 0606, me},
        {"real table writable by the group", false, Object::kTable, 0660, me},
        {"real table owned by another user", false, Object::kTable, 0600, 65534},
        {"planted lock writable by others", true, Object::kLock, 0606, me},
        {"planted lock owned by another user", true, Object::kLock, 0600, 65534},
        {"real lock writable by others", false, Object::kLock, 0606, me},
        {"real lock owned by another user", false, Object::kLock, 0600, 65534},
    };
    for (const auto &c : cases) {
        if (c.owner != me && me != 0) continue;
        SCOPED_TRACE(c.what);
        // A table made by a child of this test, none planted before, with
        // the victim's removal waiting in it.
        remove_objects();
        dftest::write_file(victim);
        ASSERT_EQ(dftest::child_steps({"add", victim, "-"}), Lines{"add rc=0 errno=0"});
        const Objects made = objects();
        const std::string &name = c.object == Object::kTable ? made.table : made.lock;
        if (c.planted) {
            plant(name, c.object == Object::kTable ? DF_TABLE_SIZE : sizeof(LockObject), victim);
        }

        ASSERT_EQ(chown(shm_path(name).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(shm_path(name).c_str(), c.mode), 0);
        EXPECT_EQ(dftest::child_steps({"attach", "add", "/x", "-", "flush", "flush"}),
                  (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0", "flush rc=-1 errno=0", "flush rc=-1 errno=0"}));
        EXPECT_TRUE(dftest::exists(victim));

        ASSERT_EQ(chown(shm_path(name).c_str(), me, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(shm_path(name).c_str(), 0600), 0);
        EXPECT_EQ(dftest::child_steps({"attach", "flush"}), (Lines{"attach rc=0 errno=0", "flush rc=0 errno=0"}));
        EXPECT_FALSE(dftest::exists(victim));
    }
}

// A lock object whose companion another build laid out (another format
// word): a fresh process neither uses the table nor carries out its entry,
// and the layer's answer is DF_EFORMAT, as on every platform.  With the
// format word put back, the same objects are used.
TEST(TableFormat, ACompanionOfAnotherFormatIsNeverUsed) {
    dftest::TempDir dir;
    const std::string victim = dir / "victim";
    remove_objects();
    dftest::write_file(victim);
    ASSERT_EQ(dftest::child_steps({"add", victim, "-"}), Lines{"add rc=0 errno=0"});
    const Objects made = objects();
    const int fd = shm_open(("/" + made.lock).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void *address = mmap(nullptr, sizeof(LockObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // cppcheck-suppress memleak ; a failed mapping holds nothing, and this one is unmapped below
    ASSERT_NE(address, MAP_FAILED);
    auto *object = static_cast<LockObject *>(address);
    object->companion.format = DF_COMPANION_FORMAT + 1;

    DfAttachment found{};
    EXPECT_EQ(df_os_open_table(("/" + made.table).c_str(), &found), DF_EFORMAT);
    EXPECT_EQ(dftest::child_steps({"attach", "add", "/x", "-", "flush"}),
              (Lines{"attach rc=-1 errno=0", "add rc=-1 errno=0", "flush rc=-1 errno=0"}));
    EXPECT_TRUE(dftest::exists(victim));

    object->companion.format = DF_COMPANION_FORMAT;
    munmap(address, sizeof(LockObject));
    EXPECT_EQ(dftest::child_steps({"attach", "flush"}), (Lines{"attach rc=0 errno=0", "flush rc=0 errno=0"}));
    EXPECT_FALSE(dftest::exists(victim));
}

constexpr uid_t kNobody = 65534;

// In a process of 65534 of its own: records the removal of `file`, which
// it holds open, then lets go of it and ends.  Its exit status.
int record_as_nobody(const std::string &file) {
    const pid_t recorder = fork();
    if (recorder == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0 ||
            prctl(PR_SET_DUMPABLE, 1) != 0) {
            _exit(3);
        }
        const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) _exit(4);
        const int rc = df_unlink(file.c_str());
        close(fd);
        _exit(rc == 0 && errno == 0 && access(file.c_str(), F_OK) == 0 ? 0 : 5);
    }
    int status = -1;
    waitpid(recorder, &status, 0);
    return status;
}

// In a forked child that attached as root and then became 65534 with
// seteuid: records, from a process of 65534 of its own, the removal of a
// file in a directory both may write, then returns what `then` says of
// that file.  The table the child used last is removed afterwards.
std::string after_nobody_recorded(const std::function<std::string(const std::string &)> &then) {
    dftest::TempDir dir;
    const std::string shared = dir / "shared";
    if (mkdir(shared.c_str(), 0777) != 0 || chmod(dir.path().c_str(), 0755) != 0 || chmod(shared.c_str(), 0777) != 0) {
        return "cannot make the shared directory";
    }
    const std::string file = shared + "/file";
    std::string out = dftest::in_forked_child([&] {
        if (df_attach() != 0 || setegid(kNobody) != 0 || seteuid(kNobody) != 0) return std::string("cannot act");
        std::string result = record_as_nobody(file) != 0 ? "the recorder failed" : then(file);
        char name[256];
        if (df_table_name(name, sizeof name) == 0) result += std::string("\n") + name;
        return result;
    });
    const auto end = out.find('\n');
    if (end != std::string::npos) {
        for (const auto &object : dftest::list_dir("/dev/shm", out.substr(end + 2))) {
            shm_unlink(("/" + object).c_str());
        }
        out.erase(end);
    }
    return out;
}

// A process that attached as root and then acts as another user
// (seteuid, as a server dropping its privileges does) works through the
// table of the user it is now: df_flush at once, and a close once a walk
// interval has passed since a close last asked who it is, even though the
// table it used last is empty.
TEST(TableUsers, AProcessThatChangedItsEffectiveUserWorksThroughThatUsersTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const struct {
        const char *name;
        std::function<void()> carry_out;
    } cases[] = {
        {"df_flush", [] { df_flush(); }},
        {"a close a walk interval later",
         [] {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             df_close(open("/dev/null", O_RDONLY));
         }},
    };
    for (const auto &c : cases) {
        const std::string out = after_nobody_recorded([&c](const std::string &file) {
            for (int i = 0; i < 5; ++i) df_close(open("/dev/null", O_RDONLY));
            c.carry_out();
            return std::string(access(file.c_str(), F_OK) == 0 ? "the file stays" : "carried out");
        });
        EXPECT_EQ(out, "carried out") << c.name;
    }
}

// The calls that see the pending table (df_unlink, df_rename, df_open)
// look in the table of the user the process is now: after seteuid, the old
// name of another process's pending removal in that user's table stands
// for nothing, though the table the process used last is empty.
TEST(TableUsers, AProcessThatChangedItsEffectiveUserSeesThatUsersPendingEntries) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const struct {
        const char *name;
        std::function<int(const std::string &)> call;
    } cases[] = {
        {"df_unlink", [](const std::string &file) { return df_unlink(file.c_str()); }},
        {"df_rename", [](const std::string &file) { return df_rename(file.c_str(), (file + ".1").c_str()); }},
        {"df_open", [](const std::string &file) { return df_open(file.c_str(), O_RDONLY); }},
    };
    for (const auto &c : cases) {
        const std::string out = after_nobody_recorded([&c](const std::string &file) {
            errno = 0;
            const int rc = c.call(file);
            const int error = errno;
            return rc == -1 && error == ENOENT ? std::string("ENOENT")
                                               : "rc " + std::to_string(rc) + ", " + std::strerror(error);
        });
        EXPECT_EQ(out, "ENOENT") << c.name;
    }
}

}  // namespace
