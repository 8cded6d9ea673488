// The owner's commands for calls that the stack announced: naming and
// ringing (ACK, ACKS), answering (PROGRESS, ACCEPT), refusing (REJECT,
// DENY, BUSY, SERVICE_UNAVAILABLE, REDIRECT), the call's RTP port (RTP),
// client matter codes (CMC), INFO requests and the music-on-hold call (MOH).
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

// The receive stream and the media of a call about to be answered; the
// events they emit may end the call, so it is looked up again after each.
// The answer's description is made first: a call that cannot have one is
// refused before any media starts, and ends. The end of the list when the
// call is gone or refused.
list_sip_connection::iterator sip::start_answer_media(const str& name) {
    auto position = find_connection(name);
    if (position == connections.end()) return position;
    if (!prepare_local_sdp(*position)) {
        refuse_without_description(*position);
        end_refused_call(*position, false);
        return connections.end();
    }
    const uint32_t id = position->id;
    rtp_receive_event(*position, 1);
    position = find_connection_by_id(id);
    if (position == connections.end()) return position;
    apply_media(*position, 1);
    return find_connection_by_id(id);
}

void sip::accept(const str& name) {
    const auto position = start_answer_media(name);
    if (position == connections.end()) return;
    if (send_ok_invite(*position))
        emit(str("CONNECTED"), position->name);
    else
        end_refused_call(*position, true);
}

void sip::progress(const str& name) {
    const auto position = start_answer_media(name);
    if (position == connections.end()) return;
    if (!send_session_progress(*position)) end_refused_call(*position, true);
}

// After refuse_without_description: a call whose first INVITE was refused
// ends, its media stopped when it had started, and the owner, who knew the
// call, hears CLOSED. An established call goes on.
void sip::end_refused_call(sip_connection& call, bool media_started) {
    if (call.dialog_state == dialog_confirmed) return;
    if (media_started) {
        apply_media(call, 0);
        rtp_receive_event(call, 0);
    }
    finish_connection(call);
    emit(str("CLOSED"), call.name);
}

void sip::ack(const str& name, const str& new_name, int ringing) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    position->name = new_name;
    if (ringing && !position->auto_answer) send_ringing(*position);
}

void sip::reject(const str& name, const str& status_text) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    if (call.finished) return;
    reject_call(call, status_text);
    // The INVITE has its final answer: nothing more comes for the call
    // (its repetitions are answered from the transaction store).
    if (!call.outgoing) finish_connection(call);
    emit(str("FINISHED"), call.name);
}

void sip::service_unavailable(const str& name) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    if (call.finished) return;
    // Outside the handling of a request the request to refuse is the
    // call's INVITE, as long as it is not answered.
    if (call.last_received.method.is_empty()) {
        if (call.answered || call.outgoing) return;
        reject_call(call, str("503 Service Unavailable"));
        finish_connection(call);
    } else {
        send_service_unavailable(call);
    }
    emit(str("FINISHED"), call.name);
}

void sip::redirect(const str& name, const str& target, const str& reason) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    if (!call.called_uri.is_empty()) {
        str value = str("<") + call.called_uri + ">";
        if (!reason.is_empty()) value += str(";reason=\"") + reason + "\"";
        call.diversion.push_front(value);
    }
    send_redirect(call, target);
    finish_connection(call);
    emit(str("CONTINUED"), call.name);
}

void sip::set_rtp(const str& name, int port, int mapped) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    position->local_media = local_address(0) + ":" + str(port, 0);
    position->public_media = contact_address(0) + ":" + str(mapped < 1 ? port : mapped, 0);
}

void sip::cmc(const str& sub_word, const str& name, const str& code) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    if (sub_word == "CMC_CODE") {
        send_info(call, str("CMC"), code);
    } else if (sub_word == "CMC_START") {
        emit(str("DTMF"), call.name, str("off"), str(), str(call.conference ? "1" : "0"));
    } else if (sub_word == "CMC_END") {
        const char* mode = call.dtmf_mode == 2 ? "none" : call.dtmf_mode == 0 ? "in" : "out";
        emit(str("DTMF"), call.name, str(mode), str(call.dtmf_payload_type, 0), str(call.conference ? "1" : "0"));
    }
}

void sip::send_info_body(const str& name, const str& type, const str& body) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    send_info(*position, type, body);
}

void sip::moh(const str& name, const str& held_name, const str& uri) {
    const auto held_position = find_connection(held_name);
    if (held_position == connections.end()) return;
    const sip_connection held = *held_position;
    auto position = find_connection(name);
    if (position == connections.end()) {
        if (connections.size() >= max_connections) {
            debug_log(2, "Too many calls, music on hold not placed\n");
            return;
        }
        position = connections.push_front(sip_connection());
    }
    sip_connection& call = *position;
    call.name = name;
    call.line = held.line;
    call.dtmf_payload_type = dtmf_payload_type();
    call.remote_target = sip_address(uri);
    call.outgoing = 1;
    call.local_media = held.remote_media;
    call.local_sdp = held.remote_sdp;
    if (!held.outgoing && !call.local_sdp.media.empty() && !held.local_sdp.media.empty()) {
        call.local_sdp.media.front().formats = held.local_sdp.media.front().formats;
        call.local_sdp.media.front().attributes = held.local_sdp.media.front().attributes;
    }
    call.ssrc = held.ssrc;
    call.session_interval = 0;
    call.finished = 0;
    call.invite_open = 1;
    call.no_session = 0;
    call.no_media = 1;
    if (call.call_id.is_empty()) call.call_id = make_call_id(*this);
    const settings_store* settings = current_settings();
    if (settings && settings->is_true_setting(setting_id::offer_mpo)) {
        const auto held_again = find_connection(held_name);
        if (held_again != connections.end()) held_again->moh_call_id = call.call_id;
    }
    next_sdp_version(call);
    send_invite(call);
}

void sip::busy(const str& name) { reject(name, str("486 Busy Here")); }
