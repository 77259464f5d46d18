/* df_recorder: removes or renames a file through the module and exits at
 * once, as a short-lived program does: "unlink PATH" or "rename OLD NEW".
 * Prints "rc=<rc> errno=<errno>".  Built linked statically and with the
 * shared library, to show where each finds the agent. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "deferred/deferred.h"

int main(int argc, char **argv) {
    int rc = -1;
    if (argc == 3 && strcmp(argv[1], "unlink") == 0) {
        rc = df_unlink(argv[2]);
    } else if (argc == 4 && strcmp(argv[1], "rename") == 0) {
        rc = df_rename(argv[2], argv[3]);
    } else {
        fprintf(stderr, "usage: df_recorder unlink PATH | rename OLD NEW\n");
        return 2;
    }
    printf("rc=%d errno=%d\n", rc, errno);
    return 0;
}
