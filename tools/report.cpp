// Listing reads the table through df_snapshot and never changes it or
// creates it.  --flush goes through the module's own flush, so it does
// exactly what the next close in any process would do, and reports what
// that flush did with each entry.  The table and the report are large
// (52 KB and more): they are kept in static storage, not on the stack,
// which is small on OS/2.
#include "report.h"

#include <cerrno>
#include <cstring>

#include "deferred/deferred.h"
#include "escape.h"
#include "table.h"

namespace dfpending {

namespace {

const int kSuccess = 0;
const int kCannotRead = 1;
const int kUsageError = 2;

const char *const kUsage =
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
    bool flush;
    bool json;
    bool help;
    bool name;
};

bool is(const char *arg, const char *option) { return std::strcmp(arg, option) == 0; }

// False, with the reason written to err, for a usage error.
bool parse(int argc, char **argv, Options *options, Output &err) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (is(arg, "--flush")) {
            options->flush = true;
        } else if (is(arg, "--json")) {
            options->json = true;
        } else if (is(arg, "--name")) {
            options->name = true;
        } else if (is(arg, "--help") || is(arg, "-h")) {
            options->help = true;
        } else {
            err.put("df_pending: unknown argument '");
            err.put(arg);
            err.put("'\n");
            return false;
        }
    }
    if (options->name && (options->flush || options->json)) {
        err.put("df_pending: --name goes alone\n");
        return false;
    }
    return true;
}

// The length of a path field: terminated within it by the module, and
// never read past it.
std::size_t field_length(const char *field) {
    const void *end = std::memchr(field, '\0', DF_PATH_SIZE);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - field) : DF_PATH_SIZE;
}

bool removal(const PendingEntry &entry) { return entry.target[0] == '\0'; }

// One entry of a listing or of a flush's report: its 1-based position in
// the table and, for a flush, what became of it.
struct Reported {
    Reported(long at, const PendingEntry &e) : position(at), entry(&e), has_result(false), result(DF_RESULT_DONE) {}
    Reported(long at, const PendingEntry &e, DfResult r) : position(at), entry(&e), has_result(true), result(r) {}
    long position;
    const PendingEntry *entry;
    bool has_result;
    DfResult result;
};

