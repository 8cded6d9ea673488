// The media negotiation of a call: the peer's session description read into
// the call (codec, media address, direction, telephone events, SRTP, ICE
// candidates, setup role), the answer built for a pending offer, the phone's
// own offer, and the local description made ready for sending.
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "foundation/field_reader.h"
#include "foundation/random_bytes.h"
#include "sip/agent/sip.h"
#include "sip/calls/sdp_codecs.h"

namespace {

str identity_setting(int id, int line) {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= sip::line_count) return str();
    return settings->get_indexed(id, line + 1);
}

bool srtp_on(int line) { return identity_setting(setting_id::user_srtp, line) == "on"; }

// Encoding name and clock rate of an rtpmap value ("0 PCMU/8000"); a rate
// that is not written counts as 8000.
void rtpmap_name_rate(const str& rtpmap, str& name, str& rate) {
    const str encoding = rtpmap.get_field(1, ' ');
    name = encoding.get_field(0, '/');
    rate = encoding.get_field(1, '/');
    if (rate.is_empty()) rate = str("8000");
}

// The peer's setup attribute: 0 passive, 1 active, 2 actpass, 3 anything
// else or none.
int setup_role(const str& setup) {
    if (setup == "passive") return 0;
    if (setup == "active") return 1;
    if (setup == "actpass") return 2;
    return 3;
}

// The port part of an "ip:port" text.
str port_of(const str& address) { return address.get_field(1, ':'); }

// A placeholder the transport resolves by the destination: the private
// value for private addresses, the public one otherwise.
str interface_placeholder(const str& private_value, const str& public_value) {
    return str("{x-drux-if ") + private_value + " " + public_value + "}";
}

// ICE credentials are drawn per call from the kernel's random source, in
// the shape the description always had: a word and a seven-character
// password ending in "==". Both or neither: false, with a log line, when
// the kernel gives no random bytes.
bool ensure_ice_credentials(sip_connection& call) {
    if (!call.ice_user.is_empty() && !call.ice_password.is_empty()) return true;
    const str user = utils::random_text(8, "abcdefghijklmnopqrstuvwxyz0123456789");
    const str password = utils::random_text(5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    if (user.is_empty() || password.is_empty()) {
        str name(call.name);
        debug_log(0, "Call %s: no random ICE credentials\n", name.c_str());
        return false;
    }
    call.ice_user = user;
    call.ice_password = password + "==";
    return true;
}

// Whether a local description may go out: a medium that offers encryption
// needs the session's key, and one with alternative addresses the call's
// ICE credentials; both are drawn from the kernel's random source and stay
// empty when it refuses.
bool secrets_ready(const sip_connection& call) {
    for (const sdp_media& medium : call.local_sdp.media) {
        for (const str& attribute : medium.attributes) {
            const str name = sdp_attribute_name(attribute);
            if (name == "encryption" && call.local_sdp.key.is_empty()) return false;
            if (name == "alt" && (call.ice_user.is_empty() || call.ice_password.is_empty())) return false;
        }
    }
    return true;
}

// The phone's own SRTP key, drawn once for the whole call: the peer keeps
// to the key it took first (a re-INVITE's description changes nothing
// there), and so does the daemon's send stream. 32 bytes, as a phone of
// this kind offers, of which the streams use 30.
void draw_own_key(sdp_session& local) {
    if (local.key.is_empty()) local.key = random_hex_digits(32);
}

// The log line of a description that cannot go out; false.
bool not_ready(const sip_connection& call) {
    str name(call.name);
    debug_log(0, "Call %s: no random SRTP key or ICE credentials, no description sent\n", name.c_str());
    return false;
}

}  // namespace

str sip::telephone_event_payload(const sdp_media& medium) const {
    for (const str& attribute : medium.attributes) {
        if (sdp_attribute_name(attribute) != "rtpmap") continue;
        const str value = sdp_attribute_value(attribute);
        if (value.get_field(1, ' ').get_field(0, '/') == "telephone-event") return value.get_field(0, ' ');
    }
    return str();
}

