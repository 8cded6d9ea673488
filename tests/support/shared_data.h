// The public test data the tests read in place (never copied into the
// project): the folder "shared/testdata" beside the source tree, or the
// machine's /work/shared/testdata when the tree stands elsewhere.
#ifndef TESTS_SUPPORT_SHARED_DATA_H
#define TESTS_SUPPORT_SHARED_DATA_H

#include <unistd.h>

#include <string>

#ifndef PHONE_SOURCE_DIR
#define PHONE_SOURCE_DIR "."
#endif

namespace test_support {

// The folder of one data set, such as "sip-torture".
inline const std::string& shared_testdata(const char* set) {
    static const std::string beside = std::string(PHONE_SOURCE_DIR) + "/../shared/testdata/";
    static const std::string machine = "/work/shared/testdata/";
    static std::string found;
    const std::string& base = access(beside.c_str(), R_OK) == 0 ? beside : machine;
    found = base + set;
    return found;
}

}  // namespace test_support

#endif
