// Bad input through the public functions, one table of cases, under the
// refusing platform's rules: each has the documented result (README, "Bad
// input"), records exactly the documented entry or none, writes nothing
// outside a field, and a recorded entry names the very directory entry the
// immediate call named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::Entry;
using dftest::TempDir;
using Entries = std::vector<Entry>;

constexpr int kUntouched = 1234;

// A chain of directories under `base` so deep that `base/<chain>/<name>`
// is exactly `length` characters: longer than the kernel takes in one
// path, so it is built, used and removed one level at a time.
class DeepFile {
public:
    DeepFile(const std::string &base, std::size_t length) : base_(base) {
        dftest::ScopedCwd cwd(base);
        std::size_t used = base.size();
        while (length - used > 255 + 1) {
            const std::string level(std::min<std::size_t>(200, length - used - 1 - 2 - 1), 'd');
            if (mkdir(level.c_str(), 0700) != 0 || chdir(level.c_str()) != 0) throw std::runtime_error("deep mkdir");
            levels_.push_back(level);
            used += level.size() + 1;
        }
        name_ = std::string(length - used - 1, 'f');
        dftest::write_file(name_);
    }
    ~DeepFile() {
        // Deepest first, each removed from its parent.
        if (chdir(base_.c_str()) != 0) return;
        for (const auto &level : levels_) {
            if (chdir(level.c_str()) != 0) return;
        }
        unlink(name_.c_str());
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            if (chdir("..") != 0 || rmdir(level->c_str()) != 0) return;
        }
    }
    DeepFile(const DeepFile &) = delete;
    DeepFile &operator=(const DeepFile &) = delete;

    // Runs `call` with the file's directory as working directory.
    template <typename Call>
    int from_inside(Call call) const {
        dftest::ScopedCwd cwd(base_);
        for (const auto &level : levels_) {
            if (chdir(level.c_str()) != 0) throw std::runtime_error("deep chdir");
        }
        return call(name_);
    }

private:
    std::string base_;
    std::vector<std::string> levels_;
    std::string name_;
};

// The table's object mapped directly, to look at every byte.
PendingTable *raw_table() {
    if (df_attach() != 0) throw std::runtime_error("df_attach");
    const int fd = shm_open(dftest::table_object_name().c_str(), O_RDWR, 0);
    if (fd < 0) throw std::runtime_error("shm_open");
    void *address = mmap(nullptr, DF_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED) throw std::runtime_error("mmap");
    return static_cast<PendingTable *>(address);
}

// Every byte past the terminator of a live slot's field, and every byte of
// the free slots, is zero: nothing was written outside a field.
bool nothing_outside_fields(const PendingTable &table) {
    const auto zero_from = [](const char *field, std::size_t from) {
        for (std::size_t i = from; i < DF_PATH_SIZE; ++i) {
            if (field[i] != '\0') return false;
        }
        return true;
    };
    for (int i = 0; i < DF_MAX_ENTRIES; ++i) {
        const PendingEntry &slot = table.entries[i];
        const bool live = i < table.count;
        const std::size_t source_end = live ? strnlen(slot.source, DF_PATH_SIZE) : 0;
        const std::size_t target_end = live ? strnlen(slot.target, DF_PATH_SIZE) : 0;
        if (source_end == DF_PATH_SIZE || target_end == DF_PATH_SIZE) return false;
        if (!zero_from(slot.source, source_end) || !zero_from(slot.target, target_end)) return false;
    }
    return true;
}

struct Case {
    std::string what;
    std::function<int()> call;
    int rc;
    int error;  // errno afterwards; kUntouched: left as it was
    Entries recorded;
};

