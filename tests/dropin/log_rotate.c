/*
 * An ordinary C program that knows nothing of the deferred module: it
 * removes a lock file and rotates a log while both are still open, then
 * closes them, and reports after each step which of its files exist.  The
 * tests build it unchanged with each drop-in route and run it where open
 * files cannot be removed or renamed.  Between the renames and the closes
 * it waits for a line on standard input.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static const char *state(const char *name) { return access(name, F_OK) == 0 ? "present" : "absent"; }

static void report_files(const char *step) {
    printf("%s: lock %s, log %s, log.1 %s\n", step, state("lock"), state("log"), state("log.1"));
}

int main(void) {
    FILE *log = fopen("log", "w");
    int lock = open("lock", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log == NULL || lock < 0) {
        perror("log_rotate: cannot create its files");
        return 1;
    }
    fputs("first line\n", log);

    errno = 0;
    int rc = unlink("lock");
    printf("unlink rc=%d errno=%d\n", rc, errno);
    errno = 0;
    rc = rename("log", "log.1");
    printf("rename rc=%d errno=%d\n", rc, errno);
    report_files("open");
    fflush(stdout);

    char line[16];
    (void)fgets(line, sizeof line, stdin);

    rc = close(lock);
    printf("close rc=%d\n", rc);
    report_files("lock closed");
    rc = fclose(log);
    printf("fclose rc=%d\n", rc);
    report_files("log closed");
    return 0;
}
