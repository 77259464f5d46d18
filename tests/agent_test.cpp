// The agent: what a deferral reports done gets done after every process
// that uses the module has ended.  Real processes under the refusing
// platform's rules: recorders that defer one operation and exit at once,
// the agent they start, and files held open by this test process, which
// never closes through the module.  The agent inherits the emulation on
// Linux; a case that shows a held entry kept while another is carried out
// shows it meets the same refusals.  Where it matters that no process but
// the agent keeps the table (on Windows the table's objects last only
// while a handle to them is open), this process asks through df_pending,
// a process of its own, until the files are let go.
//
// Every wait for an outcome has a generous deadline (kDeadline); how soon
// the agent acts is a benchmark's figure (df_bench), never asserted here.
#include "agent_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "platform.h"

namespace agenttest {

namespace {
constexpr std::chrono::seconds kDeadline{20};
}  // namespace

bool eventually(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

dftest::ChildOptions agent_on() {
    dftest::ChildOptions options;
    options.refuse_open = true;
    options.env = {{"DF_AGENT", "1"}};
    return options;
}

void record(const std::string &recorder, const std::vector<std::string> &operation,
            const dftest::ChildOptions &options) {
    std::vector<std::string> argv{recorder};
    argv.insert(argv.end(), operation.begin(), operation.end());
    const dftest::Result result = dftest::run(argv, "", options);
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(dftest::lines_of(result.out), std::vector<std::string>{"rc=0 errno=0"});
}

long long registered_agent() {
    const int id = df_agent_id();
    return id > 0 ? id : 0;
}

DfCompanion companion() {
    char name[256];
    EXPECT_EQ(df_table_name(name, sizeof name), 0);
    DfAttachment shared{};
    EXPECT_EQ(df_os_open_table(name, &shared), 0);
    return *shared.companion;
}

void end_agents() {
    for (const long long pid : agents_of_table()) kill_process(pid);
    EXPECT_TRUE(eventually([] { return agents_of_table().empty(); }));
}

}  // namespace agenttest

namespace {

using agenttest::agent_on;
using agenttest::agents_of_table;
using agenttest::AgentTest;
using agenttest::eventually;
using agenttest::record;
using agenttest::registered_agent;
using dftest::Child;
using dftest::ChildOptions;
using dftest::HeldOpen;

std::string exe(const std::string &name) { return dftest::kWindows ? name + ".exe" : name; }

// The agent df_pending names, asked of a process of its own; 0 for none.
long long shown_agent() {
    const std::string json = dftest::run({DF_TEST_DF_PENDING, "--json"}).out;
    const std::string field = ",\"agent\":";
    const auto at = json.rfind(field);
    return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + field.size(), nullptr, 10);
}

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
        fs::copy_file(placement.recorder, unpacked / exe("recorder"));
        fs::copy_file(DF_TEST_AGENT, unpacked / "deferred" / exe("df_agent"));
        return (unpacked / exe("recorder")).string();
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
    // df_pending names the agent, the one process of this table's.
    ASSERT_TRUE(eventually([] { return shown_agent() > 0; }));
    const long long agent = shown_agent();
    EXPECT_EQ(agents_of_table(), std::vector<long long>{agent});
    const std::vector<std::string> listed = dftest::lines_of(dftest::run({DF_TEST_DF_PENDING}).out);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "agent: process " + std::to_string(agent));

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
    EXPECT_EQ(agenttest::companion().agent_id, agent);
}

INSTANTIATE_TEST_SUITE_P(Agent, AgentPlacement,
                         testing::Values(Placement{"BesideTheSharedLibrary", false, DF_TEST_RECORDER_SHARED},
                                         Placement{"BesideAStaticProgramUnpackedAnywhere", true, DF_TEST_RECORDER}),
                         dftest::CaseName());

TEST_F(AgentTest, EndsOnceTheTableStaysEmpty) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    record(DF_TEST_RECORDER_SHARED, {"unlink", file});
    ASSERT_TRUE(eventually([] { return agents_of_table().size() == 1; }));
    holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(file); }));
    EXPECT_TRUE(eventually([] { return agents_of_table().empty(); }));
    EXPECT_EQ(registered_agent(), 0);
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
        EXPECT_EQ(dftest::lines_of(a.read_all()), std::vector<std::string>{"rc=0 errno=0"});
        EXPECT_EQ(dftest::lines_of(b.read_all()), std::vector<std::string>{"rc=0 errno=0"});
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    ASSERT_TRUE(eventually([] { return shown_agent() > 0 && agents_of_table().size() == 1; }));
    EXPECT_EQ(agents_of_table(), std::vector<long long>{shown_agent()});
    first_holder.reset();
    second_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(first) && !dftest::exists(second); }));
}

