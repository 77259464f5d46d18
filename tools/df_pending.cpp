// df_pending: shows the operations waiting in the table that this user's
// processes share, and with --flush carries out what can be done now.
//
// Listing reads the table through df_snapshot and never changes it or
// creates it.  --flush goes through the module's own flush, so it does
// exactly what the next close in any process would do, and reports what
// that flush did with each entry (deferred/table.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "deferred/deferred.h"
#include "escape.h"
#include "table.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kCannotRead = 1;
constexpr int kUsageError = 2;

constexpr const char *kUsage =
    "usage: df_pending [--flush] [--json]\n"
    "       df_pending --name\n"
    "       df_pending --help\n"
    "\n"
    "Lists the removals and renames that wait in the table shared by this\n"
    "user's processes, oldest first: they are carried out by the next close\n"
    "made through the deferred module after which they can succeed, or by\n"
    "the agent, which the last line names when one serves the table.\n"
    "\n"
    "  --flush  carry out now what can be done, through the module, and report\n"
    "           for each operation whether it was carried out, still waits, or\n"
    "           was dropped, and why\n"
    "  --json   print the same as one JSON document\n"
    "  --name   print the platform's name of the table this user's processes use\n"
    "  --help   print this text\n"
    "\n"
    "Exit status: 0 on success (also when there is no table yet), 1 when the\n"
    "table cannot be read or flushed, 2 for a usage error.\n";

struct Options {
    bool flush = false;
    bool json = false;
    bool help = false;
    bool name = false;
};

// One recorded operation; an empty target means removal.
struct Operation {
    std::string source;
    std::string target;

    bool removal() const { return target.empty(); }
    const char *kind() const { return removal() ? "remove" : "rename"; }
    bool operator==(const Operation &other) const { return source == other.source && target == other.target; }
};

// One entry of a listing or of a flush's report: its 1-based position in
// the table and, for a flush, what became of it.
struct Reported {
    std::size_t position;
    Operation op;
    std::optional<DfResult> result;
};
using Report = std::vector<Reported>;

std::optional<Options> parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--flush") {
            options.flush = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--name") {
            options.name = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            std::cerr << "df_pending: unknown argument '" << arg << "'\n";
            return std::nullopt;
        }
    }
    if (options.name && (options.flush || options.json)) {
        std::cerr << "df_pending: --name goes alone\n";
        return std::nullopt;
    }
    return options;
}

Operation operation_of(const PendingEntry &entry) {
    // Terminated within each field by the module; strnlen keeps that local.
    return {std::string(entry.source, strnlen(entry.source, DF_PATH_SIZE)),
            std::string(entry.target, strnlen(entry.target, DF_PATH_SIZE))};
}

// The table's live entries, or nullopt with errno set when it cannot be
// read (ENOENT: there is no table yet).
std::optional<Report> read_table() {
    PendingTable table;
    if (df_snapshot(&table) != 0) return std::nullopt;
    Report entries;
    for (int i = 0; i < table.count; ++i) {
        // A slot emptied when a call changed its entry, until a walk drops it.
        if (table.entries[i].source[0] == '\0') continue;
        entries.push_back({static_cast<std::size_t>(i) + 1, operation_of(table.entries[i]), std::nullopt});
    }
    return entries;
}

std::string reason(int error) {
    switch (error) {
    case EACCES:
        return "the object under the table's name belongs to another user or others may write it";
    case EINVAL:
        return "the object under the table's name is not a table, or DF_TABLE_NAMESPACE is malformed";
    case ENOLCK:
        return "the table is damaged: its lock or companion is missing or not one this module made (its lock "
               "field was overwritten?); no operation can be recorded in it until its objects are removed "
               "(df_pending --name gives their name), once no process uses it";
    case ENOEXEC:  // the module's answer on every platform for a table another build laid out otherwise
        return "the table under that name was made by a build of the module of another format (another "
               "version), which this one cannot share; programs of this build get their refusals until its "
               "objects are removed (df_pending --name gives their name), once no process of that build runs";
    default:
        return std::strerror(error);
    }
}

// What became of an entry, for the text listing and for JSON (the result
// and, when dropped, the reason).
struct Wording {
    const char *text;
    const char *result;
    const char *reason;
};

Wording wording(DfResult result) {
    switch (result) {
    case DF_RESULT_DONE:
        return {"carried out", "carried out", nullptr};
    case DF_RESULT_WAITING:
        return {"waiting (held open)", "waiting", "held open"};
    case DF_RESULT_GONE:
        return {"dropped (its file is gone)", "dropped", "file gone"};
    case DF_RESULT_REPLACED:
        return {"dropped (another file now)", "dropped", "another file"};
    case DF_RESULT_FAILED:
        return {"dropped (can never succeed)", "dropped", "cannot succeed"};
    case DF_RESULT_UNREADABLE:
        break;
    }
    return {"dropped (slot damaged)", "dropped", "slot damaged"};
}