str sip::negotiate_codecs(const sdp_media& medium, sip_connection& call) {
    const str configured = codec_list(call.line);
    const sdp_rtpmap_index rtpmaps(medium);
    const str ptime = medium.ptime();
    field_reader offered_types(medium.formats, ' ');
    for (str offered = offered_types.next(); !offered.is_empty(); offered = offered_types.next()) {
        const str offered_map = rtpmaps.find(offered);
        str name, rate;
        if (!offered_map.is_empty()) {
            rtpmap_name_rate(offered_map, name, rate);
        } else {
            name = codec_rtpmap_name(offered.value());
            rate = str("8000");
        }
        field_reader own_types(configured, ' ');
        for (str own = own_types.next(); !own.is_empty(); own = own_types.next()) {
            str own_name, own_rate("8000");
            // With an rtpmap for the offered type, our type is read from the
            // offer too: a codec offered under another number does not fit.
            if (!offered_map.is_empty()) {
                const str own_map = rtpmaps.find(own);
                if (!own_map.is_empty()) rtpmap_name_rate(own_map, own_name, own_rate);
            } else {
                own_name = codec_rtpmap_name(own.value());
            }
            if (own_name != name || own_rate.value() != rate.value()) continue;
            call.remote_ptime = ptime;
            if (!ptime.is_empty()) {
                const int packet_time = codec_packet_time(own.value(), ptime.value());
                if (packet_time == 0) continue;
                call.packet_size = packet_time;
            }
            return str(own.value(), 0) + " " + codec_common_name(own.value());
        }
    }
    return str();
}

int sip::process_sdp(sip_connection& call) {
    const sip_packet& message = call.last_received;
    if (message.body.is_empty()) return 0;
    const sdp_session kept_remote = call.remote_sdp;
    const str kept_media = call.remote_media;
    const int kept_direction = call.media_direction;
    call.remote_sdp.parse(message.body);

    list_sdp_media kept_local;
    bool local_kept = false;
    if (call.offer_received) {
        call.local_sdp.timing = call.remote_sdp.timing;
        if (!call.local_sdp.media.empty()) {
            kept_local = call.local_sdp.media;
            local_kept = true;
        }
        call.local_sdp.media.clear();
    }
    // A peer that gives a key asks for SRTP, even with a key that cannot be
    // used: its stream is then noise, and the call's media fails instead.
    const bool srtp = srtp_on(call.line);
    if (srtp && call.remote_sdp.key_given) call.srtp = 1;
    call.remote_media = str("0.0.0.0:0");
    call.media_direction = 3;

    int answered = 0;
    for (const sdp_media& medium : call.remote_sdp.media) {
        if (medium.media != "audio" || answered) continue;
        const str chosen = negotiate_codecs(medium, call);
        if (chosen.is_empty()) continue;
        call.codecs = chosen.get_field(0, ' ');
        call.payload_type = call.codecs.value();

        // ICE candidates ("alt" lines: number, priority, ':', user,
        // password, host, port) come before the connection address.
        str address;
        for (const str& attribute : medium.attributes) {
            if (sdp_attribute_name(attribute) != "alt") continue;
            const str value = sdp_attribute_value(attribute);
            if (!address.is_empty()) address += " ";
            address += value.get_field(5, ' ') + ":" + value.get_field(6, ' ') + ":ice";
        }
        if (address.is_empty()) address = call.remote_sdp.connection_address + ":" + medium.port;

        const str& direction = call.remote_sdp.direction;
        if (!call.peer_direction && direction.is_empty()) {
            // A peer without direction attributes holds with 0.0.0.0.
            if (call.remote_sdp.connection_address == "0.0.0.0")
                call.media_direction = call.media_direction >= 2 && call.media_direction <= 4 ? 2 : 0;
            else
                call.media_direction = call.media_direction <= 1 ? 1 : 3;
        } else {
            call.peer_direction = 1;
            call.media_direction = direction == "inactive" ? 0 : direction == "sendonly" ? 2 : direction == "recvonly" ? 1 : 3;
            if ((direction == "inactive" || direction == "sendonly") &&
                !message.get_header(str("X-MOH-CallID"), str()).is_empty()) {
                debug_log(5, "Received X-MOH-CallID, assuming sendrecv\n");
                call.media_direction = 4;
            }
        }

        const str events = telephone_event_payload(medium);
        if (!events.is_empty()) {
            call.dtmf_mode = 1;
            call.dtmf_payload_type = events.value();
        } else {
            call.dtmf_mode = 0;
        }

        call.peer_setup = setup_role(medium.setup());
        const settings_store* settings = current_settings();
        if (call.peer_setup != 0 && settings && settings->get(setting_id::symmetrical_rtp) == "on") address += ":sym";

        const str source = medium.source_address();
        if (!source.is_empty() && source.get_field(1, ' ').get_field(0, ':') == contact_address(0))
            address = source.get_field(0, ' ');
        call.remote_media = address;

        if (!call.offer_received) continue;
        sdp_media answer;
        answer.media = str("audio");
        answer.formats = str(call.payload_type, 0);
        answer.attributes.push_back(str("rtpmap:") + codec_rtpmap(call.payload_type));
        if (call.dtmf_mode == 1) {
            answer.formats += str(" ") + events;
            answer.attributes.push_back(str("rtpmap:") + events + " telephone-event/8000");
            answer.attributes.push_back(str("fmtp:") + events + " 0-15");
        }
        call.local_sdp.direction = direction_text(call.media_direction);
        if (call.packet_size != 0) answer.attributes.push_back(str("ptime:") + str(call.packet_size, 0));
        if (srtp && call.remote_sdp.key_given) {
            answer.attributes.push_back(str("encryption:optional"));
            draw_own_key(call.local_sdp);
        }
        call.local_sdp.media.push_back(answer);
        call.offer_received = 0;
        answered = 1;
    }
    if (!call.offer_received) return answered;

    // No audio medium fitted the offer: the call stays as it was, and the
    // answer (a 488) refuses the offered medium with port 0.
    if (local_kept) {
        call.local_sdp.media = kept_local;
    } else if (!call.remote_sdp.media.empty()) {
        sdp_media refused = *call.remote_sdp.media.begin();
        refused.port = str("0");
        call.local_sdp.media.push_back(refused);
    }
    call.remote_sdp = kept_remote;
    call.remote_media = kept_media;
    call.media_direction = kept_direction;
    return 0;
}

