// df_pending itself: its options, its listing of the table and its report
// of a flush, written once for every platform's build of the tool, in the
// language every platform's compiler takes (Open Watcom's for OS/2 among
// them: no constexpr, lambdas, range-for or standard containers; see
// HACKING.md).  It reads the table through the public functions, and the
// flush's report through df_flush_report (deferred/table.h).
#ifndef DEFERRED_TOOLS_REPORT_H
#define DEFERRED_TOOLS_REPORT_H

#include "output.h"

namespace dfpending {

// Runs df_pending with its arguments, writing to out and err; the exit
// status: 0 on success (also without a table), 1 when the table cannot
// be read or flushed, 2 for a usage error.
int run(int argc, char **argv, Output &out, Output &err);

}  // namespace dfpending

#endif  // DEFERRED_TOOLS_REPORT_H
