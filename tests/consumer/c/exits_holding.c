/*
 * A short-lived C program built against an installed tree: it removes a
 * file it holds open, where open files cannot be removed, and exits at once
 * without closing it through the module.  Only an agent can then carry the
 * removal out.  Prints "rc=<rc> errno=<errno>".
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "deferred/deferred.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: exits_holding PATH\n");
        return 2;
    }
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 1;
    errno = 0;
    int rc = df_unlink(argv[1]);
    printf("rc=%d errno=%d\n", rc, errno);
    // cppcheck-suppress resourceLeak ; held open on purpose until the exit
    return 0;
}
