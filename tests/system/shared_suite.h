// A test suite whose tests share one environment (a daemon and its peers),
// started once before the first test and checked and stopped after the
// last: starting lid costs seconds.
#ifndef TESTS_SYSTEM_SHARED_SUITE_H
#define TESTS_SYSTEM_SHARED_SUITE_H

#include <string>

#include "gtest/gtest.h"

namespace system_test {

// The base of such an environment: a start that fails says why, or names
// a missing peer for which the tests skip.
struct suite_environment {
    std::string skip_reason;

    bool skip(const std::string& reason) {
        skip_reason = reason;
        return false;
    }
    bool fail(const std::string& reason) {
        ADD_FAILURE() << reason;
        return false;
    }
};

// Environment has `bool start()` and `void finish()`, the checks after the
// last test of a started environment.
template <class Environment>
class shared_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new Environment;
        started = shared->start();
    }
    static void TearDownTestSuite() {
        if (shared && started) shared->finish();
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        if (!shared->skip_reason.empty()) GTEST_SKIP() << shared->skip_reason;
        ASSERT_TRUE(started) << "the test environment did not start";
    }

    Environment& env() { return *shared; }

    static inline Environment* shared = nullptr;
    static inline bool started = false;
};

}  // namespace system_test

#endif
