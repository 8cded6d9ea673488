// Action URLs: a flood of incoming calls fills only the room of the
// incoming-call URL in the web client, never that of the URLs the user's
// own actions fire.
#include "ui/core/gui_fixture.h"

namespace {

class GuiActionUrls : public test_support::gui_fixture {
protected:
    int fetches() { return the_phone->web_client.requests_in_progress(); }
};

TEST_F(GuiActionUrls, RingingCallsLeaveTheUsersOwnActionUrlsTheirRoom) {
    // A server that never answers (nothing listens on the documentation
    // address): every fetch stays in flight.
    settings().set(setting_id::action_incoming_url, str("http://192.0.2.9/ring"), true);
    settings().set(setting_id::action_offhook_url, str("http://192.0.2.9/off"), true);
    settings().set(setting_id::action_onhook_url, str("http://192.0.2.9/on"), true);
    for (int i = 0; i < 3 * webclient::max_requests_per_handler; i++) gui().action_url(str("incoming_call"));
    EXPECT_EQ(fetches(), webclient::max_requests_per_handler);
    gui().action_url(str("offhook"));
    gui().action_url(str("onhook"));
    EXPECT_EQ(fetches(), webclient::max_requests_per_handler + 2);
}

}  // namespace
