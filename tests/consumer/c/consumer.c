/*
 * A C program built against an installed tree.  Run where open files cannot
 * be removed or renamed (Windows, or Linux under the refusal emulation), it
 * removes a file it holds open and renames a stream it holds open, and
 * checks that both are recorded, then each carried out by its own close.
 * Exit 0 when all holds; otherwise a line on standard error and exit 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "deferred/deferred.h"

/* The version the package declares; the check script passes it in. */
#ifndef DF_EXPECTED_VERSION
#define DF_EXPECTED_VERSION ""
#endif

static int fail(const char *what) {
    fprintf(stderr, "consumer (C): %s\n", what);
    return 1;
}

/* Closes what is still open (fd -1, stream NULL: already closed). */
static int fail_closing(int fd, FILE *stream, const char *what) {
    if (fd >= 0) close(fd);
    if (stream != NULL) fclose(stream);
    return fail(what);
}

static int pending_count(void) {
    static PendingTable table;
    return df_snapshot(&table) == 0 ? table.count : (errno == ENOENT ? 0 : -1);
}

/* Whether done() holds within a few seconds: a close that finds the table's
 * lock taken (by the agent's walk, or another process's) leaves its entry
 * to that walk, which goes round once more for it. */
static int settles(int (*done)(void)) {
    const time_t start = time(NULL);
    while (!done()) {
        if (time(NULL) - start > 5) return 0;
    }
    return 1;
}

static int removal_done(void) { return access("consumer.tmp", F_OK) != 0 && pending_count() == 1; }
static int rename_done(void) {
    return access("consumer.old", F_OK) != 0 && access("consumer.new", F_OK) == 0 && pending_count() == 0;
}

int main(void) {
    if (strcmp(DF_EXPECTED_VERSION, "") != 0) {
        char version[32];
        snprintf(version, sizeof version, "%d.%d.%d", DF_VERSION_MAJOR, DF_VERSION_MINOR, DF_VERSION_PATCH);
        if (strcmp(version, DF_EXPECTED_VERSION) != 0) return fail("the header's version is not the package's");
    }
    int fd = open("consumer.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail("cannot create consumer.tmp");
    FILE *stream = fopen("consumer.old", "w");
    if (stream == NULL) return fail_closing(fd, NULL, "cannot create consumer.old");
    remove("consumer.new");
    errno = 0;
    if (df_unlink("consumer.tmp") != 0 || errno != 0)
        return fail_closing(fd, stream, "the removal was not reported as done");
    if (access("consumer.tmp", F_OK) != 0)
        return fail_closing(fd, stream, "the open file was removed at once: no refusal");
    errno = 0;
    if (df_rename("consumer.old", "consumer.new") != 0 || errno != 0)
        return fail_closing(fd, stream, "the rename was not reported as done");
    if (access("consumer.new", F_OK) == 0)
        return fail_closing(fd, stream, "the open stream was renamed at once: no refusal");
    if (pending_count() != 2) return fail_closing(fd, stream, "the removal and the rename are not both recorded");
    if (df_close(fd) != 0) return fail_closing(-1, stream, "df_close failed");
    if (!settles(removal_done))
        return fail_closing(-1, stream, "the close did not carry out the removal, or the rename is not left");
    if (df_fclose(stream) != 0) return fail("df_fclose failed");
    if (!settles(rename_done)) return fail("the stream's close did not carry out the rename");
    remove("consumer.new");
    printf("consumer (C): deferred %d.%d.%d, removal and rename deferred and carried out\n",
           DF_VERSION_MAJOR,
           DF_VERSION_MINOR,
           DF_VERSION_PATCH);
    return 0;
}
