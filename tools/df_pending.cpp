// df_pending: shows the operations waiting in the table that this user's
// processes share, and with --flush carries out what can be done now.
// The tool is tools/report.cpp, built alike for every platform; this is
// its entry point, on the standard streams.
#include <cstdio>

#include "report.h"

int main(int argc, char **argv) {
    dfpending::Output out(stdout);
    dfpending::Output err(stderr);
    return dfpending::run(argc, argv, out, err);
}
