// FILE: named files and the FIFO that the synthesizer plays, and the
// daemon's FILE FIFO message with the FIFO's fill level.
#include <initializer_list>

#include "foundation/utils.h"
#include "lid/core/daemon_sockets.h"
#include "lid/core/lpcp.h"
#include "lid/core/named_files.h"

namespace {

const str ok("200 Ok");
const str not_found("404 Not found");
const str bad_request("500 Bad Request");
// A store or FIFO request that would pass the memory bound.
const str too_large("500 Too Large");

}  // namespace

void LPCP::fifo_status(int size) {
    send_message(str("FILE FIFO LPCP/1.1"), str("Size: ") + str(size, 0) + str::crlf);
}

void LPCP::lpcp_file_command(const str& request) {
    const str sub = request.get_field(1, ' ');
    const str name = lpcp_header(request, "Name");
    if (sub == "DELETE") {
        SendResponse(request, LidFile::Delete(name) ? ok : not_found);
    } else if (sub == "STORE") {
        SendResponse(request, LidFile::Store(name, utils::get_body_daemon(request)) ? ok : too_large);
    } else if (sub == "GET") {
        const std::shared_ptr<LidFile> file = LidFile::GetFile(name);
        if (!file) {
            SendResponse(request, not_found);
            return;
        }
        // The CSeq and Name lines as the request had them; a line the
        // request lacked is left out, as an empty line would end the header
        // block before the length.
        const str head = lpcp_head(request);
        str reply("LPCP/1.1 200 Ok\r\n");
        for (const char* header_name : {"CSeq", "Name"}) {
            const str line = head.get_record(str(header_name), ':', str::lws);
            if (line.is_empty()) continue;
            reply += line;
            reply += str::crlf;
        }
        reply += "Content-Length: ";
        reply += str(file->content.length(), 0);
        reply += str::crlf;
        reply += str::crlf;
        reply += file->content;
        thePort.append_pdu(reply);
    } else if (sub == "FIFO") {
        const int old = fifo_file.length();
        const bool reset = lpcp_header(request, "Reset") == "true";
        const str body = utils::get_body_daemon(request);
        if ((reset ? 0 : old) + body.length() > max_fifo_bytes) {
            SendResponse(request, too_large);
            return;
        }
        if (reset) fifo_file = str();
        const str low = lpcp_header(request, "L-Size");
        if (!low.is_empty()) fifo_low_threshold = low.value();
        const str high = lpcp_header(request, "H-Size");
        if (!high.is_empty()) fifo_high_threshold = high.value();
        fifo_file += body;
        const int now = fifo_file.length();
        SendResponse(request, ok);
        if (old <= fifo_high_threshold && fifo_high_threshold < now) fifo_status(now);
    } else {
        SendResponse(request, bad_request);
    }
}
