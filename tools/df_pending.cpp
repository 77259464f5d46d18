// df_pending: shows the operations waiting in the table that this user's
// processes share, and with --flush carries out what can be done now.
//
// Listing reads the table through df_snapshot, under its lock, and never
// changes it or creates it.  --flush goes through the module's own flush,
// so it does exactly what the next close in any process would do.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "deferred/deferred.h"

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
    "made through the deferred module after which they can succeed.\n"
    "\n"
    "  --flush  carry out now what can be done, through the module, and report\n"
    "           which operations finished and which are still pending\n"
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

// Operations with their 1-based positions in the table.
using Numbered = std::vector<std::pair<std::size_t, Operation>>;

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

// The table's live entries, or nullopt with errno set when it cannot be
// read (ENOENT: there is no table yet).
std::optional<std::vector<Operation>> read_table() {
    PendingTable table;
    if (df_snapshot(&table) != 0) return std::nullopt;
    std::vector<Operation> operations;
    for (int i = 0; i < table.count; ++i) {
        const PendingEntry &entry = table.entries[i];
        // The snapshot is terminated within each field; strnlen keeps that local.
        operations.push_back({std::string(entry.source, strnlen(entry.source, DF_PATH_SIZE)),
                              std::string(entry.target, strnlen(entry.target, DF_PATH_SIZE))});
    }
    return operations;
}

std::string reason(int error) {
    switch (error) {
    case EACCES:
        return "the object under the table's name belongs to another user or others may write it";
    case EINVAL:
        return "the object under the table's name is not a table, or DF_TABLE_NAMESPACE is malformed";
    case ENOEXEC:  // the module's answer on every platform for a table another build laid out otherwise
        return "the table under that name was made by a build of the module of another format (another version)";
    default:
        return std::strerror(error);
    }
}

// A path on one line: backslash and control characters escaped as in C.
std::string text(const std::string &path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, min = 0x80, code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, min = 0x800, code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xc0u) != 0x80) return 0;
        code = (code << 6) | (at(i + k) & 0x3fu);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return code < min || code > 0x10ffff || surrogate ? 0 : length;
}

// A JSON string.  Paths are bytes: a byte that is not part of valid UTF-8
// becomes U+FFFD, so that the document stays valid JSON.
std::string json(const std::string &path) {
    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte >= 0x80) {
            const std::size_t length = utf8_length(path, i);
            out += length == 0 ? std::string("\\ufffd") : path.substr(i, length);
            i += length == 0 ? 1 : length;
            continue;
        }
        if (path[i] == '"' || path[i] == '\\') {
            out += '\\';
            out += path[i];
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += path[i];
        }
        ++i;
    }
    return out + "\"";
}

std::string text_line(const std::string &first, const Operation &op) {
    std::string line = first + "\t" + op.kind() + "\t" + text(op.source);
    if (!op.removal()) line += "\t" + text(op.target);
    return line + "\n";
}

std::string json_entry(std::size_t position, const Operation &op) {
    return R"({"position":)" + std::to_string(position) + R"(,"operation":")" + op.kind() + R"(","source":)" +
           json(op.source) + R"(,"target":)" + (op.removal() ? "null" : json(op.target)) + "}";
}

std::string json_list(const Numbered &entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ",";
        out += json_entry(entries[i].first, entries[i].second);
    }
    return out + "]";
}

Numbered numbered(const std::vector<Operation> &operations) {
    Numbered entries;
    for (std::size_t i = 0; i < operations.size(); ++i) entries.emplace_back(i + 1, operations[i]);
    return entries;
}

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

int cannot_read() {
    const int error = errno;
    std::cerr << "df_pending: cannot read the table: " << reason(error) << "\n";
    return kCannotRead;
}

int list(const Options &options) {
    const auto operations = read_table();
    if (!operations && errno != ENOENT) return cannot_read();
    if (options.json) {
        const std::size_t count = operations ? operations->size() : 0;
        std::cout << "{\"table\":" << (operations ? "true" : "false") << ",\"count\":" << count
                  << ",\"entries\":" << json_list(operations ? numbered(*operations) : Numbered{}) << "}\n";
        return kSuccess;
    }
    if (!operations) {
        std::cout << "no table yet: nothing is pending\n";
        return kSuccess;
    }
    std::cout << "position\toperation\tsource\ttarget\n";
    for (std::size_t i = 0; i < operations->size(); ++i)
        std::cout << text_line(std::to_string(i + 1), (*operations)[i]);
    std::cout << plural(operations->size(), "pending operation") << "\n";
    return kSuccess;
}

int flush(const Options &options) {
    const auto before = read_table();
    if (!before && errno != ENOENT) return cannot_read();
    if (!before) {
        // Nothing to carry out, and no table is created for it.
        if (options.json) {
            std::cout << "{\"table\":false,\"finished\":[],\"pending\":[]}\n";
        } else {
            std::cout << "no table yet: nothing to carry out\n";
        }
        return kSuccess;
    }
    // A process's first flush only attaches: attach first, then flush.
    if (df_attach() != 0 || df_flush() != 0) {
        std::cerr << "df_pending: cannot flush: the table or its lock cannot be reached\n";
        return kCannotRead;
    }
    const auto after = read_table();
    if (!after) return cannot_read();

    // A flush removes entries and keeps the others in order; other
    // processes may append meanwhile.  So the entries still pending are a
    // subsequence of those before, followed by new ones.
    Numbered finished;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < before->size(); ++i) {
        if (kept < after->size() && (*after)[kept] == (*before)[i]) {
            ++kept;
        } else {
            finished.emplace_back(i + 1, (*before)[i]);
        }
    }
    if (options.json) {
        std::cout << R"({"table":true,"finished":)" << json_list(finished) << R"(,"pending":)"
                  << json_list(numbered(*after)) << "}\n";
        return kSuccess;
    }
    std::cout << "status\toperation\tsource\ttarget\n";
    for (const auto &entry : finished) std::cout << text_line("finished", entry.second);
    for (const auto &op : *after) std::cout << text_line("pending", op);
    std::cout << finished.size() << " finished, " << after->size() << " pending\n";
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
