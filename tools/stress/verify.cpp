/*
 * Compares three records of the same operations, the table's slots, the journal's outcomes and the
 * files on disk, and adds each disagreement to the caller's tally. check_table works from slot to
 * journal: it parses a slot's source path back into worker, round and kind, then looks up what
 * that worker logged. check_files works from journal to disk, and consults the table only for
 * deferred operations. It needs workers that have ended and the table copy taken after the final
 * flush, while check_table can also run between kills.
 */
#include "verify.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "table.h"

namespace dfstress {

namespace {

constexpr int kMostReported = 20;

bool exists(const std::string &path) {
    // lstat looks at the name itself, so a symbolic link would count as existing even if it
    // pointed nowhere.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The file's content; nothing when there is no such file.
std::optional<std::string> content_of(const std::string &path) {
    // Tested first so that a missing file gives nullopt and an empty one an empty string; the
    // rename checks tell the two apart.
    if (!exists(path)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

Outcome load(const std::atomic<std::uint8_t> &state) { return static_cast<Outcome>(state.load()); }

// Whether a live slot of `table` records source -> target.
bool in_table(const PendingTable &table, const std::string &source, const std::string &target) {
    // Bounded by the array size as well as by count, because check_files still runs after
    // check_table has rejected the count.
    for (int i = 0; i < table.count && i < DF_MAX_ENTRIES; ++i) {
        if (source == table.entries[i].source && target == table.entries[i].target) return true;
    }
    return false;
}

// How a round is named in a report.
std::string round_name(int s, int r) { return "slot " + std::to_string(s) + " round " + std::to_string(r) + ": "; }

}  // namespace

void Verifier::report(const std::string &what) const {
    // Only the printing stops, after 20 messages; callers add to the tally themselves, so the
    // totals stay exact.
    if (reported_++ < kMostReported) std::fprintf(stderr, "stress: %s\n", what.c_str());
}

void Verifier::check_table(const PendingTable &table, bool settled, Tally *tally) const {
    if (table.count < 0 || table.count > DF_MAX_ENTRIES) {
        ++tally->corrupt;
        report("count " + std::to_string(table.count) + " outside 0..100");
        // No slot is looked at after a bad count, since the loop below trusts it as its bound.
        return;
    }
    for (int i = 0; i < table.count; ++i) {
        const PendingEntry &entry = table.entries[i];
        if (!settled && entry.source[0] == '\0') continue;
        if (!df_well_formed(entry)) {
            ++tally->corrupt;
            report("slot " + std::to_string(i) + " is not well formed");
            continue;
        }
        int s = 0;
        int r = 0;
        char kind = 0;
        // The range tests must come before journal_.round(s, r), which is indexed with numbers
        // read from the table.
        bool known = names_.parse(entry.source, &s, &r, &kind) && s >= 0 && s < journal_.processes() && r >= 0 &&
                     r < journal_.rounds();
        if (known) {
            const RoundLog &log = journal_.round(s, r);
            const Outcome outcome = load(kind == 'u' ? log.removal : log.rename);
            const std::string target = kind == 'm' ? names_.file(s, r, 't') : "";
            // kTried is accepted beside kDeferred because the worker logs the outcome only after
            // the call returns: it may be killed in between, or still be about to log it. A slot
            // whose outcome is kDone or kRefused is corrupt.
            known = (kind == 'u' || kind == 'm') && target == entry.target &&
                    (outcome == Outcome::kTried || outcome == Outcome::kDeferred);
        }
        if (!known) {
            ++tally->corrupt;
            report(std::string("slot ") + std::to_string(i) + " records an operation nobody deferred: " + entry.source +
                   " -> " + entry.target);
        }
    }
}

void Verifier::check_files(const PendingTable &table, Tally *tally) const {
    for (int s = 0; s < journal_.processes(); ++s) {
        for (int r = 0; r < journal_.rounds(); ++r) {
            check_removal(table, s, r, tally);
            check_rename(table, s, r, tally);
        }
    }
}

// The removal.
void Verifier::check_removal(const PendingTable &table, int s, int r, Tally *tally) const {
    const std::string removed = names_.file(s, r, 'u');
    const bool removed_gone = !exists(removed);
    switch (load(journal_.round(s, r).removal)) {
    case Outcome::kDeferred:
        ++tally->deferred;
        // A file already gone passes whether or not its slot remains; a file still there needs its
        // slot.
        if (!removed_gone && !in_table(table, removed, "")) {
            ++tally->lost;
            report(round_name(s, r) + "deferred removal neither done nor pending");
        }
        break;
    case Outcome::kDone:
        if (!removed_gone) {
            ++tally->corrupt;
            report(round_name(s, r) + "removal reported done, file still there");
        }
        break;
    case Outcome::kRefused:
        if (removed_gone) {
            ++tally->corrupt;
            report(round_name(s, r) + "removal reported failed, file gone");
        }
        break;
    default:  // untried, or the worker was killed during the call
        break;
    }
}

// The rename: "moved" means the file is under its new name with its own
// content and gone from the old; "stayed" the opposite.
void Verifier::check_rename(const PendingTable &table, int s, int r, Tally *tally) const {
    const std::string moved = names_.file(s, r, 'm');
    const std::string target = names_.file(s, r, 't');
    const std::string mine = Names::moved_content(s, r);
    const std::optional<std::string> source_now = content_of(moved);
    const std::optional<std::string> target_now = content_of(target);
    // The worker creates the target beforehand in about one round in three, so both no target and
    // the old content mean untouched.
    const bool target_untouched = !target_now || *target_now == Names::kOldTarget;
    // An empty optional never equals a string, so a missing target cannot count as arrived.
    const bool arrived = !source_now && target_now == mine;
    const bool stayed = source_now == mine && target_untouched;
    switch (load(journal_.round(s, r).rename)) {
    case Outcome::kDeferred:
        ++tally->deferred;
        // With the source gone and the target still holding its old content, neither state is
        // true, and the rename is lost even if its slot remains.
        if (!arrived && !(stayed && in_table(table, moved, target))) {
            ++tally->lost;
            report(round_name(s, r) + "deferred rename neither done nor pending");
        }
        break;
    case Outcome::kDone:
        if (!arrived) {
            ++tally->corrupt;
            report(round_name(s, r) + "rename reported done, not done");
        }
        break;
    case Outcome::kRefused:
        if (!stayed) {
            ++tally->corrupt;
            report(round_name(s, r) + "rename reported failed, files changed");
        }
        break;
    case Outcome::kTried:
        // A worker killed in the call never logs the answer, and its replacement starts at the
        // next round, so either whole effect is allowed but no mixture.
        if (!arrived && !stayed) {
            ++tally->corrupt;
            report(round_name(s, r) + "rename half done or done to another effect");
        }
        break;
    case Outcome::kUntried:
        // Missing or partly written files are no breach here, as the worker may have died while
        // making them; only this round's content under the target name is.
        if (target_now == mine) {
            ++tally->corrupt;
            report(round_name(s, r) + "rename carried out though never asked");
        }
        break;
    }
}

}  // namespace dfstress
