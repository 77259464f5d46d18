// The figures shared by every platform's df_bench (see loop.h).
#include "loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "deferred/deferred.h"

namespace dfbench {
namespace {

// Opens, each followed by its close, per batch: the whole loop is on the
// clock, so that whatever a walk costs lands on the closes among the opens
// that make them.
constexpr int kLoop = 400;

// One batch of the loop, plain or through the module; its seconds, or -1
// when an open fails.
double loop_batch(Platform &platform, bool module) {
    const double start = platform.now();
    for (int i = 0; i < kLoop; ++i) {
        const int fd = platform.open_loop_file();
        if (fd < 0) return -1;
        if (module) {
            (void)df_close(fd);
        } else {
            (void)platform.close_plain(fd);
        }
    }
    return platform.now() - start;
}

struct Result {
    bool ok = false;
    std::string why;
    double ratio = 0;  // median over repetitions
    double low = 0;    // the repetitions' least and greatest ratios
    double high = 0;
    double module_ns = 0;  // per close, open included
    double plain_ns = 0;
};

// Each repetition times `batches` batches of each side, the order of the
// two alternating, and takes the ratio of the two medians; the figure is
// the median over repetitions.
Result time_loop(Platform &platform, const Options &options) {
    Result result;
    std::vector<double> ratios;
    std::vector<double> module_ns;
    std::vector<double> plain_ns;
    for (int r = 0; r < options.repetitions; ++r) {
        std::vector<double> plain;
        std::vector<double> module;
        for (int b = 0; b < options.batches; ++b) {
            const bool plain_first = b % 2 == 0;
            const double first = loop_batch(platform, !plain_first);
            const double second = loop_batch(platform, plain_first);
            if (first < 0 || second < 0) {
                result.why = "an open failed";
                return result;
            }
            plain.push_back(plain_first ? first : second);
            module.push_back(plain_first ? second : first);
        }
        const double p = median_of(plain);
        const double m = median_of(module);
        if (p <= 0) continue;
        ratios.push_back(m / p);
        plain_ns.push_back(p / kLoop * 1e9);
        module_ns.push_back(m / kLoop * 1e9);
    }
    if (ratios.empty()) {
        result.why = "the clock did not advance";
        return result;
    }
    result.ok = true;
    result.ratio = median_of(ratios);
    result.low = *std::min_element(ratios.begin(), ratios.end());
    result.high = *std::max_element(ratios.begin(), ratios.end());
    result.module_ns = median_of(module_ns);
    result.plain_ns = median_of(plain_ns);
    return result;
}

// The loop with `entries` held entries (0: the empty table).
Result held_figure(Platform &platform, const Options &options, int entries, bool own) {
    Result result;
    if (pending_count() != 0) {
        result.why = "the table is not empty";
        return result;
    }
    if (entries > 0 && !platform.hold(entries, own, &result.why)) {
        platform.drop_all();
        return result;
    }
    const int recorded = pending_count();
    if (recorded != entries) {
        platform.drop_all();
        result.why = "the table holds " + std::to_string(recorded) + " entries, not " + std::to_string(entries);
        return result;
    }
    result = time_loop(platform, options);
    const int left = pending_count();
    platform.drop_all();
    if (result.ok && left != entries) {
        result.ok = false;
        result.why = "held entries left the table";
    }
    return result;
}

// The time from a holder's close to the agent having carried the entry out,
// in ms, median over the samples; 0 with `why` when not measured, and
// `missing` when there is no agent to measure.  The holder lets go
// `held_ms` after the agent began serving: late enough, an agent that
// retries held entries has backed off to its longest step.
double agent_figure(Platform &platform, const Options &options, int held_ms, std::string *why, bool *missing) {
    *missing = false;
    if (!platform.agent_installed(why)) {
        *missing = true;
        return 0;
    }
    std::vector<double> times;
    for (int i = 0; i < options.repetitions; ++i) {
        if (!platform.record_for_agent(why)) break;
        const double asked = platform.now();
        bool served = true;
        while (df_agent_id() <= 0) {
            if (platform.now() - asked > 10) {
                *why = "no agent serves the table 10 s after the deferral";
                served = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!served) {
            platform.let_go_for_agent();
            platform.drop_all();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
        const double start = platform.now();
        platform.let_go_for_agent();
        bool done = true;
        while (platform.agent_file_exists()) {
            if (platform.now() - start > 10) {
                *why = "the agent did not carry the removal out within 10 s";
                done = false;
                break;
            }
        }
        if (!done) break;
        times.push_back(platform.now() - start);
    }
    platform.end_agent();
    platform.drop_all();
    if (static_cast<int>(times.size()) != options.repetitions) return 0;
    return median_of(times) * 1e3;
}

// One walk over `entries` held entries (a df_flush, which retries each and
// keeps it), in ms, median over the repetitions; 0 with `why` when the
// entries do not stay.
double walk_figure(Platform &platform, const Options &options, int entries, std::string *why) {
    if (pending_count() != 0) {
        *why = "the table is not empty";
        return 0;
    }
    if (!platform.hold(entries, true, why)) {
        platform.drop_all();
        return 0;
    }
    std::vector<double> times;
    for (int i = 0; i < options.repetitions; ++i) {
        const double start = platform.now();
        (void)df_flush();
        times.push_back(platform.now() - start);
    }
    const int left = pending_count();
    platform.drop_all();
    if (left != entries) {
        *why = "held entries left the table";
        return 0;
    }
    return median_of(times) * 1e3;
}

// The kinds of figure.
enum Kind { kLoopFigure, kWalkFigure, kAgentFigure };

struct Figure {
    const char *name;
    Kind kind;
    int entries;  // held entries
    bool own;     // recorded by the closing process
    int held_ms;  // the agent's figure: how long the file stays held
};
const Figure kFigures[] = {
    {"empty-interleaved/close", kLoopFigure, 0, false, 0},
    {"held1/close", kLoopFigure, 1, false, 0},
    {"held10/close", kLoopFigure, 10, false, 0},
    {"held100/close", kLoopFigure, DF_MAX_ENTRIES, false, 0},
    {"held1-own/close", kLoopFigure, 1, true, 0},
    {"held10-own/close", kLoopFigure, 10, true, 0},
    {"held100-own/close", kLoopFigure, DF_MAX_ENTRIES, true, 0},
    {"walk/held100", kWalkFigure, DF_MAX_ENTRIES, true, 0},
    {"agent/holder-close", kAgentFigure, 0, false, 0},
    {"agent/holder-close-after-2s", kAgentFigure, 0, false, 2000},
};

bool positive(const std::string &text, int *out) {
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 100000) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int pending_count() {
    static PendingTable copy;
    if (df_snapshot(&copy) != 0) return -1;
    return copy.count;
}

bool parse_option(const std::string &argument, const std::string &prefix, Options *options) {
    const std::string filter = "--" + prefix + "filter=";
    const std::string repetitions = "--" + prefix + "repetitions=";
    const std::string batches = "--" + prefix + "batches=";
    if (argument.compare(0, filter.size(), filter) == 0) {
        options->filter = argument.substr(filter.size());
        return true;
    }
    if (argument.compare(0, repetitions.size(), repetitions) == 0) {
        return positive(argument.substr(repetitions.size()), &options->repetitions);
    }
    if (argument.compare(0, batches.size(), batches) == 0) {
        return positive(argument.substr(batches.size()), &options->batches);
    }
    return true;
}

int run_loop_figures(Platform &platform, const Options &options, std::vector<std::string> *lines) {
    int failed = 0;
    std::printf("\nthe loop: %d opens each followed by its close, %d batches a side, %d repetitions\n",
                kLoop,
                options.batches,
                options.repetitions);
    std::printf("%-24s %10s %10s %8s  %s\n", "figure", "module ns", "plain ns", "ratio", "repetitions");
    std::regex filter;
    try {
        filter = std::regex(options.filter);
    } catch (const std::regex_error &) {
        std::printf("not a regular expression: %s\n", options.filter.c_str());
        return 1;
    }
    for (const Figure &figure : kFigures) {
        if (!std::regex_search(figure.name, filter)) continue;
        char line[160];
        if (figure.kind == kWalkFigure) {
            std::string why;
            const double ms = walk_figure(platform, options, figure.entries, &why);
            if (ms <= 0) {
                std::printf("%-24s failed: %s\n", figure.name, why.c_str());
                ++failed;
                continue;
            }
            std::printf("%-24s %10.3f ms a walk, median of %d\n", figure.name, ms, options.repetitions);
            std::fflush(stdout);
            std::snprintf(line, sizeof line, "time %s %.3f ms", figure.name, ms);
            lines->push_back(line);
            continue;
        }
        if (figure.kind == kAgentFigure) {
            std::string why;
            bool missing = false;
            const double ms = agent_figure(platform, options, figure.held_ms, &why, &missing);
            if (missing) {
                std::printf("%-24s no agent: %s\n", figure.name, why.c_str());
                std::snprintf(line, sizeof line, "none %s no agent", figure.name);
            } else if (ms <= 0) {
                std::printf("%-24s failed: %s\n", figure.name, why.c_str());
                ++failed;
                continue;
            } else {
                std::printf("%-24s %10.3f ms, median of %d\n", figure.name, ms, options.repetitions);
                std::snprintf(line, sizeof line, "time %s %.3f ms", figure.name, ms);
            }
            std::fflush(stdout);
            lines->push_back(line);
            continue;
        }
        const Result result = held_figure(platform, options, figure.entries, figure.own);
        if (!result.ok) {
            std::printf("%-24s failed: %s\n", figure.name, result.why.c_str());
            std::fflush(stdout);
            ++failed;
            continue;
        }
        std::printf("%-24s %10.1f %10.1f %8.3f  %.3f-%.3f\n",
                    figure.name,
                    result.module_ns,
                    result.plain_ns,
                    result.ratio,
                    result.low,
                    result.high);
        std::fflush(stdout);
        std::snprintf(line, sizeof line, "ratio %s %.3f", figure.name, result.ratio);
        lines->push_back(line);
    }
    return failed;
}

}  // namespace dfbench