bool sip::build_sdp(sip_connection& call) {
    prepare_local_sdp(call);
    sdp_session& local = call.local_sdp;
    local.timing = str("0 0");
    const bool srtp = srtp_on(call.line);
    if (srtp) draw_own_key(local);
    local.media.clear();
    sdp_media offer;
    offer.media = str("audio");
    const str local_port = port_of(call.local_media);
    const str public_port = port_of(call.public_media);
    offer.port = call.local_media != call.public_media ? interface_placeholder(local_port, public_port) : public_port;
    offer.formats = call.codecs;
    const int events = call.dtmf_payload_type;
    if (events > 0) offer.formats += str(" ") + str(events, 0);
    field_reader types(call.codecs, ' ');
    for (str type = types.next(); !type.is_empty(); type = types.next()) {
        const str rtpmap = codec_rtpmap(type.value());
        if (!rtpmap.is_empty() && type.is_number()) offer.attributes.push_back(str("rtpmap:") + rtpmap);
    }
    if (events > 0) {
        offer.attributes.push_back(str("rtpmap:") + str(events, 0) + " telephone-event/8000");
        offer.attributes.push_back(str("fmtp:") + str(events, 0) + " 0-15");
    }
    if (call.packet_size > 0) offer.attributes.push_back(str("ptime:") + str(call.packet_size, 0));
    if (srtp) offer.attributes.push_back(str("encryption:optional"));
    const bool ice = add_sdp_attributes(call, offer.attributes);
    local.direction = direction_text(call.media_direction);
    local.media.push_back(offer);
    return ice && secrets_ready(call) ? true : not_ready(call);
}

