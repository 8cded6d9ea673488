// The environment of a program a test starts, made before fork.
//
// A test that runs threads (relays, collectors) may fork while another
// thread holds the allocator's lock; the child then has a copy of that lock
// which nobody releases, and setenv or any std::string in the child waits
// for ever, so the program never starts. Everything the child needs is
// therefore made in the parent, and the child only opens, duplicates and
// executes.
#ifndef TESTS_SUPPORT_CHILD_ENVIRONMENT_H
#define TESTS_SUPPORT_CHILD_ENVIRONMENT_H

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

class child_environment {
public:
    // This process's environment with the variables `set` given or replaced
    // and those in `unset` removed.
    explicit child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                               const std::vector<std::string>& unset = {}) {
        const auto named = [](const char* entry, const std::string& name) {
            return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
        };
        for (char** e = environ; e && *e; e++) {
            bool dropped = false;
            for (const std::string& name : unset) dropped = dropped || named(*e, name);
            for (const auto& variable : set) dropped = dropped || named(*e, variable.first);
            if (!dropped) entries.emplace_back(*e);
        }
        for (const auto& variable : set) entries.push_back(variable.first + "=" + variable.second);
        for (std::string& entry : entries) pointers.push_back(&entry[0]);
        pointers.push_back(nullptr);
    }
    child_environment(const child_environment&) = delete;
    child_environment& operator=(const child_environment&) = delete;

    // For execve, in the child.
    char* const* get() const { return pointers.data(); }

private:
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

}  // namespace test_support

#endif
