// Whole-file access on the local file system through `str`. Paths may be
// written with backslashes; every function but remove_file turns them into
// slashes first. Failures come back as the empty string or false, with a log
// line where noted.
#ifndef FOUNDATION_FILE_ACCESS_H
#define FOUNDATION_FILE_ACCESS_H

#include "foundation/str.h"

// The most bytes read_file returns; a longer file reads as a failure.
constexpr int file_read_limit = 64 * 1024 * 1024;

// A copy of the path with every backslash replaced by '/'.
str backslash_to_slash(const str& path);

// The whole content of the file. Empty when the path is empty or the file
// cannot be opened (not logged), and when it cannot be read completely
// (logged). Files that report no size (those under /proc) are read in pieces
// until their end.
str read_file(const str& path);

// Writes the content as the whole file, creating missing directories on the
// way. True on success; a failure is logged.
bool write_file(const str& content, const str& path);

// The names in the directory, "." and ".." included, each followed by CR LF;
// empty when the directory cannot be opened.
str list_directory(const str& path);

// Removes the file at the path as given (no backslash conversion); a failure
// is logged.
void remove_file(const str& path);

#endif