bool sip::prepare_local_sdp(sip_connection& call) {
    const str own = local_address(0);
    const str outside = contact_address(0);
    sdp_session& local = call.local_sdp;
    local.origin_address = own != outside ? interface_placeholder(own, outside) : outside;
    // A peer that never sent a direction attribute learns of our hold by
    // the connection address 0.0.0.0.
    local.connection_address =
        (call.media_direction == 0 || call.media_direction == 1) && !call.peer_direction ? str("0.0.0.0")
                                                                                        : local.origin_address;
    const str local_port = port_of(call.local_media);
    const str public_port = port_of(call.public_media);
    bool ice = true;
    for (sdp_media& medium : local.media) {
        if (medium.port != "0")
            medium.port =
                call.local_media != call.public_media ? interface_placeholder(local_port, public_port) : public_port;
        ice = add_sdp_attributes(call, medium.attributes) && ice;
    }
    return ice && secrets_ready(call) ? true : not_ready(call);
}

bool sip::add_sdp_attributes(sip_connection& call, list_str& attributes) {
    if (identity_setting(setting_id::user_ice, call.line) == "off") return true;
    for (auto it = attributes.begin(); it != attributes.end();) {
        const str name = sdp_attribute_name(*it);
        if (name == "alt" || name == "srcadr")
            it = attributes.erase(it);
        else
            ++it;
    }
    if (!ensure_ice_credentials(call)) return false;
    const str credentials = str(" : ") + call.ice_user + " " + call.ice_password + " ";
    int number = 1;
    if (call.public_media != call.local_media) {
        attributes.push_back(str("alt:1 1.0") + credentials + call.public_media.get_field(0, ':') + " " +
                             port_of(call.public_media));
        number = 2;
    }
    attributes.push_back(str("alt:") + str(number, 0) + " 0.9" + credentials + call.local_media.get_field(0, ':') +
                         " " + port_of(call.local_media));
    // A description prepared again (a 183 and then the 200) keeps one
    // setup line.
    for (auto it = attributes.begin(); it != attributes.end();) {
        if (sdp_attribute_name(*it) == "setup")
            it = attributes.erase(it);
        else
            ++it;
    }
    static const char* const answers[] = {"setup:active", "setup:passive", "setup:actpass"};
    if (call.peer_setup >= 0 && call.peer_setup <= 2) attributes.push_back(str(answers[call.peer_setup]));
    return true;
}

void sip::next_sdp_version(sip_connection& call) { call.local_sdp.session_version++; }

void sip::apply_media(sip_connection& call, int on) {
    if (call.no_media || call.name.is_empty()) return;
    if (call.dialog_state == dialog_terminated && call.name.get_field(0, ':') == "trnsfrd") return;
    const str local_port = port_of(call.local_media);
    if (!on) {
        emit(str("RTPT"), call.name, str("0.0.0.0:0"), str("PCMU"), str("0"), str("0"), str("0"), local_port, str());
        call.applied_remote_media = str("0.0.0.0:0");
        call.applied_payload_type = 0;
        return;
    }
    const str first = call.codecs.get_field(0, ' ');
    emit(str("LOW_RATE"), call.name, str(first == "0" || first == "8" ? "off" : "on"));
    if (call.remote_media != call.applied_remote_media || call.payload_type != call.applied_payload_type) {
        // Without a usable key of the peer nothing is sent either: the
        // channel is off.
        if (!call.srtp || rtp_receive_event(call, 1))
            emit(str("RTPT"), call.name, call.remote_media, codec_common_name(call.payload_type),
                 str(call.payload_type, 0), str(static_cast<int>(call.ssrc), 0), str(call.packet_size, 0), local_port,
                 call.srtp ? call.local_sdp.key : str());
    }
    emit(str("DTMF"), call.name, str(call.dtmf_mode == 1 ? "out" : call.dtmf_mode == 2 ? "none" : "in"),
         str(call.dtmf_payload_type, 0), str(call.conference ? "1" : "0"));
    call.applied_remote_media = call.remote_media;
    call.applied_payload_type = call.payload_type;
}
