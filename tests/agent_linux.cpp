// The agent on Linux: found through /proc, detached from its starter (not
// in its process group or session), with no descriptor of the caller's,
// never started by a process whose effective user is not its real one,
// and serving entries recorded by a rename onto a pending rename's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_test.h"

namespace agenttest {

namespace {

// A file of /proc, empty when the process is gone (also while reading).
std::string proc_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

}  // namespace

bool alive(long long pid) {
    const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The processes whose command line names this test's table: agents.
std::vector<long long> agents_of_table() {
    const std::string table = dftest::table_object_name();
    std::vector<long long> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = proc_file(entry.path() / "cmdline");
        if (cmdline.find(std::string("df_agent") + '\0') != std::string::npos &&
            cmdline.find(table + '\0') != std::string::npos && alive(std::stoll(name))) {
            found.push_back(std::stoll(name));
        }
    }
    return found;
}

void kill_process(long long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace agenttest

namespace {

using agenttest::AgentTest;
using agenttest::eventually;
using agenttest::record;
using agenttest::registered_agent;
using dftest::HeldOpen;

TEST_F(AgentTest, DetachedWithItsOwnDescriptorsOnly) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    const HeldOpen holder(file);
    record(DF_TEST_RECORDER_SHARED, {"unlink", file});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const auto agent = static_cast<pid_t>(registered_agent());
    // Neither this process's child nor in its session.
    EXPECT_NE(getpgid(agent), getpgrp());
    EXPECT_NE(getsid(agent), getsid(0));
    // Standard descriptors on /dev/null; beyond them only what the agent
    // opens itself (its inotify instance, the table's objects, and /proc,
    // which it and the emulation read); none of this test's pipes or files.
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(agent) + "/fd")) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
        if (gone) continue;
        const int number = std::stoi(fd.path().filename().string());
        if (number <= 2) {
            EXPECT_EQ(target, "/dev/null") << number;
        } else {
            EXPECT_TRUE(target == "anon_inode:inotify" || target.rfind("/dev/shm/", 0) == 0 ||
                        target.rfind("/proc/", 0) == 0)
                << number << " " << target;
        }
    }
}

// An entry that a call made of the pending table records (here a held
// file renamed onto a pending rename's new name, by a second recorder that
// exits at once; Windows' rename refuses an existing name) is carried out
// by the agent that already serves the table once its holder alone lets
// go, the earlier entry's file still held.
TEST_F(AgentTest, AnEntryTheViewRecordedIsCarriedOutByTheServingAgent) {
    const std::string a = dir_ / "a";
    const std::string b = dir_ / "b";
    const std::string c = dir_ / "c";
    dftest::write_file(a, "a");
    dftest::write_file(c, "c");
    auto a_holder = std::make_unique<HeldOpen>(a);
    auto c_holder = std::make_unique<HeldOpen>(c);
    record(DF_TEST_RECORDER_SHARED, {"rename", a, b});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const long long agent = registered_agent();
    record(DF_TEST_RECORDER_SHARED, {"rename", c, b});
    c_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(c) && dftest::exists(b); }));
    EXPECT_EQ(dftest::read_file(b), "c");
    EXPECT_TRUE(dftest::exists(a));
    a_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(a); }));
    EXPECT_EQ(dftest::read_file(b), "c");
    EXPECT_EQ(registered_agent(), agent);
}

// Real user root, effective user nobody: a daemon after seteuid records
// the entry and asks for no agent.
TEST_F(AgentTest, NoneAskedForWhereTheEffectiveUserIsNotTheRealOne) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Held by the child itself, whose descriptors the emulation sees
        // under the effective user.
        const HeldOpen own(file);
        setenv("DF_AGENT", "1", 1);
        if (seteuid(65534) != 0) _exit(10);
        if (df_unlink(file.c_str()) != 0 || errno != 0) _exit(11);
        char name[256];
        DfAttachment shared{};
        if (df_table_name(name, sizeof name) != 0 || df_os_open_table(name, &shared) != 0) _exit(12);
        const bool asked = shared.companion->agent_asked != 0 || shared.companion->agent_id != 0;
        const int count = shared.table->count;
        for (const auto &object : dftest::list_dir("/dev/shm", name + 1)) shm_unlink(("/" + object).c_str());
        _exit(asked ? 13 : count == 1 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
