// Bad input through the public functions, one table of cases, under the
// refusing platform's rules: each returns the C library's result or the
// module's own refusal, records exactly the expected entry or none, writes
// nothing outside a field, and a recorded entry names the very directory
// entry the immediate call named.  Cases with symbolic links and paths
// longer than the platform takes are POSIX's alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "fixtures.h"

namespace {

using dftest::Entry;
using dftest::per_platform;
using dftest::TempDir;
using Entries = std::vector<Entry>;

constexpr int kUntouched = 1234;

#ifndef _WIN32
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

#endif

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

TEST(BadInput, EachHasItsExpectedResult) {
    TempDir dir;
    const std::string &d = dir.path();
    ASSERT_EQ(df_attach(), 0);
    dftest::RawTable table;

    const auto root = per_platform<std::string>("/", "C:\\");
    const std::string longest = root + std::string(DF_PATH_SIZE - 1 - root.size(), 'x');
    const std::string too_long = longest + "x";
    const std::string a_path = root + "a";
    const std::string a_slash = root + "a" + dftest::kSeparator;
    const std::string b_slash = root + "b" + dftest::kSeparator;
    const std::string not_utf8_source = root + "\xff";
    const std::string not_utf8_target = root + "\xfe";

    const auto u = [](const char *path) { return [path] { return df_unlink(path); }; };
    const auto r = [](const char *from, const char *to) { return [from, to] { return df_rename(from, to); }; };
    const auto a = [](const char *source, const char *target) {
        return [source, target] { return df_add(source, target); };
    };

    // A null name: the C library's EFAULT on POSIX, the runtime's EINVAL on
    // Windows.
    const int null_name = per_platform(EFAULT, EINVAL);
    std::vector<Case> cases = {
        {"unlink null", u(nullptr), -1, null_name, {}},
        {"rename null to new", r(nullptr, "new"), -1, null_name, {}},
        // df_add takes absolute paths that fit a field, as given.
        {"add null", a(nullptr, nullptr), -1, kUntouched, {}},
        {"add \"\"", a("", nullptr), -1, kUntouched, {}},
        {"add relative", a("file", nullptr), -1, kUntouched, {}},
        {"add relative target", a(a_path.c_str(), "b"), -1, kUntouched, {}},
        {"add root", a(root.c_str(), nullptr), 0, kUntouched, {{root, ""}}},
        {"add trailing separators", a(a_slash.c_str(), b_slash.c_str()), 0, kUntouched, {{a_slash, b_slash}}},
        {"add 259 characters", a(longest.c_str(), nullptr), 0, kUntouched, {{longest, ""}}},
        {"add 259 characters twice", a(longest.c_str(), longest.c_str()), 0, kUntouched, {{longest, longest}}},
        {"add 260 characters", a(too_long.c_str(), nullptr), -1, kUntouched, {}},
        {"add a target of 260 characters", a(a_path.c_str(), too_long.c_str()), -1, kUntouched, {}},
        {"add not UTF-8",
         a(not_utf8_source.c_str(), not_utf8_target.c_str()),
         0,
         kUntouched,
         {{not_utf8_source, not_utf8_target}}},
        // The rest.
        {"close -1", [] { return df_close(-1); }, -1, EBADF, {}},
        {"fclose null", [] { return df_fclose(nullptr); }, EOF, EINVAL, {}},
        {"snapshot null", [] { return df_snapshot(nullptr); }, -1, EINVAL, {}},
    };

#ifdef _WIN32
    // Rooted or drive-relative names are not absolute; UNC names are.
    const std::vector<Case> windows_cases = {
        {"add rooted with /", a("/rooted", nullptr), -1, kUntouched, {}},
        {"add rooted with \\", a("\\rooted", nullptr), -1, kUntouched, {}},
        {"add drive-relative", a("C:drive", nullptr), -1, kUntouched, {}},
        {"add UNC", a("\\\\server\\share\\x", nullptr), 0, kUntouched, {{"\\\\server\\share\\x", ""}}},
    };
    cases.insert(cases.end(), windows_cases.begin(), windows_cases.end());
#else
    // Open files, so that removing or renaming them is refused and deferred.
    const std::string name_259(DF_PATH_SIZE - 1 - d.size() - 1, 'n');
    const std::string name_260 = name_259 + "n";
    const std::string not_utf8 = "\xff\xfe";
    dftest::make_dir(dir / "dir");
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    std::vector<std::unique_ptr<dftest::HeldOpen>> open_files;
    for (const auto &name : {std::string("file"), name_259, name_260, not_utf8}) {
        dftest::write_file(dir / name);
        open_files.push_back(std::make_unique<dftest::HeldOpen>(dir / name));
    }
    const DeepFile deep(d, 4096);
    const int deep_fd = deep.from_inside([](const std::string &name) { return open(name.c_str(), O_RDONLY); });
    ASSERT_GE(deep_fd, 0);
    const std::string absolute_4096 = "/" + std::string(4095, 'a');

    const std::vector<Case> posix_cases = {
        // df_unlink: the C library's result unless the file is open; an open
        // file's removal is recorded when its absolute path fits a field.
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
        // Last, as they remove the links: removing a link never defers.
        {"unlink a dangling link", u("dangling"), 0, kUntouched, {}},
        {"unlink a loop", u("loop"), 0, kUntouched, {}},
    };
    cases.insert(cases.end(), posix_cases.begin(), posix_cases.end());
#endif

    dftest::ScopedCwd cwd(d);
    for (const auto &c : cases) {
        errno = kUntouched;
        const int rc = c.call();
        const int error = errno;
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(dftest::pending(), c.recorded) << c.what;
        EXPECT_TRUE(nothing_outside_fields(*table)) << c.what;
#ifndef _WIN32
        // A recorded entry names what the immediate call named.
        for (const auto &[source, target] : c.recorded) {
            if (source.compare(0, d.size(), d) != 0) continue;
            struct stat recorded {};
            ASSERT_EQ(lstat(source.c_str(), &recorded), 0) << c.what;
            struct stat named {};
            ASSERT_EQ(lstat(source.substr(d.size() + 1).c_str(), &named), 0) << c.what;
            EXPECT_EQ(recorded.st_ino, named.st_ino) << c.what;
        }
#endif
        // Empty again for the next case; the lock field stays.
        std::memset(&table->count, 0, DF_TABLE_SIZE - offsetof(PendingTable, count));
    }
#ifndef _WIN32
    EXPECT_FALSE(dftest::exists(dir / "dangling"));
    EXPECT_FALSE(dftest::exists(dir / "loop"));
    close(deep_fd);
#endif
}

}  // namespace
