// Each round makes two files, holds both open, removes one and renames the
// other through the module while they are open (so that the emulation
// refuses and the module defers), and closes them in a way the round's
// random draw chooses: through df_close or df_fclose in either order, with
// plain closes followed by df_flush, or one round later.
#include "worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <thread>

#include "deferred/deferred.h"

namespace dfstress {

namespace {

// errno before a wrapper call: 0 after it means deferred, this means done.
constexpr int kUntouched = 9999;
constexpr unsigned kPauseMicroseconds = 1000;

struct Handle {
    int fd = -1;
    std::FILE *stream = nullptr;
};

bool make_file(const std::string &path, const std::string &content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

bool open_handle(const std::string &path, bool as_stream, Handle *handle) {
    if (as_stream) {
        handle->stream = std::fopen(path.c_str(), "re");
        return handle->stream != nullptr;
    }
    handle->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return handle->fd >= 0;
}

void close_through_module(const Handle &handle) {
    if (handle.stream != nullptr) {
        df_fclose(handle.stream);
    } else {
        df_close(handle.fd);
    }
}

void close_plainly(const Handle &handle) {
    if (handle.stream != nullptr) {
        std::fclose(handle.stream);
    } else {
        close(handle.fd);
    }
}

Outcome outcome_of(int rc) {
    if (rc != 0) return Outcome::kRefused;
    return errno == 0 ? Outcome::kDeferred : Outcome::kDone;
}

class Worker {
public:
    Worker(const Journal &journal, const Names &names, int s, std::uint64_t seed)
        : journal_(journal), names_(names), slot_(s), seed_(seed) {}

    int run() {
        const std::string dir = names_.slot_dir(slot_);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            complain("mkdir " + dir);
            return 3;
        }
        for (int r = journal_.slot(slot_).round.load() + 1; r < journal_.rounds(); ++r) {
            if (!round(r)) return 3;
        }
        while (!carried_.empty()) {
            close_through_module(carried_.front());
            carried_.pop_front();
        }
        journal_.slot(slot_).finished.store(1);
        return 0;
    }

private:
    bool round(int r) {
        std::mt19937_64 random(seed_ ^ (static_cast<std::uint64_t>(slot_) << 40) ^ static_cast<std::uint64_t>(r));
        // A pause of up to a millisecond between rounds, as a program works
        // between its calls: the workers' rounds interleave instead of
        // queueing for the lock all at once.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % kPauseMicroseconds));
        journal_.slot(slot_).round.store(r);
        const std::string removed = names_.file(slot_, r, 'u');
        const std::string moved = names_.file(slot_, r, 'm');
        const std::string target = names_.file(slot_, r, 't');
        if (!make_file(removed, "u\n") || !make_file(moved, Names::moved_content(slot_, r))) {
            return complain("cannot make the files of round " + std::to_string(r));
        }
        if (random() % 3 == 0 && !make_file(target, Names::kOldTarget)) return complain("cannot make " + target);
        Handle removed_handle;
        Handle moved_handle;
        if (!open_handle(removed, random() % 2 == 0, &removed_handle) ||
            !open_handle(moved, random() % 2 == 0, &moved_handle)) {
            return complain("cannot open the files of round " + std::to_string(r));
        }

        RoundLog &log = journal_.round(slot_, r);
        log.removal.store(static_cast<std::uint8_t>(Outcome::kTried));
        errno = kUntouched;
        int rc = df_unlink(removed.c_str());
        log.removal.store(static_cast<std::uint8_t>(outcome_of(rc)));

        log.rename.store(static_cast<std::uint8_t>(Outcome::kTried));
        errno = kUntouched;
        rc = df_rename(moved.c_str(), target.c_str());
        log.rename.store(static_cast<std::uint8_t>(outcome_of(rc)));

        // How the round's files are closed.  A file closed through the
        // module while the other is still open makes every flush that runs
        // meanwhile try that one in vain (each try a look through /proc), so
        // the closes that leave nothing open come more often.
        const unsigned draw = random() % 20;
        if (draw < 1) {
            close_through_module(removed_handle);
            close_through_module(moved_handle);
        } else if (draw < 2) {
            close_through_module(moved_handle);
            close_through_module(removed_handle);
        } else if (draw < 11) {
            close_plainly(removed_handle);
            close_through_module(moved_handle);
        } else if (draw < 19) {
            close_plainly(moved_handle);
            close_plainly(removed_handle);
            df_flush();
        } else {
            // Held into the next round, and closed there after its own.
            carried_.push_back(removed_handle);
            carried_.push_back(moved_handle);
            return true;
        }
        while (!carried_.empty()) {
            close_through_module(carried_.front());
            carried_.pop_front();
        }
        return true;
    }

    bool complain(const std::string &what) const {
        std::fprintf(stderr, "stress: worker %d: %s\n", slot_, what.c_str());
        return false;
    }

    const Journal &journal_;
    const Names &names_;
    const int slot_;
    const std::uint64_t seed_;
    std::deque<Handle> carried_;
};

}  // namespace

int run_worker(const Journal &journal, const Names &names, int s, std::uint64_t seed) {
    return Worker(journal, names, s, seed).run();
}

}  // namespace dfstress
