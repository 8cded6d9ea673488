// Sound streams: a WAVE file fetched with a GET, checked, and forwarded to
// the daemon's FIFO in "FILE FIFO" messages (mu-law expanded to 16-bit
// linear samples), paced by the daemon's fill-level reports and fetched
// again each time it has been played through or its server closed it
// (after growing pauses while the fetches bring almost no audio).
#include <algorithm>
#include <array>
#include <cstdint>

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "web/webclient.h"

namespace {

constexpr int fifo_piece = 1600;
constexpr int first_window = 4000;
constexpr int window_step = 2000;
constexpr int window_limit = 79999;
constexpr int format_pcm = 1;
constexpr int format_mulaw = 7;

std::array<int16_t, 256> make_mulaw_table() {
    std::array<int16_t, 256> table{};
    for (int i = 0; i < 256; i++) {
        const int mantissa = 15 - (i & 0x0f);
        const int exponent = 7 - ((i >> 4) & 0x07);
        const int magnitude = (8 * mantissa + 128) * (1 << exponent) - 128;
        table[static_cast<size_t>(i)] = static_cast<int16_t>(i < 128 ? magnitude : -magnitude);
    }
    return table;
}

const std::array<int16_t, 256> mulaw_table = make_mulaw_table();

uint32_t little_endian32(const str& data, int at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data.at(at))) |
           static_cast<uint32_t>(static_cast<unsigned char>(data.at(at + 1))) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(data.at(at + 2))) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(data.at(at + 3))) << 24;
}

void ignore_reply(void*, const str&, const str&, int, const str&) {}

// How far the WAVE header in front of the audio has been read.
enum class wave_check { audio_found, need_more, refused };

// Walks the RIFF chunks of `data` up to the "data" chunk: a "fmt " chunk of
// PCM or mu-law must come before it, and every chunk before the audio must
// fit the header bound. On success `audio_at` is where the samples start.
wave_check check_wave(const str& data, int& format, int& audio_at) {
    if (data.length() < 12) return wave_check::need_more;
    if (!data.substr(0, 4).compare_sensitiv("RIFF") || !data.substr(8, 4).compare_sensitiv("WAVE"))
        return wave_check::refused;
    bool have_format = false;
    long long at = 12;
    for (;;) {
        if (at + 8 > data.length()) return wave_check::need_more;
        const int position = static_cast<int>(at);
        const str id = data.substr(position, 4);
        const uint32_t size = little_endian32(data, position + 4);
        if (id.compare_sensitiv("data")) {
            if (!have_format) return wave_check::refused;
            audio_at = position + 8;
            return wave_check::audio_found;
        }
        if (size > static_cast<uint32_t>(webclient::max_head)) return wave_check::refused;
        const long long end = at + 8 + size;
        if (id.compare_sensitiv("fmt ")) {
            if (size < 16) return wave_check::refused;
            if (end > data.length()) return wave_check::need_more;
            const int code = static_cast<unsigned char>(data.at(position + 8)) |
                             static_cast<unsigned char>(data.at(position + 9)) << 8;
            if (code != format_pcm && code != format_mulaw) return wave_check::refused;
            format = code;
            have_format = true;
        }
        at = end + (size & 1);  // chunks are padded to an even length
    }
}

}  // namespace

void webclient::start_stream(const str& url) {
    str host, path;
    const int tls = split_url(url, host, path);
    if (host.is_empty()) {
        str u(url);
        debug_log(1, "webclient: no stream for %s\n", u.c_str());
        return;
    }
    const int before = tunnel_counter;
    get(host, path, str("GET"), str(), str("Accept: */*\r\n"), &ignore_reply, nullptr, tls);
    if (tunnel_counter == before || requests.empty() || requests.front().number != tunnel_counter) return;
    request& r = requests.front();
    r.streaming = true;
    r.deadline.clear();  // a stream plays until it is stopped
    r.url = url;
    r.bytes_streamed = 0;
    r.content_length = 0;
}

void webclient::stop_stream() {
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (!it->streaming) continue;
        if (!it->dns_pending) send_close(*it);
        requests.erase(it);
        return;
    }
}

void webclient::stream_data(request& r) {
    if (r.stream_header_parsed) {
        const str bytes = r.reply;
        r.reply = str();
        stream_to_fifo(r, bytes);
        return;
    }
    const auto it = find(r.number);
    const int head_end = header_end(r);
    if (head_end == 0) {
        if (r.reply.length() > max_head) fail(it, "the stream's header block is too long");
        return;
    }
    const str head = r.reply.substr(0, head_end);
    const int status = head.get_line(0, false).get_field(1, ' ').value();
    if (status < 200 || status > 299) {
        fail(it, "the stream was not found");
        return;
    }
    const str data = r.reply.substr(head_end, -1);
    int format = 0, audio_at = 0;
    switch (check_wave(data, format, audio_at)) {
        case wave_check::need_more:
            if (data.length() > max_head) {
                debug_log(2, "Did not receive known streaming format\n");
                fail(it, "the WAVE header is too long");
            }
            return;
        case wave_check::refused:
            debug_log(2, "Did not receive known streaming format\n");
            fail(it, "not a PCM or mu-law WAVE file");
            return;
        case wave_check::audio_found:
            break;
    }
    const str length = head.get_record_content(str("Content-Length"), str("l"), ':', str(" \t"));
    const int total = length.is_number() && !length.value_overflows() ? length.value() : 0;
    r.content_length = total > audio_at ? total - audio_at : 0;
    r.audio_format = format;
    r.stream_header_parsed = true;
    r.reply = str();
    stream_to_fifo(r, data.substr(audio_at, -1));
}

