// What the system tests read of a running process from /proc: a process of
// a group found by name, its resident set and its CPU time.
#ifndef TESTS_SYSTEM_PROCESS_READINGS_H
#define TESTS_SYSTEM_PROCESS_READINGS_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace system_test {

// The process of that name in the process group; -1 when there is none.
inline pid_t process_in_group(pid_t group, const std::string& name) {
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (const dirent* e = readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::string state, parent, process_group;
        std::istringstream rest(text.substr(close + 2));
        rest >> state >> parent >> process_group;
        const std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
        if (std::atol(process_group.c_str()) == group && comm.compare(0, name.size(), name) == 0)
            found = static_cast<pid_t>(std::atol(pid.c_str()));
    }
    closedir(d);
    return found;
}

// VmRSS in kB of the process of that name in the process group; -1 when
// there is none.
inline long resident_kb(pid_t group, const std::string& name) {
    const pid_t pid = process_in_group(group, name);
    if (pid < 0) return -1;
    long found = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) found = std::strtol(line.c_str() + 6, nullptr, 10);
    return found;
}

// CPU time (user and system) that a process has used so far; -1 ms when
// it cannot be read.
inline std::chrono::milliseconds cpu_time_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the name may hold blanks
    if (end == std::string::npos) return std::chrono::milliseconds(-1);
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; n++) {
        if (n == 14) user = std::stoll(field);
        if (n == 15) system = std::stoll(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

}  // namespace system_test

#endif
