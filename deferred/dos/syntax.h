// The path syntax Windows and OS/2 share: a drive letter and a colon, a
// network name after two separators, and either separator.  The seam's
// syntax functions (df_os_separator, df_os_is_separator,
// df_os_prefix_length, df_os_path_is_absolute) are defined once in
// syntax.cpp for both layers; these two are for the layers' own use.
#ifndef DEFERRED_DOS_SYNTAX_H
#define DEFERRED_DOS_SYNTAX_H

// "C:" or "c:" at the start of `path`, which holds at least two chars or
// its terminator.
bool df_dos_is_drive(const char *path);

// Two separators at the start of `path`: a network name ("\\server\share").
bool df_dos_is_unc(const char *path);

#endif  // DEFERRED_DOS_SYNTAX_H
