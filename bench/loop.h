// The figures df_bench measures alike on every platform: the cost loop
// (opens each followed by its close, plain against df_close) on an empty
// table and with entries held open elsewhere, what one walk of 100 held
// entries takes, and the time from a holder's close to the agent carrying
// the entry out.  A small harness of its own
// times them (Google Benchmark is not on every platform); each platform
// gives what differs through Platform.
#ifndef DF_BENCH_LOOP_H
#define DF_BENCH_LOOP_H

#include <string>
#include <vector>

namespace dfbench {

class Platform {
public:
    virtual ~Platform() = default;
    // A monotonic clock, in seconds.
    virtual double now() = 0;
    // A new descriptor of the loop's file, and its plain close.
    virtual int open_loop_file() = 0;
    virtual int close_plain(int fd) = 0;
    // Makes `count` entries whose files stay held open by a process that
    // does not use the module; they are recorded by this process (own) or
    // by another one, which has exited when this returns.  False, with
    // `why`, when they are not all recorded.
    virtual bool hold(int count, bool own, std::string *why) = 0;
    // Drops every entry without carrying it out and lets go of the files.
    virtual void drop_all() = 0;

    // The agent's figure.  Whether an agent program is there to start;
    // `why` names what is missing when not.
    virtual bool agent_installed(std::string *why) = 0;
    // Makes a file held open by this process, without the module, whose
    // removal another process records with the agent allowed, and exits.
    virtual bool record_for_agent(std::string *why) = 0;
    // Closes that holder (not through the module), and whether its file is
    // still there.
    virtual void let_go_for_agent() = 0;
    virtual bool agent_file_exists() = 0;
    // Ends the table's agent and waits until it is gone.
    virtual void end_agent() = 0;
};

struct Options {
    std::string filter;    // a figure runs when this regular expression is found in its name
    int repetitions = 15;  // repetitions of each figure, the agent's samples
    int batches = 21;      // batches of each side per repetition
};

// Runs the figures, prints one line per figure as it ends, and appends the
// closing lines ("ratio NAME VALUE", "time NAME VALUE ms", "none NAME why")
// to `lines`.  Returns the number of figures that failed.
int run_loop_figures(Platform &platform, const Options &options, std::vector<std::string> *lines);

// The median of `values` (0 for none).
double median_of(std::vector<double> values);

// The live entries of the table, -1 when it cannot be read.
int pending_count();

// Reads "--filter=", "--repetitions=" and "--batches=" (with `prefix`
// before each name) from the arguments; false for a malformed value.
bool parse_option(const std::string &argument, const std::string &prefix, Options *options);

}  // namespace dfbench

#endif  // DF_BENCH_LOOP_H