TEST(BadInput, EachHasItsDocumentedResult) {
    TempDir dir;
    const std::string &d = dir.path();
    PendingTable *table = raw_table();

    // Open files, so that removing or renaming them is refused and deferred.
    const std::string name_259(DF_PATH_SIZE - 1 - d.size() - 1, 'n');
    const std::string name_260 = name_259 + "n";
    const std::string not_utf8 = "\xff\xfe";
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    std::vector<int> open_files;
    for (const auto &name : {std::string("file"), name_259, name_260, not_utf8}) {
        dftest::write_file(dir / name);
        open_files.push_back(open((dir / name).c_str(), O_RDONLY));
        ASSERT_GE(open_files.back(), 0) << name;
    }
    const DeepFile deep(d, 4096);
    const int deep_fd = deep.from_inside([](const std::string &name) { return open(name.c_str(), O_RDONLY); });
    ASSERT_GE(deep_fd, 0);
    const std::string absolute_4096 = "/" + std::string(4095, 'a');
    const std::string longest = "/" + std::string(DF_PATH_SIZE - 2, 'x');
    const std::string too_long = longest + "x";

    const auto u = [](const char *path) { return [path] { return df_unlink(path); }; };
    const auto r = [](const char *from, const char *to) { return [from, to] { return df_rename(from, to); }; };
    const auto a = [](const char *source, const char *target) {
        return [source, target] { return df_add(source, target); };
    };

    const std::vector<Case> cases = {
        // df_unlink: the library's answer unless the file is open; an open
        // file's removal is recorded when its absolute path fits a field.
        {"unlink null", u(nullptr), -1, EFAULT, {}},
        {"unlink \"\"", u(""), -1, ENOENT, {}},
        {"unlink .", u("."), -1, EISDIR, {}},
        {"unlink ..", u(".."), -1, EISDIR, {}},
        {"unlink /", u("/"), -1, EISDIR, {}},
        {"unlink file/ (open file, trailing slash)", u("file/"), -1, ENOTDIR, {}},
        {"unlink a directory", u("dir"), -1, EISDIR, {}},
        {"unlink dir/", u("dir/"), -1, EISDIR, {}},
        {"unlink, resolved 259 characters", u(name_259.c_str()), 0, 0, {{d + "/" + name_259, ""}}},
        {"unlink, resolved 260 characters", u(name_260.c_str()), -1, EACCES, {}},
        {"unlink, resolved 4096 characters",
         [&] { return deep.from_inside([](const std::string &name) { return df_unlink(name.c_str()); }); },
         -1,
         EACCES,
         {}},
        {"unlink, 4096 characters given", u(absolute_4096.c_str()), -1, ENAMETOOLONG, {}},
        {"unlink, not UTF-8", u(not_utf8.c_str()), 0, 0, {{d + "/" + not_utf8, ""}}},
        {"unlink, directory part missing", u("missing/x"), -1, ENOENT, {}},
        {"unlink through a loop", u("loop/x"), -1, ELOOP, {}},
        // df_rename: the same for the old name.  A new name the rename could
        // never reach fails as the rename then would; one that cannot be
        // recorded (no final name, too long) stops the deferral and the
        // refusal (EBUSY) is reported.
        {"rename null to new", r(nullptr, "new"), -1, EFAULT, {}},
        {"rename open file to null", r("file", nullptr), -1, EBUSY, {}},
        {"rename \"\"", r("", "new"), -1, ENOENT, {}},
        {"rename .", r(".", "new"), -1, EBUSY, {}},
        {"rename ..", r("..", "new"), -1, EBUSY, {}},
        {"rename /", r("/", "new"), -1, EBUSY, {}},
        {"rename file/", r("file/", "new"), -1, ENOTDIR, {}},
        {"rename a directory into itself", r("dir", "dir/sub"), -1, EINVAL, {}},
        {"rename file to \"\"", r("file", ""), -1, ENOENT, {}},
        {"rename file to .", r("file", "."), -1, EBUSY, {}},
        {"rename file to ..", r("file", ".."), -1, EBUSY, {}},
        {"rename file to /", r("file", "/"), -1, EBUSY, {}},
        {"rename file to dir/", r("file", "dir/"), -1, ENOTDIR, {}},
        {"rename file onto a directory", r("file", "dir"), -1, EISDIR, {}},
        {"rename file to 259 characters", r("file", name_259.c_str()), 0, 0, {{d + "/file", d + "/" + name_259}}},
        {"rename file to 260 characters", r("file", name_260.c_str()), -1, EBUSY, {}},
        {"rename 260 characters to new", r(name_260.c_str(), "new"), -1, EBUSY, {}},
        {"rename file into a missing directory", r("file", "missing/x"), -1, ENOENT, {}},
        {"rename file onto a dangling link", r("file", "dangling"), 0, 0, {{d + "/file", d + "/dangling"}}},
        {"rename file onto a loop", r("file", "loop"), 0, 0, {{d + "/file", d + "/loop"}}},
        {"rename file through a loop", r("file", "loop/x"), -1, ELOOP, {}},
        {"rename not UTF-8", r(not_utf8.c_str(), "new"), 0, 0, {{d + "/" + not_utf8, d + "/new"}}},
        // df_add takes absolute paths that fit a field, as given.
        {"add null", a(nullptr, nullptr), -1, kUntouched, {}},
        {"add \"\"", a("", nullptr), -1, kUntouched, {}},
        {"add relative", a("file", nullptr), -1, kUntouched, {}},
        {"add relative target", a("/a", "b"), -1, kUntouched, {}},
        {"add /", a("/", nullptr), 0, kUntouched, {{"/", ""}}},
        {"add trailing slashes", a("/a/", "/b/"), 0, kUntouched, {{"/a/", "/b/"}}},
        {"add 259 characters", a(longest.c_str(), nullptr), 0, kUntouched, {{longest, ""}}},
        {"add 260 characters", a(too_long.c_str(), nullptr), -1, kUntouched, {}},
        {"add not UTF-8", a("/\xff", "/\xfe"), 0, kUntouched, {{"/\xff", "/\xfe"}}},
        // The rest.
        {"close -1", [] { return df_close(-1); }, -1, EBADF, {}},
        {"fclose null", [] { return df_fclose(nullptr); }, EOF, EINVAL, {}},
        {"snapshot null", [] { return df_snapshot(nullptr); }, -1, EINVAL, {}},
        // Last, as they remove the links: removing a link never defers.
        {"unlink a dangling link", u("dangling"), 0, kUntouched, {}},
        {"unlink a loop", u("loop"), 0, kUntouched, {}},
    };

    dftest::ScopedCwd cwd(d);
    for (const auto &c : cases) {
        errno = kUntouched;
        const int rc = c.call();
        const int error = errno;
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(dftest::pending(), c.recorded) << c.what;
        EXPECT_TRUE(nothing_outside_fields(*table)) << c.what;
        // A recorded entry names what the immediate call named.
        for (const auto &[source, target] : c.recorded) {
            if (source.compare(0, d.size(), d) != 0) continue;
            struct stat recorded {};
            ASSERT_EQ(lstat(source.c_str(), &recorded), 0) << c.what;
            struct stat named {};
            ASSERT_EQ(lstat(source.substr(d.size() + 1).c_str(), &named), 0) << c.what;
            EXPECT_EQ(recorded.st_ino, named.st_ino) << c.what;
        }
        // Empty again for the next case; the lock field stays.
        std::memset(&table->count, 0, DF_TABLE_SIZE - offsetof(PendingTable, count));
    }
    EXPECT_FALSE(dftest::exists(dir / "dangling"));
    EXPECT_FALSE(dftest::exists(dir / "loop"));
    for (const int fd : open_files) close(fd);
    close(deep_fd);
}

}  // namespace
