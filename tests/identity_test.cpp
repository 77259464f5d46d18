// A file removed and made again under the same name gets the same inode
// number on many file systems; a deferred operation must never act on the
// new file.  Tried for real on ext2 with 128-byte inodes, which keeps no
// birth time: a loop-mounted image in a private mount namespace, under the
// refusing platform's rules.  Where nothing tells two such files apart (no
// birth time, no file handle: a name_to_handle_at put in the layer's
// system-call table stands in for such a file system), the refusal is returned as the platform gave it and
// nothing is recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"
#include "platform.h"

namespace {

// A file system without handles, put in the layer's system-call table.
int no_handles(int /*dir*/, const char * /*name*/, struct file_handle * /*handle*/, int * /*mount_id*/, int /*flags*/) {
    errno = EOPNOTSUPP;
    return -1;
}

}  // namespace

namespace {

// Removes or renames a file as a program that does not use the module
// does: the raw system call, which the emulation does not see.
int raw_unlink(const std::string &path) { return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0)); }

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs body in a forked child with a mount namespace of its own in which
// a fresh ext2 file system with 128-byte inodes is mounted at `mount`;
// returns its output, or "skip: ..." where the system cannot make one.
std::string on_small_inode_ext2(const dftest::TempDir &dir,
                                const std::function<std::string(const std::string &)> &body) {
    const std::string image = dir / "ext2.img";
    const std::string mount_point = dir / "mnt";
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string out;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = "skip: no private mount namespace";
        } else if (mkdir(mount_point.c_str(), 0755) != 0 ||
                   std::system(  // NOLINT(cert-env33-c): fixed commands, in the test's own directory
                       ("truncate -s 8M " + image + " && mkfs.ext2 -q -F -I 128 " + image +
                        " >/dev/null 2>&1 && mount -o loop " + image + " " + mount_point + " 2>/dev/null")
                           .c_str()) != 0) {
            out = "skip: cannot make and loop-mount an ext2 image";
        } else {
            out = body(mount_point);
            umount2(mount_point.c_str(), MNT_DETACH);
        }
        if (write(pipe_fds[1], out.data(), out.size()) < 0) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string out;
    char chunk[512];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// Removal and rename of a file held open in `dir`, recorded; then the
// file is removed by a program that does not use the module and a new file
// made under its name at once; the flush must drop the entry and leave the
// new file as it is.  What the run saw, one line per operation.
std::string made_again(const std::string &dir) {
    std::string result;
    for (const bool rename : {false, true}) {
        const std::string file = dir + "/log";
        const std::string renamed = dir + "/log.1";
        int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        const ino_t first = inode_of(file);
        const int rc = rename ? df_rename(file.c_str(), renamed.c_str()) : df_unlink(file.c_str());
        const std::size_t recorded = dftest::pending().size();
        raw_unlink(file);
        close(fd);
        fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        const ssize_t written = write(fd, "new", 3);
        close(fd);
        const ino_t second = inode_of(file);
        const int flushed = df_flush();
        result += std::string(rename ? "rename" : "removal") + ": rc=" + std::to_string(rc) +
                  " recorded=" + std::to_string(recorded) +
                  " inode-moved-by=" + std::to_string(static_cast<long long>(second) - static_cast<long long>(first)) +
                  " written=" + std::to_string(written) + " flush=" + std::to_string(flushed) +
                  " new-file=" + (dftest::exists(file) && dftest::read_file(file) == "new" ? "kept" : "lost") +
                  " renamed=" + (dftest::exists(renamed) ? "yes" : "no") +
                  " left=" + std::to_string(dftest::pending().size()) + "\n";
        raw_unlink(file);
    }
    return result;
}

const char *const kKeptBoth =
    "removal: rc=0 recorded=1 inode-moved-by=0 written=3 flush=0 new-file=kept renamed=no left=0\n"
    "rename: rc=0 recorded=1 inode-moved-by=0 written=3 flush=0 new-file=kept renamed=no left=0\n";

// ext2 with 128-byte inodes keeps no birth time: only the file handle's
// generation tells the two files apart.
TEST(Identity, AFileMadeAgainWithTheSameInodeOnExt2IsNeverTheOneActedOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    dftest::TempDir dir;
    const std::string out = on_small_inode_ext2(dir, [](const std::string &mnt) { return made_again(mnt); });
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, kKeptBoth);
}

TEST(Identity, WhereNothingTellsFilesOfOneNumberApartTheRefusalStandsAndNothingIsRecorded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    dftest::TempDir dir;
    const std::string out = on_small_inode_ext2(dir, [](const std::string &mnt) {
        const std::string file = mnt + "/held";
        const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
        df_os_set_syscall("name_to_handle_at", reinterpret_cast<DfSyscallFunction>(&no_handles));
        errno = 0;
        const int removal = df_unlink(file.c_str());
        const int removal_errno = errno;
        errno = 0;
        const int rename = df_rename(file.c_str(), (mnt + "/other").c_str());
        const int rename_errno = errno;
        const int add = df_add(file.c_str(), nullptr);
        df_os_set_syscall("name_to_handle_at", nullptr);
        close(fd);
        return "unlink " + std::to_string(removal) + " " + std::to_string(removal_errno) + ", rename " +
               std::to_string(rename) + " " + std::to_string(rename_errno) + ", add " + std::to_string(add) +
               ", recorded " + std::to_string(dftest::pending().size()) + ", file " +
               (dftest::exists(file) ? "kept" : "gone");
    });
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out,
              "unlink -1 " + std::to_string(EACCES) + ", rename -1 " + std::to_string(EBUSY) +
                  ", add -1, recorded 0, file kept");
}

}  // namespace
