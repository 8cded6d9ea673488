/*
 * In builds with PHONE_RELEASE_POOLS_AT_EXIT, runs the registered release functions at exit, last
 * registered first, through one atexit handler that the first registration installs.
 */
#include "foundation/pool_release.h"

#ifdef PHONE_RELEASE_POOLS_AT_EXIT
#include <cstdlib>

namespace {
constexpr int max_pools = 256;
void (*releases[max_pools])();
int release_count;

void release_all() {
    for (int i = release_count - 1; i >= 0; i--) releases[i]();
    release_count = 0;
}
}  // namespace

void register_pool_release(void (*release)()) {
    for (int i = 0; i < release_count; i++)
        if (releases[i] == release) return;
    if (release_count == 0) std::atexit(release_all);
    if (release_count < max_pools) releases[release_count++] = release;
}
#endif
