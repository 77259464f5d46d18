// The agent on Windows: found among the system's processes by its program
// and the table named on its command line, ended as TerminateProcess ends
// a process, never asked for by a thread that impersonates, and out of
// its recorder's job where the job lets it go.
#include <windows.h>
// After windows.h, whose types they use.
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_test.h"
#include "win/win.h"

namespace agenttest {

namespace {

using df_win::Handle;

// A process's command line, read from its parameters block; empty when it
// cannot be read.
std::string command_line(DWORD pid) {
    const Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (process.get() == nullptr) return "";
    using Query = LONG(WINAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (query == nullptr || query(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        !ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
        return "";
    }
    std::wstring wide(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(
            process.get(), parameters.CommandLine.Buffer, wide.data(), parameters.CommandLine.Length, nullptr)) {
        return "";
    }
    std::string text(wide.size() * 4 + 1, '\0');
    const int n = WideCharToMultiByte(CP_ACP,
                                      0,
                                      wide.c_str(),
                                      static_cast<int>(wide.size()),
                                      text.data(),
                                      static_cast<int>(text.size()),
                                      nullptr,
                                      nullptr);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

}  // namespace

bool alive(long long pid) {
    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    return process.get() != nullptr && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// The live df_agent.exe processes whose last argument is this test's table.
std::vector<long long> agents_of_table() {
    const std::string table = '"' + dftest::table_object_name() + '"';
    std::vector<long long> found;
    const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == nullptr) return found;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
        if (_stricmp(entry.szExeFile, "df_agent.exe") != 0) continue;
        const std::string command = command_line(entry.th32ProcessID);
        const bool last =
            command.size() >= table.size() && command.compare(command.size() - table.size(), table.size(), table) == 0;
        if (last && alive(entry.th32ProcessID)) found.push_back(entry.th32ProcessID);
    }
    return found;
}

void kill_process(long long pid) {
    const Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (process.get() == nullptr) return;
    TerminateProcess(process.get(), dftest::kKilledStatus);
    WaitForSingleObject(process.get(), INFINITE);
}

}  // namespace agenttest

namespace {

using agenttest::agents_of_table;
using agenttest::AgentTest;
using agenttest::Handle;
using dftest::HeldOpen;

// A deferral made by a thread that impersonates (here the process's own
// user, so that the table is the same) asks for no agent; the same
// deferral made as the process itself does.
struct Acting {
    const char *name;
    bool impersonates;
};

void PrintTo(const Acting &acting, std::ostream *out) { *out << acting.name; }

class AgentActing : public AgentTest, public testing::WithParamInterface<Acting> {};

TEST_P(AgentActing, AsksForAnAgentOnlyAsItself) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    const HeldOpen holder(file);
    dftest::set_environment("DF_AGENT", "1");
    const Acting &acting = GetParam();
    const bool impersonates = acting.impersonates;
    int rc = -1;
    int error = -1;
    bool impersonated = false;
    std::thread deferring([&] {
        impersonated = impersonates && ImpersonateSelf(SecurityImpersonation);
        rc = df_unlink(file.c_str());
        error = errno;
        if (impersonated) RevertToSelf();
    });
    deferring.join();
    ASSERT_EQ(impersonated, impersonates);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error, 0);
    const DfCompanion seen = agenttest::companion();
    EXPECT_EQ(dftest::pending().size(), 1U);
    EXPECT_EQ(seen.agent_asked != 0 || seen.agent_id != 0, !impersonates);
}

const Acting kActing[] = {
    {"AsTheProcess", false},
    {"ImpersonatingTheUser", true},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentActing, testing::ValuesIn(kActing), dftest::CaseName());

// A recorder that runs in a job: its agent leaves the job where the job
// allows breakaway, and is started inside it where it does not, and then
// ends with the job.
struct Job {
    const char *name;
    bool breakaway_allowed;
};

void PrintTo(const Job &job, std::ostream *out) { *out << job.name; }

class AgentJob : public AgentTest, public testing::WithParamInterface<Job> {};

TEST_P(AgentJob, LeavesTheRecordersJobWhereItMay) {
    const std::string file = dir_ / "file";
    dftest::write_file(file);
    auto holder = std::make_unique<HeldOpen>(file);
    const Handle job(CreateJobObjectA(nullptr, nullptr));
    ASSERT_NE(job.get(), nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    const Job &kind = GetParam();
    limits.BasicLimitInformation.LimitFlags = kind.breakaway_allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0;
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));

    dftest::set_environment("DF_AGENT", "1");
    std::string command = std::string(DF_TEST_RECORDER_SHARED) + " unlink \"" + file + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessA(
        nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &started));
    const Handle recorder(started.hProcess);
    const Handle thread(started.hThread);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), recorder.get()));
    ASSERT_NE(ResumeThread(thread.get()), static_cast<DWORD>(-1));
    ASSERT_EQ(WaitForSingleObject(recorder.get(), INFINITE), WAIT_OBJECT_0);

    ASSERT_TRUE(agenttest::eventually([] { return agents_of_table().size() == 1; }));
    const long long agent = agents_of_table().front();
    // Ending the job ends the agent only where it is inside it.
    ASSERT_TRUE(TerminateJobObject(job.get(), 1));
    if (kind.breakaway_allowed) {
        holder.reset();
        EXPECT_TRUE(agenttest::eventually([&] { return !dftest::exists(file); }));
        EXPECT_TRUE(agenttest::alive(agent));
    } else {
        EXPECT_TRUE(agenttest::eventually([&] { return !agenttest::alive(agent); }));
    }
}

const Job kJobs[] = {
    {"AllowingBreakaway", true},
    {"RefusingBreakaway", false},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentJob, testing::ValuesIn(kJobs), dftest::CaseName());

}  // namespace
