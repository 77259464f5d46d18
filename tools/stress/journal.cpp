#include "journal.h"

#include <sys/mman.h>

#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace dfstress {

namespace {

// Takes `prefix` off the front of `text`; false when `text` does not start
// with it.
bool take(std::string_view *text, std::string_view prefix) {
    if (text->substr(0, prefix.size()) != prefix) return false;
    text->remove_prefix(prefix.size());
    return true;
}

// Takes a decimal int off the front of `text`; false when there is none or
// it does not fit.
bool take_number(std::string_view *text, int *value) {
    const char *end = text->data() + text->size();
    const auto [after, error] = std::from_chars(text->data(), end, *value);
    if (error != std::errc()) return false;
    text->remove_prefix(static_cast<std::size_t>(after - text->data()));
    return true;
}

}  // namespace

Journal::Journal(int processes, int rounds) : processes_(processes), rounds_(rounds) {
    const std::size_t slots = sizeof(SlotLog) * static_cast<std::size_t>(processes);
    const std::size_t logs = sizeof(RoundLog) * static_cast<std::size_t>(processes) * rounds;
    size_ = slots + logs;
    // An anonymous mapping takes no descriptor: -1 is what mmap asks for.
    // cppcheck-suppress invalidFunctionArg
    memory_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED) throw std::runtime_error("cannot map the journal");
    // The mapping is zero-filled: every round starts untried.
    slots_ = static_cast<SlotLog *>(memory_);
    rounds_log_ = reinterpret_cast<RoundLog *>(static_cast<char *>(memory_) + slots);
    for (int s = 0; s < processes; ++s) new (&slots_[s]) SlotLog{{-1}, {0}};
    static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "shared between processes");
    static_assert(std::atomic<std::int32_t>::is_always_lock_free, "shared between processes");
}

Journal::~Journal() { munmap(memory_, size_); }

bool Names::parse(const char *path, int *s, int *r, char *kind) const {
    if (std::strncmp(path, dir_.c_str(), dir_.size()) != 0) return false;
    std::string_view rest(path + dir_.size());
    if (!take(&rest, "/s") || !take_number(&rest, s) || !take(&rest, "/r") || !take_number(&rest, r) ||
        !take(&rest, ".") || rest.size() != 1) {
        return false;
    }
    *kind = rest.front();
    // Only the canonical spelling, so that a path maps to one file.
    return file(*s, *r, *kind) == path;
}

}  // namespace dfstress
