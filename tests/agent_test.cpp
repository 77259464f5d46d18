// The agent: what a deferral reports done gets done after every process
// that uses the module has ended.  Real processes under the refusing
// platform's rules: recorders that defer one operation and exit at once,
// the agent they start, and files held open by this test process, which
// never closes through the module.  The agent inherits the emulation; a
// case that shows a held entry kept while another is carried out shows it
// meets the same refusals.
//
// Every wait for an outcome has a generous deadline (kDeadline); how soon
// the agent acts is a benchmark's figure (df_bench), never asserted here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "platform.h"

namespace {

using dftest::Child;
using dftest::ChildOptions;
using dftest::HeldOpen;
using dftest::TempDir;

constexpr std::chrono::seconds kDeadline{20};

// Waits until `done` holds, at most kDeadline.
bool eventually(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ChildOptions agent_on() {
    ChildOptions options;
    options.refuse_open = true;
    options.env = {{"DF_AGENT", "1"}};
    return options;
}

// Runs a recorder to its end: it defers one operation and exits.  Its
// output reaching its end shows that nothing it started kept the pipe.
void record(const std::string &recorder, const std::vector<std::string> &operation,
            const ChildOptions &options = agent_on()) {
    std::vector<std::string> argv{recorder};
    argv.insert(argv.end(), operation.begin(), operation.end());
    const dftest::Result result = dftest::run(argv, "", options);
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.out, "rc=0 errno=0\n");
}

// A file of /proc, empty when the process is gone (also while reading).
std::string proc_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

bool alive(int pid) {
    const std::string text = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The processes whose command line names this test's table: agents.
std::vector<int> agents_of_table() {
    const std::string table = dftest::table_object_name();
    std::vector<int> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = proc_file(entry.path() / "cmdline");
        if (cmdline.find(std::string("df_agent") + '\0') != std::string::npos &&
            cmdline.find(table + '\0') != std::string::npos && alive(std::stoi(name))) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

int registered_agent() {
    const int id = df_agent_id();
    return id > 0 ? id : 0;
}

// The table's companion, read as a process of the module reads it.
DfCompanion companion() {
    char name[256];
    EXPECT_EQ(df_table_name(name, sizeof name), 0);
    DfAttachment shared{};
    EXPECT_EQ(df_os_open_table(name, &shared), 0);
    return *shared.companion;
}

// Ends the test's agents, so that the next test starts from none.
void end_agents() {
    for (const int pid : agents_of_table()) kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([] { return agents_of_table().empty(); }));
}

class AgentTest : public testing::Test {
protected:
    void TearDown() override { end_agents(); }
    TempDir dir_;
};

// Where a recorder finds the agent: beside the shared library it uses (the
// build tree's, as in an install), or beside the program itself when the
// module is linked in and the two are unpacked anywhere.
struct Placement {
    const char *name;
    bool copied;
    const char *recorder;
};

void PrintTo(const Placement &placement, std::ostream *out) { *out << placement.name; }

class AgentPlacement : public AgentTest, public testing::WithParamInterface<Placement> {
protected:
    // The recorder to run: the build's, or a copy with the agent beside it.
    std::string recorder() {
        const Placement &placement = GetParam();
        if (!placement.copied) return placement.recorder;
        namespace fs = std::filesystem;
        const fs::path unpacked = fs::path(dir_.path()) / "unpacked";
        fs::create_directories(unpacked / "deferred");
        fs::copy_file(placement.recorder, unpacked / "recorder");
        fs::copy_file(DF_TEST_AGENT, unpacked / "deferred" / "df_agent");
        return (unpacked / "recorder").string();
    }
};

TEST_P(AgentPlacement, CarriesOutWhatRecordersThatExitedDeferred) {
    const std::string program = recorder();
    const std::string removed = dir_ / "removed";
    const std::string renamed = dir_ / "renamed";
    const std::string kept = dir_ / "kept";
    for (const auto &path : {removed, renamed, kept}) dftest::write_file(path);
    auto removed_holder = std::make_unique<HeldOpen>(removed);
    auto renamed_holder = std::make_unique<HeldOpen>(renamed);
    const HeldOpen kept_holder(kept);

    record(program, {"unlink", removed});
    record(program, {"rename", renamed, dir_ / "renamed.new"});
    record(program, {"unlink", kept});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const int agent = registered_agent();
    EXPECT_EQ(agents_of_table(), std::vector<int>{agent});
    // Detached: neither this process's child nor in its session.
    EXPECT_NE(getpgid(agent), getpgrp());
    EXPECT_NE(getsid(agent), getsid(0));
    const DfCompanion seen = companion();
    EXPECT_EQ(seen.agent_id, agent);
    // df_pending names it.
    const std::vector<std::string> listed = dftest::lines_of(dftest::run({DF_TEST_DF_PENDING}).out);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "agent: process " + std::to_string(agent));
    const std::string json = dftest::run({DF_TEST_DF_PENDING, "--json"}).out;
    EXPECT_NE(json.find(",\"agent\":" + std::to_string(agent) + "}"), std::string::npos) << json;

    // Each holder lets go without the module; no process of the module
    // runs but the agent.
    removed_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(removed); }));
    renamed_holder.reset();
    EXPECT_TRUE(eventually([&] { return dftest::exists(dir_ / "renamed.new") && !dftest::exists(renamed); }));
    // The entry still held was walked past with the others and kept.
    EXPECT_TRUE(dftest::exists(kept));
    const std::vector<dftest::Entry> only_kept{{kept, ""}};
    EXPECT_TRUE(eventually([&] { return dftest::pending() == only_kept; }));
    EXPECT_EQ(registered_agent(), agent);
}

