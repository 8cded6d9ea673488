// Code run while the kernel refuses random bytes: on a thread of its own
// whose getrandom calls fail with EIO (a seccomp filter that holds for that
// thread only), so that the code meets the refusal exactly as it would on a
// board whose generator fails, and the rest of the test process draws as
// usual.
#ifndef TESTS_SUPPORT_RANDOM_REFUSAL_H
#define TESTS_SUPPORT_RANDOM_REFUSAL_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "foundation/str.h"
#include "foundation/text_hash.h"

namespace test_support {

// Runs `code` with the kernel's random source refused; false (and `code` not
// run) when the refusal cannot be set up.
template <typename Code>
bool without_random(Code&& code) {
    // The process's hashing key is drawn before the refusal, as a running
    // program has drawn it long before.
    text_hash(str("warm"));
    bool refused = false;
    std::thread worker([&] {
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
        refused = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
        if (refused) code();
    });
    worker.join();
    return refused;
}

}  // namespace test_support

#endif
