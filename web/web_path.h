#ifndef WEB_WEB_PATH_H
#define WEB_WEB_PATH_H

#include "foundation/str.h"

// The page path of a request (relative to the web root, without its query)
// percent-decoded once. False, with `page` empty, when the decoded path
// holds "..", a backslash, a NUL byte or a "?", or an escape is broken:
// such a path is never looked up.
bool web_decode_path(const str& raw, str& page);

// True when the file at `full_path` (web root and page) lies inside the web
// root once links are followed; a file that does not exist passes (it
// reads as missing anyway).
bool web_path_inside_root(const str& root, const str& full_path);

#endif
