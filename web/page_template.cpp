#include "web/page_template.h"

#include "web/ssi_command.h"
#include "web/webserver.h"

str expand_template(webserver& server, const str& text, int& skip) {
    str result;
    str rest = text;
    for (;;) {
        const int open = rest.find(str("<?"));
        if (open < 0) break;
        const int close_offset = rest.substr(open + 2, -1).find(str("?>"));
        if (close_offset < 0) break;
        const int close = open + 2 + close_offset;
        if (!skip) result += rest.substr(0, open);
        const str tag = rest.substr(open + 2, close - open - 2);
        // The kind is the first word, ended by a blank or a line end; the
        // argument text runs from the next word up to the "?>".
        int end_of_kind = 0;
        while (end_of_kind < tag.length() && !str::one_of(tag[end_of_kind], str(" \t\r\n"))) end_of_kind++;
        const bool terminated = end_of_kind < tag.length();
        const str kind = tag.substr(0, end_of_kind);
        int argument_start = end_of_kind;
        while (argument_start < tag.length() && str::one_of(tag[argument_start], str(" \t\r\n"))) argument_start++;
        // Blanks before the "?>" end the argument text.
        int argument_end = tag.length();
        while (argument_end > argument_start && str::one_of(tag[argument_end - 1], str(" \t\r\n"))) argument_end--;
        const str argument = tag.substr(argument_start, argument_end - argument_start);
        if (terminated && kind == "ssi")
            result += ssi_command(server, argument, skip);
        else if (terminated && kind == "lng" && !skip)
            result += server.translate(argument);
        rest = rest.substr(close + 2, -1);
    }
    result += rest;
    return result;
}