std::string text_line(const Reported &entry) {
    std::string line = std::to_string(entry.position) + "\t";
    if (entry.result) line += std::string(wording(*entry.result).text) + "\t";
    line += std::string(entry.op.kind()) + "\t" + dfpending::text(entry.op.source);
    if (!entry.op.removal()) line += "\t" + dfpending::text(entry.op.target);
    return line + "\n";
}

std::string json_entry(const Reported &entry) {
    const Operation &op = entry.op;
    std::string out = R"({"position":)" + std::to_string(entry.position) + R"(,"operation":")" + op.kind() +
                      R"(","source":)" + dfpending::json(op.source) + R"(,"target":)" +
                      (op.removal() ? "null" : dfpending::json(op.target));
    if (entry.result) {
        const Wording w = wording(*entry.result);
        out += R"(,"result":")" + std::string(w.result) + "\"";
        if (w.reason != nullptr) out += R"(,"reason":")" + std::string(w.reason) + "\"";
    }
    return out + "}";
}

std::string json_list(const Report &entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ",";
        out += json_entry(entries[i]);
    }
    return out + "]";
}

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

int cannot_read() {
    const int error = errno;
    std::cerr << "df_pending: cannot read the table: " << reason(error) << "\n";
    return kCannotRead;
}

int list(const Options &options) {
    const auto entries = read_table();
    if (!entries && errno != ENOENT) return cannot_read();
    // The process id of the agent that serves the table, 0 when none does.
    const int agent = entries ? std::max(df_agent_id(), 0) : 0;
    if (options.json) {
        const std::size_t count = entries ? entries->size() : 0;
        std::cout << "{\"table\":" << (entries ? "true" : "false") << ",\"count\":" << count
                  << ",\"entries\":" << json_list(entries ? *entries : Report{});
        if (entries) std::cout << ",\"agent\":" << (agent != 0 ? std::to_string(agent) : "null");
        std::cout << "}\n";
        return kSuccess;
    }
    if (!entries) {
        std::cout << "no table yet: nothing is pending\n";
        return kSuccess;
    }
    std::cout << "position\toperation\tsource\ttarget\n";
    for (const Reported &entry : *entries) std::cout << text_line(entry);
    std::cout << plural(entries->size(), "pending operation") << "\n";
    std::cout << "agent: " << (agent != 0 ? "process " + std::to_string(agent) : std::string("none")) << "\n";
    return kSuccess;
}

int flush(const Options &options) {
    if (!read_table()) {
        if (errno != ENOENT) return cannot_read();
        // Nothing to carry out, and no table is created for it.
        if (options.json) {
            std::cout << "{\"table\":false,\"finished\":[],\"pending\":[]}\n";
        } else {
            std::cout << "no table yet: nothing to carry out\n";
        }
        return kSuccess;
    }
    // The module's report of its own walk: each entry as the flush found
    // it, so that identical entries keep their own positions.  An entry
    // that stays is listed at its position afterwards.
    static DfFlushReport report;
    if (df_flush_report(&report) != 0) {
        std::cerr << "df_pending: cannot flush: the table or its lock cannot be reached\n";
        return kCannotRead;
    }
    Report finished;
    Report pending;
    std::size_t carried_out = 0;
    for (int i = 0; i < report.count; ++i) {
        const DfReportEntry &entry = report.entries[i];
        const auto result = static_cast<DfResult>(entry.result);
        if (result == DF_RESULT_WAITING) {
            pending.push_back({static_cast<std::size_t>(entry.kept_position), operation_of(entry.entry), result});
        } else {
            finished.push_back({static_cast<std::size_t>(entry.position), operation_of(entry.entry), result});
            if (result == DF_RESULT_DONE) ++carried_out;
        }
    }
    if (options.json) {
        std::cout << R"({"table":true,"finished":)" << json_list(finished) << R"(,"pending":)" << json_list(pending)
                  << "}\n";
        return kSuccess;
    }
    std::cout << "position\tresult\toperation\tsource\ttarget\n";
    for (const Reported &entry : finished) std::cout << text_line(entry);
    for (const Reported &entry : pending) std::cout << text_line(entry);
    std::cout << carried_out << " carried out, " << finished.size() - carried_out << " dropped, " << pending.size()
              << " waiting\n";
    return kSuccess;
}

}  // namespace

int main(int argc, char **argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return kUsageError;
    }
    if (options->help) {
        std::cout << kUsage;
        return kSuccess;
    }
    if (options->name) {
        char name[256];
        if (df_table_name(name, sizeof name) != 0) {
            std::cerr << "df_pending: " << reason(errno) << "\n";
            return kCannotRead;
        }
        std::cout << name << "\n";
        return kSuccess;
    }
    return options->flush ? flush(*options) : list(*options);
}
