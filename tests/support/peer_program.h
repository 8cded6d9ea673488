// A peer program of a test (a TLS client or server, say) run as a child
// with its standard input and output on pipes; its output is collected
// while the test goes on.
#ifndef TESTS_SUPPORT_PEER_PROGRAM_H
#define TESTS_SUPPORT_PEER_PROGRAM_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

inline bool program_installed(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A child program; its output (standard output and error together) is
// collected while the test goes on.
class peer_program {
public:
    bool start(const std::vector<std::string>& arguments, const std::string& input, bool close_input = true) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        stdout_fd = out[0];
        fcntl(stdout_fd, F_SETFL, O_NONBLOCK);
        if (!input.empty()) (void)!write(stdin_fd, input.data(), input.size());
        if (close_input) close_stdin();
        return pid > 0;
    }
    void close_stdin() {
        if (stdin_fd >= 0) close(stdin_fd);
        stdin_fd = -1;
    }
    // Reads what the child wrote so far; false once its output ended.
    bool collect() {
        if (stdout_fd < 0) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(stdout_fd, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                close(stdout_fd);
                stdout_fd = -1;
                return false;
            }
            return true;
        }
    }
    // The child has not ended (its status is kept once it has).
    bool running() {
        int status = 0;
        if (pid <= 0) return false;
        if (waitpid(pid, &status, WNOHANG) != pid) return true;
        pid = -1;
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // Waits for the child (killing it after `ms`); its exit status.
    int finish(int ms = 5000) {
        for (int waited = 0; pid > 0; waited += 20) {
            collect();
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                collect();
                exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (waited >= ms) kill(pid, SIGKILL);
            usleep(20000);
        }
        return exit_status;
    }
    ~peer_program() {
        close_stdin();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stdout_fd >= 0) close(stdout_fd);
    }

    std::string output;
    int stdout_fd = -1;
    int stdin_fd = -1;
    pid_t pid = -1;
    int exit_status = -1;
};

}  // namespace test_support

#endif
