#include "journal.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace dfstress {

Journal::Journal(int processes, int rounds) : processes_(processes), rounds_(rounds) {
    const std::size_t slots = sizeof(SlotLog) * static_cast<std::size_t>(processes);
    const std::size_t logs = sizeof(RoundLog) * static_cast<std::size_t>(processes) * rounds;
    size_ = slots + logs;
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
    int used = 0;
    const char *rest = path + dir_.size();
    if (std::sscanf(rest, "/s%d/r%d.%c%n", s, r, kind, &used) != 3 || rest[used] != '\0') return false;
    // Only the canonical spelling, so that a path maps to one file.
    return file(*s, *r, *kind) == path;
}

}  // namespace dfstress