INSTANTIATE_TEST_SUITE_P(Agent, AgentPlacement,
                         testing::Values(Placement{"BesideTheSharedLibrary", false, DF_TEST_RECORDER_SHARED},
                                         Placement{"BesideAStaticProgramUnpackedAnywhere", true, DF_TEST_RECORDER}),
                         dftest::CaseName());

TEST_F(AgentTest, OwnDescriptorsOnlyAndEndsOnceTheTableStaysEmpty) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    record(DF_TEST_RECORDER_SHARED, {"unlink", file});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const int agent = registered_agent();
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
    holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(file); }));
    EXPECT_TRUE(eventually([] { return agents_of_table().empty(); }));
    EXPECT_EQ(registered_agent(), 0);
}

// An entry that a call made of the pending table records (here a held
// file renamed onto a pending rename's new name, by a second recorder that
// exits at once) is carried out by the agent that already serves the
// table once its holder alone lets go, the earlier entry's file still held.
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
    const int agent = registered_agent();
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

TEST_F(AgentTest, TwoRecordersRacingStartOneAgent) {
    const std::string first = dir_ / "first";
    const std::string second = dir_ / "second";
    dftest::write_file(first);
    dftest::write_file(second);
    auto first_holder = std::make_unique<HeldOpen>(first);
    auto second_holder = std::make_unique<HeldOpen>(second);
    {
        Child a({DF_TEST_RECORDER_SHARED, "unlink", first}, agent_on());
        Child b({DF_TEST_RECORDER_SHARED, "unlink", second}, agent_on());
        EXPECT_EQ(a.read_all(), "rc=0 errno=0\n");
        EXPECT_EQ(b.read_all(), "rc=0 errno=0\n");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    ASSERT_TRUE(eventually([] { return registered_agent() != 0 && agents_of_table().size() == 1; }));
    EXPECT_EQ(agents_of_table(), std::vector<int>{registered_agent()});
    first_holder.reset();
    second_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(first) && !dftest::exists(second); }));
}

TEST_F(AgentTest, AgentsStartedAtOnceLeaveOneToServe) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    ChildOptions off = agent_on();
    off.env = {{"DF_AGENT", "0"}};
    record(DF_TEST_RECORDER, {"unlink", file}, off);

    char table[256];
    ASSERT_EQ(df_table_name(table, sizeof table), 0);
    std::vector<std::unique_ptr<Child>> agents;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(std::make_unique<Child>(
            std::vector<std::string>{DF_TEST_AGENT,
                                     std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
                                         std::to_string(DF_VERSION_PATCH),
                                     table},
            agent_on()));
    }
    // Two end at once, the third serves until the table has stayed empty.
    auto ended = [&] {
        int count = 0;
        for (auto &agent : agents) count += agent->ended_within(std::chrono::milliseconds(0)) ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return ended() == 2; }));
    for (auto &agent : agents) {
        if (agent->ended_within(std::chrono::milliseconds(0))) {
            EXPECT_EQ(agent->wait(), 0);
        } else {
            EXPECT_EQ(agent->pid(), registered_agent());
        }
    }
    holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(file); }));
    EXPECT_TRUE(eventually([&] { return ended() == 3; }));
}

TEST_F(AgentTest, OneKilledIsReplacedByTheNextDeferral) {
    const std::string first = dir_ / "first";
    const std::string second = dir_ / "second";
    dftest::write_file(first);
    dftest::write_file(second);
    auto first_holder = std::make_unique<HeldOpen>(first);
    auto second_holder = std::make_unique<HeldOpen>(second);
    record(DF_TEST_RECORDER_SHARED, {"unlink", first});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const int killed = registered_agent();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !alive(killed); }));
    EXPECT_EQ(registered_agent(), 0);

    record(DF_TEST_RECORDER_SHARED, {"unlink", second});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    EXPECT_NE(registered_agent(), killed);
    first_holder.reset();
    second_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(first) && !dftest::exists(second); }));
}

// Where no agent may start: the entry is recorded, and no start is even
// asked for (the companion says none was), so nothing is racing.
struct NoStart {
    const char *name;
    const char *variable;  // DF_AGENT's value
    bool other_effective_user;
};

void PrintTo(const NoStart &no_start, std::ostream *out) { *out << no_start.name; }

class AgentNotStarted : public AgentTest, public testing::WithParamInterface<NoStart> {};

TEST_P(AgentNotStarted, RecordsWithoutAskingForAnAgent) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    const HeldOpen holder(file);
    const NoStart &no_start = GetParam();
    if (!no_start.other_effective_user) {
        record(DF_TEST_RECORDER_SHARED,
               {"unlink", file},
               ChildOptions{true, "", {{"DF_AGENT", no_start.variable}}, false});
        const DfCompanion seen = companion();
        EXPECT_EQ(dftest::pending().size(), 1U);
        EXPECT_EQ(seen.agent_asked, 0);
        EXPECT_EQ(seen.agent_id, 0);
        return;
    }
    // Real user root, effective user nobody: a daemon after seteuid.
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

const NoStart kNoStartCases[] = {
    {"SwitchedOffWithZero", "0", false},
    {"SwitchedOffWithOff", "off", false},
    {"EffectiveUserIsNotTheRealOne", "1", true},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentNotStarted, testing::ValuesIn(kNoStartCases), dftest::CaseName());

}  // namespace
