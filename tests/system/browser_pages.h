// Debian's chromium driven through the phone's pages by Playwright's
// library: one scenario of tests/system/browser/web_pages.js, whose JSON
// output is the result. A result beginning with "skip:" says what is
// missing (node, the library); callers skip the test then.
#ifndef TESTS_SYSTEM_BROWSER_PAGES_H
#define TESTS_SYSTEM_BROWSER_PAGES_H

#include <unistd.h>

#include <string>

#include "support/command_output.h"
#include "support/peer_program.h"

namespace system_test {

inline std::string browser_scenario(const std::string& base_url, const std::string& scenario,
                                    const std::string& out = ".") {
    const std::string folder = std::string(PHONE_SOURCE_DIR) + "/tests/system/browser";
    if (!test_support::program_installed("node") || access((folder + "/node_modules/playwright-core").c_str(), F_OK) != 0)
        return "skip: Playwright's library is not installed (scripts/setup.sh installs it with npm)";
    return test_support::command_output("timeout 120 node '" + folder + "/web_pages.js' '" + base_url + "' '" + out +
                                        "' " + scenario + " 2>&1");
}

}  // namespace system_test

#define SKIP_WITHOUT_BROWSER(result) \
    if ((result).compare(0, 5, "skip:") == 0) GTEST_SKIP() << (result)

#endif
