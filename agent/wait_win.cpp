// The agent's waiting on Windows.  Nothing tells a process that another
// one closed a file, so a file that stays held is retried on a schedule
// that backs off: kFirstMs after a change (a wake, or the pending entries
// changing), doubling, at most once every kLongestMs.  A deferral wakes
// the agent through an auto-reset event, "<table name>.agent", that the
// agent makes with the module's security (owned by the user, usable by
// that user alone) and uses only when it is the user's own; without it,
// new entries are found by the retries alone.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "wait.h"
#include "win/win.h"

namespace df_agent {

namespace {

constexpr int kFirstMs = 10;
constexpr int kLongestMs = 1000;

// What identifies the pending entries: a change of it restarts the back-off.
std::string fingerprint(const PendingTable &table) {
    std::string all;
    for (int i = 0; i < table.count; ++i) {
        const PendingEntry &entry = table.entries[i];
        all.append(entry.source, strnlen(entry.source, sizeof entry.source)) += '\n';
        all.append(entry.target, strnlen(entry.target, sizeof entry.target)) += '\n';
    }
    return all;
}

}  // namespace

// Nothing to undo: the agent runs without a console and its start leaves
// it nothing else.  Errors never raise a dialog box.
void prepare_process() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX); }

struct Waiter::State {
    HANDLE wake = nullptr;
    int delay_ms = kFirstMs;
    std::string seen;
};

Waiter::Waiter(const char *table) : state_(new State) {
    df_win::Security security;
    if (!df_win::make_security(&security)) return;
    const std::string name = std::string(table) + df_win::kWakeSuffix;
    HANDLE event = CreateEventA(&security.attributes, FALSE, FALSE, name.c_str());
    if (event == nullptr) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS && !df_win::owned_by_caller(event)) {
        CloseHandle(event);
        return;
    }
    state_->wake = event;
}

Waiter::~Waiter() {
    if (state_->wake != nullptr) CloseHandle(state_->wake);
}

void Waiter::before_walk(const PendingTable & /*table*/) {}

int Waiter::after_walk(const PendingTable &table) {
    std::string now = fingerprint(table);
    if (now != state_->seen) {
        state_->seen.swap(now);
        state_->delay_ms = kFirstMs;
    }
    // Nothing pending: only a wake can bring work, or the retries when
    // there is no event to be woken by.
    if (table.count == 0) return state_->wake != nullptr ? -1 : kLongestMs;
    const int delay = state_->delay_ms;
    state_->delay_ms = std::min(delay * 2, kLongestMs);
    return delay;
}

void Waiter::wait(int timeout_ms) {
    const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (state_->wake == nullptr) {
        Sleep(limit == INFINITE ? kLongestMs : limit);
        return;
    }
    if (WaitForSingleObject(state_->wake, limit) == WAIT_OBJECT_0) {
        state_->delay_ms = kFirstMs;
        Sleep(kYieldMs);
    }
}

}  // namespace df_agent