std::string own_version() {
    return std::to_string(DF_VERSION_MAJOR) + "." + std::to_string(DF_VERSION_MINOR) + "." +
           std::to_string(DF_VERSION_PATCH);
}

// An entry recorded with no agent, kept by this process's attachment.
void record_without_agent(const std::string &file) {
    ASSERT_EQ(df_attach(), 0);
    ChildOptions off = agent_on();
    off.env = {{"DF_AGENT", "0"}};
    record(DF_TEST_RECORDER, {"unlink", file}, off);
}

TEST_F(AgentTest, AgentsStartedAtOnceLeaveOneToServe) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    record_without_agent(file);

    const std::string table = dftest::table_object_name();
    std::vector<std::unique_ptr<Child>> agents;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(
            std::make_unique<Child>(std::vector<std::string>{DF_TEST_AGENT, own_version(), table}, agent_on()));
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

// An agent started with arguments that are not its own ends at once, with
// its refusal's status, and neither registers nor carries anything out.
struct Mismatch {
    const char *name;
    bool other_version;
    bool other_table;
};

void PrintTo(const Mismatch &mismatch, std::ostream *out) { *out << mismatch.name; }

class AgentMismatch : public AgentTest, public testing::WithParamInterface<Mismatch> {};

TEST_P(AgentMismatch, EndsWithoutTouchingTheTable) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    record_without_agent(file);
    holder.reset();
    const Mismatch &mismatch = GetParam();
    const std::string version = mismatch.other_version ? "0.0.0-other" : own_version();
    const std::string table = dftest::table_object_name() + (mismatch.other_table ? ".other" : "");
    Child agent({DF_TEST_AGENT, version, table}, agent_on());
    EXPECT_EQ(agent.wait(), 2);
    EXPECT_EQ(registered_agent(), 0);
    EXPECT_TRUE(dftest::exists(file));
    EXPECT_EQ(dftest::pending(), (std::vector<dftest::Entry>{{file, ""}}));
}

const Mismatch kMismatches[] = {
    {"OfAnotherVersion", true, false},
    {"OfAnotherTable", false, true},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentMismatch, testing::ValuesIn(kMismatches), dftest::CaseName());

TEST_F(AgentTest, OneKilledIsReplacedByTheNextDeferral) {
    const std::string first = dir_ / "first";
    const std::string second = dir_ / "second";
    dftest::write_file(first);
    dftest::write_file(second);
    auto first_holder = std::make_unique<HeldOpen>(first);
    auto second_holder = std::make_unique<HeldOpen>(second);
    record(DF_TEST_RECORDER_SHARED, {"unlink", first});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    const long long killed = registered_agent();
    agenttest::kill_process(killed);
    ASSERT_TRUE(eventually([&] { return !agenttest::alive(killed); }));
    EXPECT_EQ(registered_agent(), 0);

    record(DF_TEST_RECORDER_SHARED, {"unlink", second});
    ASSERT_TRUE(eventually([] { return registered_agent() != 0; }));
    EXPECT_NE(registered_agent(), killed);
    first_holder.reset();
    second_holder.reset();
    EXPECT_TRUE(eventually([&] { return !dftest::exists(first) && !dftest::exists(second); }));
}

// Switched off: the entry is recorded, and no start is even asked for (the
// companion says none was), so nothing is racing.
struct SwitchedOff {
    const char *name;
    const char *variable;  // DF_AGENT's value
};

void PrintTo(const SwitchedOff &off, std::ostream *out) { *out << off.name; }

class AgentSwitchedOff : public AgentTest, public testing::WithParamInterface<SwitchedOff> {};

TEST_P(AgentSwitchedOff, RecordsWithoutAskingForAnAgent) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    const HeldOpen holder(file);
    ASSERT_EQ(df_attach(), 0);
    const SwitchedOff &off = GetParam();
    record(DF_TEST_RECORDER_SHARED, {"unlink", file}, ChildOptions{true, "", {{"DF_AGENT", off.variable}}, false});
    const DfCompanion seen = agenttest::companion();
    EXPECT_EQ(dftest::pending().size(), 1U);
    EXPECT_EQ(seen.agent_asked, 0);
    EXPECT_EQ(seen.agent_id, 0);
    EXPECT_TRUE(agents_of_table().empty());
}

const SwitchedOff kSwitchedOff[] = {
    {"WithZero", "0"},
    {"WithOff", "off"},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentSwitchedOff, testing::ValuesIn(kSwitchedOff), dftest::CaseName());

}  // namespace
