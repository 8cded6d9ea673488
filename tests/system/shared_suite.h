// A test suite whose tests share one environment (a daemon and its peers),
// started once, in the set-up of the suite's first test, and checked and
// stopped after the last: starting lid costs seconds.
//
// The start runs in a test's set-up and not in SetUpTestSuite: GoogleTest
// skips every test of a suite whose SetUpTestSuite failed, and ctest counts
// such a skip as no failure. Here a start that fails fails every test of
// the suite with its reason; only a missing peer program skips them.
#ifndef TESTS_SYSTEM_SHARED_SUITE_H
#define TESTS_SYSTEM_SHARED_SUITE_H

#include <string>

#include "gtest/gtest.h"

namespace system_test {

// The base of such an environment: a start that fails says why, or names
// a missing peer program for which the tests skip.
struct suite_environment {
    std::string skip_reason;
    std::string failure;

    bool skip(const std::string& reason) {
        skip_reason = reason;
        return false;
    }
    bool fail(const std::string& reason) {
        failure = reason;
        return false;
    }
};

// Environment has `bool start()` and `void finish()`, the checks after the
// last test of a started environment.
template <class Environment>
class shared_suite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        if (shared && started) shared->finish();
        delete shared;
        shared = nullptr;
        started = false;
    }
    void SetUp() override {
        if (!shared) {
            shared = new Environment;
            started = shared->start();
        }
        if (!shared->skip_reason.empty()) GTEST_SKIP() << shared->skip_reason;
        ASSERT_TRUE(started) << "the test environment did not start: " << shared->failure;
    }

    Environment& env() { return *shared; }

    static inline Environment* shared = nullptr;
    static inline bool started = false;
};

}  // namespace system_test

#endif