const char *reason(int error) {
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
// and, when dropped, the reason), in the order of DfResult.
struct Wording {
    const char *text;
    const char *result;
    const char *reason;
};

const Wording kWordings[] = {
    {"carried out", "carried out", nullptr},
    {"waiting (held open)", "waiting", "held open"},
    {"dropped (its file is gone)", "dropped", "file gone"},
    {"dropped (another file now)", "dropped", "another file"},
    {"dropped (can never succeed)", "dropped", "cannot succeed"},
    {"dropped (slot damaged)", "dropped", "slot damaged"},
};
static_assert(sizeof kWordings / sizeof kWordings[0] == DF_RESULT_UNREADABLE + 1, "a wording for each result");

// A result outside DfResult is a damaged slot's.
const Wording &wording(DfResult result) {
    const int last = static_cast<int>(sizeof kWordings / sizeof kWordings[0]) - 1;
    const int i = static_cast<int>(result);
    return kWordings[i >= 0 && i < last ? i : last];
}

void text_line(Output &out, const Reported &r) {
    out.number(r.position);
    out.put('\t');
    if (r.has_result) {
        out.put(wording(r.result).text);
        out.put('\t');
    }
    out.put(removal(*r.entry) ? "remove\t" : "rename\t");
    text(out, r.entry->source, field_length(r.entry->source));
    if (!removal(*r.entry)) {
        out.put('\t');
        text(out, r.entry->target, field_length(r.entry->target));
    }
    out.put('\n');
}

// From here to the flush, JSON is spelt with escaped quotes: Open Watcom
// has no raw strings.
// NOLINTBEGIN(modernize-raw-string-literal)
void json_entry(Output &out, const Reported &r) {
    out.put("{\"position\":");
    out.number(r.position);
    out.put(removal(*r.entry) ? ",\"operation\":\"remove\"" : ",\"operation\":\"rename\"");
    out.put(",\"source\":");
    json(out, r.entry->source, field_length(r.entry->source));
    out.put(",\"target\":");
    if (removal(*r.entry)) {
        out.put("null");
    } else {
        json(out, r.entry->target, field_length(r.entry->target));
    }
    if (r.has_result) {
        const Wording &w = wording(r.result);
        out.put(",\"result\":\"");
        out.put(w.result);
        out.put('"');
        if (w.reason != nullptr) {
            out.put(",\"reason\":\"");
            out.put(w.reason);
            out.put('"');
        }
    }
    out.put('}');
}

// One entry in the chosen form; `first` tells a JSON list's first member.
void entry_out(Output &out, const Options &options, const Reported &r, bool *first) {
    if (!options.json) {
        text_line(out, r);
        return;
    }
    if (!*first) out.put(',');
    *first = false;
    json_entry(out, r);
}

int cannot_read(Output &err) {
    const int error = errno;
    err.put("df_pending: cannot read the table: ");
    err.put(reason(error));
    err.put('\n');
    return kCannotRead;
}

// A copy of the table.  read_table fills it, or gives false with errno
// set when the table cannot be read (ENOENT: there is no table yet).
PendingTable table_copy;

bool read_table() { return df_snapshot(&table_copy) == 0; }

// A count of slots within the table's bounds, whatever a faulty program
// of the platform left in it.
int bounded(int count) {
    if (count < 0) return 0;
    return count > DF_MAX_ENTRIES ? DF_MAX_ENTRIES : count;
}

// A slot emptied when a call changed its entry, until a walk drops it.
bool live(int i) { return table_copy.entries[i].source[0] != '\0'; }

void listed_entries(Output &out, const Options &options) {
    bool first = true;
    for (int i = 0; i < bounded(table_copy.count); ++i) {
        if (live(i)) entry_out(out, options, Reported(i + 1L, table_copy.entries[i]), &first);
    }
}

int list(Output &out, Output &err, const Options &options) {
    if (!read_table()) {
        if (errno != ENOENT) return cannot_read(err);
        out.put(options.json ? "{\"table\":false,\"count\":0,\"entries\":[]}\n" : "no table yet: nothing is pending\n");
        return kSuccess;
    }
    int count = 0;
    for (int i = 0; i < bounded(table_copy.count); ++i) {
        if (live(i)) ++count;
    }
    // The process id of the agent that serves the table, 0 when none does.
    int agent = df_agent_id();
    if (agent < 0) agent = 0;
    if (options.json) {
        out.put("{\"table\":true,\"count\":");
        out.number(count);
        out.put(",\"entries\":[");
        listed_entries(out, options);
        out.put("],\"agent\":");
        if (agent != 0) {
            out.number(agent);
        } else {
            out.put("null");
        }
        out.put("}\n");
        return kSuccess;
    }
    out.put("position\toperation\tsource\ttarget\n");
    listed_entries(out, options);
    out.number(count);
    out.put(count == 1 ? " pending operation\n" : " pending operations\n");
    out.put("agent: ");
    if (agent != 0) {
        out.put("process ");
        out.number(agent);
    } else {
        out.put("none");
    }
    out.put('\n');
    return kSuccess;
}

DfResult result_of(const DfReportEntry &entry) { return static_cast<DfResult>(entry.result); }

DfFlushReport flush_report;

int flush(Output &out, Output &err, const Options &options) {
    if (!read_table()) {
        if (errno != ENOENT) return cannot_read(err);
        // Nothing to carry out, and no table is created for it.
        out.put(options.json ? "{\"table\":false,\"finished\":[],\"pending\":[]}\n"
                             : "no table yet: nothing to carry out\n");
        return kSuccess;
    }
    // The module's report of its own walk: each entry as the flush found
    // it, so that identical entries keep their own positions.  An entry
    // that stays is listed at its position afterwards, after those that
    // left.
    if (df_flush_report(&flush_report) != 0) {
        err.put("df_pending: cannot flush: the table or its lock cannot be reached\n");
        return kCannotRead;
    }
    const int n = bounded(flush_report.count);
    out.put(options.json ? "{\"table\":true,\"finished\":[" : "position\tresult\toperation\tsource\ttarget\n");
    long carried_out = 0;
    long dropped = 0;
    long waiting = 0;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const DfReportEntry &e = flush_report.entries[i];
        const DfResult result = result_of(e);
        if (result == DF_RESULT_WAITING) continue;
        entry_out(out, options, Reported(e.position, e.entry, result), &first);
        if (result == DF_RESULT_DONE) {
            ++carried_out;
        } else {
            ++dropped;
        }
    }
    if (options.json) out.put("],\"pending\":[");
    first = true;
    for (int i = 0; i < n; ++i) {
        const DfReportEntry &e = flush_report.entries[i];
        const DfResult result = result_of(e);
        if (result != DF_RESULT_WAITING) continue;
        entry_out(out, options, Reported(e.kept_position, e.entry, result), &first);
        ++waiting;
    }
    if (options.json) {
        out.put("]}\n");
        return kSuccess;
    }
    out.number(carried_out);
    out.put(" carried out, ");
    out.number(dropped);
    out.put(" dropped, ");
    out.number(waiting);
    out.put(" waiting\n");
    return kSuccess;
}
// NOLINTEND(modernize-raw-string-literal)

}  // namespace

int run(int argc, char **argv, Output &out, Output &err) {
    Options options = {false, false, false, false};
    if (!parse(argc, argv, &options, err)) {
        err.put(kUsage);
        return kUsageError;
    }
    if (options.help) {
        out.put(kUsage);
        return kSuccess;
    }
    if (options.name) {
        char name[256];
        if (df_table_name(name, sizeof name) != 0) {
            err.put("df_pending: ");
            err.put(reason(errno));
            err.put('\n');
            return kCannotRead;
        }
        out.put(name);
        out.put('\n');
        return kSuccess;
    }
    return options.flush ? flush(out, err, options) : list(out, err, options);
}

}  // namespace dfpending
