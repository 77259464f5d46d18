// What the agent's tests share: recorders that defer one operation and
// exit at once, the agent they start, and the platform's way to find and
// end the agents of this test's table (agent_linux.cpp, agent_win32.cpp).
#ifndef DEFERRED_TESTS_AGENT_TEST_H
#define DEFERRED_TESTS_AGENT_TEST_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform.h"

namespace agenttest {

// Waits until `done` holds, at most a generous deadline.
bool eventually(const std::function<bool()> &done);

// Under the refusing platform's rules, with the agent switched on.
dftest::ChildOptions agent_on();

// Runs a recorder to its end: it defers one operation and exits.  Its
// output reaching its end shows that nothing it started kept the pipe.
void record(const std::string &recorder, const std::vector<std::string> &operation,
            const dftest::ChildOptions &options = agent_on());

// The agent registered in the table, asked through the module (which then
// keeps this process attached to the table); 0 when none.
long long registered_agent();

// The table's companion, read as a process of the module reads it.
DfCompanion companion();

// The platform's part: the live agent processes of this test's table, and
// ending one as SIGKILL does.
std::vector<long long> agents_of_table();
bool alive(long long pid);
void kill_process(long long pid);

// Ends the test's agents, so that the next test starts from none.
void end_agents();

class AgentTest : public testing::Test {
protected:
    void TearDown() override { end_agents(); }
    dftest::TempDir dir_;
};

}  // namespace agenttest

#endif  // DEFERRED_TESTS_AGENT_TEST_H
