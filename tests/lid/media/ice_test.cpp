// The transaction ids of the ICE checks: an answer is matched by its id
// alone, so the ids must not follow the C library's generator, whose seed a
// forger can find; each check has its own.
#include <cstdlib>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/ice.h"

namespace {

// The ids of the channel's candidates after a start with the generator
// seeded with `seed`.
std::set<std::string> ids_after_seed(unsigned seed) {
    std::srand(seed);
    inca_start_ice(0, str("192.0.2.7:4000 192.0.2.8:4002 192.0.2.9:4004"));
    std::set<std::string> ids;
    const ice_contact_container& ice = ice_candidates[0];
    for (int i = 0; i < ice.count; i++)
        ids.insert(std::string(reinterpret_cast<const char*>(ice.candidates[i].transaction_id), 16));
    return ids;
}

TEST(IceChecks, TransactionIdsAreNewForEveryCheckWhateverTheSeed) {
    const std::set<std::string> first = ids_after_seed(1234);
    ASSERT_EQ(first.size(), 3u) << "each candidate has an id of its own";
    const std::set<std::string> second = ids_after_seed(1234);
    ASSERT_EQ(second.size(), 3u);
    for (const std::string& id : second) EXPECT_EQ(first.count(id), 0u) << "an id came again after the same seed";
    ice_candidates[0] = ice_contact_container{};
}

}  // namespace
