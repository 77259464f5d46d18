// Absolute forms of file names, as the table records them.
#ifndef DEFERRED_PATHS_H
#define DEFERRED_PATHS_H

#include <cstddef>

// Writes into out (size bytes) the absolute form of path that names the
// same directory entry from any working directory: the directory part is
// resolved to its canonical form, the final name is kept exactly as given
// (trailing slashes included).  Resolving the final name as well would
// follow a symbolic link there, and a deferred removal of the link would
// later remove the file it points to.  The final name need not exist.
// 0, or an error number: EINVAL for a null path or one without a final
// name ("/", "." or ".." as last component, whose deferred form would not
// name a directory entry), ENOENT for "", ENAMETOOLONG when the result does
// not fit, or the directory's resolution error.
int df_absolute_path(const char *path, char *out, std::size_t size);

#endif  // DEFERRED_PATHS_H
