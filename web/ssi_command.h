#ifndef WEB_SSI_COMMAND_H
#define WEB_SSI_COMMAND_H

#include "foundation/str.h"

class webserver;

// The text of one command tag of a page: `text` is the tag's argument text
// (command word and arguments). The skip commands run whatever `skip` is;
// the others give nothing while it is not 0.
str ssi_command(webserver& server, const str& text, int& skip);

#endif
