// Bodies of the event packages that the system tests' notifiers and
// publishers send to the phone or to its presence server.
#ifndef TESTS_SYSTEM_EVENT_BODIES_H
#define TESTS_SYSTEM_EVENT_BODIES_H

#include <string>

namespace system_test {

// A full dialog-info document of user 202 with one dialog, a call from
// Alice to 202, in that state ("early", "confirmed", "terminated").
inline std::string dialog_document(int version, const std::string& state) {
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
           std::to_string(version) + "\" state=\"full\" entity=\"sip:202@example.test\">\n"
           "<dialog id=\"d1\" call-id=\"abc@192.0.2.10\" local-tag=\"lt1\" remote-tag=\"rt1\" direction=\"recipient\">\n"
           "<state>" + state + "</state>\n"
           "<local><identity>sip:202@example.test</identity></local>\n"
           "<remote><identity display=\"Alice\">sip:alice@192.0.2.10</identity>"
           "<target uri=\"sip:alice@192.0.2.10\"/></remote>\n</dialog>\n</dialog-info>\n";
}

}  // namespace system_test

#endif
