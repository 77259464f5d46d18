/*
 * An ordinary C program that knows nothing of the deferred module: it
 * removes a lock file and rotates a log while both are still open, opens
 * a fresh log at once, then closes the files (opening the fresh log again
 * if the first try failed), and reports after each step which of its files
 * exist and, at the end, what each log holds.  The tests build it unchanged
 * with each drop-in route and run it where open files cannot be removed or
 * renamed.  Between the reopen and the closes it waits for a line on
 * standard input.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char *state(const char *name) { return access(name, F_OK) == 0 ? "present" : "absent"; }

static void report_files(const char *step) {
    printf("%s: lock %s, log %s, log.1 %s\n", step, state("lock"), state("log"), state("log.1"));
}

/* What the file holds, its first line without its line end, or "absent". */
static void report_content(const char *name) {
    char line[64] = "absent";
    FILE *file = fopen(name, "r");
    if (file != NULL) {
        if (fgets(line, sizeof line, file) == NULL) line[0] = '\0';
        line[strcspn(line, "\r\n")] = '\0';
        fclose(file);
    }
    printf("%s: %s\n", name, line);
}

int main(void) {
    FILE *log = fopen("log", "w");
    int lock = open("lock", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log == NULL || lock < 0) {
        perror("log_rotate: cannot create its files");
        return 1;
    }
    fputs("first line\n", log);
    fflush(log);

    errno = 0;
    int rc = unlink("lock");
    printf("unlink rc=%d errno=%d\n", rc, errno);
    errno = 0;
    rc = rename("log", "log.1");
    printf("rename rc=%d errno=%d\n", rc, errno);
    report_files("open");
    /* The fresh log, as a rotating program opens it at once. */
    errno = 0;
    FILE *fresh = fopen("log", "w");
    printf("reopen rc=%d errno=%d\n", fresh != NULL ? 0 : -1, fresh != NULL ? 0 : errno);
    fflush(stdout);

    char line[16];
    (void)fgets(line, sizeof line, stdin);

    rc = close(lock);
    printf("close rc=%d\n", rc);
    report_files("lock closed");
    rc = fclose(log);
    printf("fclose rc=%d\n", rc);
    report_files("log closed");
    if (fresh == NULL) {
        errno = 0;
        fresh = fopen("log", "w");
        printf("reopen after close rc=%d errno=%d\n", fresh != NULL ? 0 : -1, fresh != NULL ? 0 : errno);
    }
    if (fresh != NULL) {
        fputs("second line\n", fresh);
        fclose(fresh);
    }
    report_content("log.1");
    report_content("log");
    return 0;
}