void webclient::stream_to_fifo(request& r, const str& bytes) {
    phone* p = owner();
    if (!p) return;
    for (int at = 0; at < bytes.length(); at += fifo_piece) {
        const str piece = bytes.substr(at, fifo_piece);
        str out;
        if (r.audio_format == format_mulaw) {
            for (int i = 0; i < piece.length(); i++) {
                const int16_t v = mulaw_table[static_cast<unsigned char>(piece[i])];
                out += str(static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff));
            }
        } else {
            out = piece;
        }
        str m = str("FILE FIFO LPCP/1.1\r\nContent-Length: ") + str(out.length(), 0) + str("\r\n");
        if (r.fifo_reset_pending) {
            m += "Reset: true\r\n";
            r.fifo_reset_pending = false;
            r.flow_window = first_window;
        }
        m += str("L-Size: ") + str(r.flow_window, 0) + str("\r\nH-Size: ") + str(r.flow_window + 1000, 0) +
             str("\r\nCSeq: ") + p->next_cseq() + str("\r\n\r\n");
        m += out;
        p->send_lpcp(m);
    }
    r.bytes_streamed += bytes.length();
    if (r.bytes_streamed >= unpaced_fetch_bytes) r.reconnect_pause_ms = 0;
    if (r.content_length > 0 && r.bytes_streamed >= r.content_length) {
        send_close(r);
        reconnect_stream(r);
    }
}

void webclient::restart_stream(request& r) {
    r.bytes_streamed = 0;
    r.content_length = 0;
    r.stream_header_parsed = false;
    r.reply = str();
    r.head_scanned = 0;
    if (r.remote.is_empty()) return;  // still waiting for its name
    r.text = build_request(r.host, r.path, str("GET"), str(), str());
    // A secure stream is fetched again over a new secure connection.
    if (r.https) start_tls(r);
    open_tunnel(r);
    // A new tunnel reads at once. When the FIFO was last reported full, the
    // file that was just forwarded is still to be played: the refetch waits
    // for the next report below the window, else a short file fetched from
    // a near server would be forwarded again and again past the FIFO's
    // bound, and the daemon would refuse (and lose) the audio.
    phone* p = owner();
    if (p && !r.flow_on) send_flow(*p, r, false);
}

void webclient::reconnect_stream(request& r) {
    r.number = ++tunnel_counter;
    // As long as the fetches end before they bring unpaced_fetch_bytes of
    // audio, they are paced, so that a server that closes at once (or after
    // a byte), or a file of a byte, does not keep the phone reconnecting
    // without a pause.
    const int pause = r.reconnect_pause_ms;
    r.reconnect_pause_ms = pause == 0 ? first_stream_pause_ms : std::min(2 * pause, longest_stream_pause_ms);
    if (pause == 0) {
        restart_stream(r);
        return;
    }
    str u(r.url);
    debug_log(4, "webclient: stream %s fetched again in %d ms\n", u.c_str(), pause);
    r.timer.callback(pause, &webclient::stream_resume, this, reinterpret_cast<void*>(static_cast<intptr_t>(r.number)));
}

void webclient::stream_resume(void* client, void* number) {
    webclient* self = static_cast<webclient*>(client);
    const auto it = self->find(static_cast<int>(reinterpret_cast<intptr_t>(number)));
    if (it != self->requests.end() && it->streaming) self->restart_stream(*it);
}

void webclient::send_flow(phone& p, request& r, bool active) {
    p.send_lpcp(str("TUNNEL TCP FLOW LPCP/1.1\r\nName: WC") + str(r.number, 0) +
                str(" 1\r\nContent-Length: 0\r\nActive: ") + str(active ? "true" : "false") + str("\r\nCSeq: ") +
                p.next_cseq() + str("\r\n\r\n"));
    r.flow_on = active;
}

void webclient::flow_control(int size) {
    for (request& r : requests) {
        if (!r.streaming) continue;
        phone* p = owner();
        if (!p) return;
        const bool active = size < r.flow_window;
        send_flow(*p, r, active);
        if (active && r.flow_window <= window_limit) r.flow_window += window_step;
        return;
    }
}
