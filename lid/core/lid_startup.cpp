#include "lid/core/lid_startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "board/board_requests.h"
#include "foundation/random_bytes.h"
#include "foundation/timeout.h"
#include "foundation/utils.h"
#include "lid/core/daemon_sockets.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/firmware_update.h"
#include "lid/core/flash_settings.h"
#include "lid/core/hardware_test.h"
#include "lid/core/icmp_reports.h"
#include "lid/core/interface_setup.h"
#include "lid/core/lid_main_loop.h"
#include "lid/core/lpcp.h"
#include "lid/core/traffic_summary.h"
#include "lid/media/aes.h"
#include "lid/media/audio_paths.h"
#include "lid/media/display_link.h"
#include "lid/media/dsp.h"
#include "lid/media/matrix_display.h"

int kbd_fd = -1;
int sw_fd = -1;
int fd_inca_cmd = -1;
int fd_inca_rtp0 = -1;
int fd_inca_rtp1 = -1;
int serial_fd = -1;
int lpcp_port = 1298;
int switch_parm = 0;
pid_t application_pid = 0;

const char* const lid_usage_text =
    "usage: lid\n"
    "--device d: set audio device name (default is /dev/audio)\n"
    "--host <host>: work as client (use this option for every possible host)\n"
    "--keyboard d: set keyboard device name (default is /dev/kbd)\n"
    "--display d: set display device name (default is /dev/druxdisp)\n"
    "--port n: use socket n for communication (default is 1298)\n"
    "--board dir: the simulated board's state directory (default is $LID_BOARD, else board-state)\n";

namespace {

constexpr int hook_poll_ms = 100;
constexpr int switch_poll_period = 4;  // seconds

int last_hook_state = -1;
int link_state = 1;
int counted_host_calls = 0;
timeout hook_timer;
timeout switch_timer;

// Sleeps the whole time, also when a signal interrupts the wait.
void sleep_seconds(int seconds) {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void show(const str& line0, const str& line1) {
    theDisplay.Clear();
    theDisplay.Print(0, 0, line0);
    if (!line1.is_empty()) theDisplay.Print(0, 1, line1);
    theDisplay.Flush();
}

// The daemon's sockets and devices stay with the daemon: the application
// gets none of them.
void close_descriptors_on_exec() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        for (int fd = 3; fd < 1024; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(dir);
}

// The child's part of the application start: runs the application or, when
// that fails, shows why and ends without returning into the daemon.
[[noreturn]] void run_application(pid_t daemon) {
    // The application lives no longer than the daemon that started it: a
    // daemon that ends for any reason takes it along, so that the next
    // daemon starts an application of its own on a free LPCP port. A daemon
    // that ended before this call is caught by the parent check.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != daemon) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    close_descriptors_on_exec();
    char program[] = "/mnt/vant710";
    char html_option[] = "--html-dir";
    char html_dir[] = "/mnt/html/";
    char* const arguments[] = {program, html_option, html_dir, nullptr};
    char* const environment[] = {nullptr};
    str path = board_exec_path(program);
    const int result = execve(path.c_str(), arguments, environment);
    const int error = errno;
    show("Start Application.", str("exec:ret=") + str(result, 0) + ";errno=" + str(error, 0));
    sleep_seconds(5);
    _exit(127);
}

// An application left from an attempt whose connection could not start is
// ended before the next one starts, so that they do not pile up.
void end_previous_application() {
    if (application_pid <= 0) return;
    kill(application_pid, SIGKILL);
    waitpid(application_pid, nullptr, 0);
    application_pid = 0;
}

// After a connection on the local LPCP port: when the application this
// daemon started has already ended (it could not listen, or it is not an
// application at all), the connection went to one it did not start, left by
// an earlier daemon or another program. The daemon says so.
void check_application_owns_port() {
    if (application_pid <= 0) return;
    int status = 0;
    if (waitpid(application_pid, &status, WNOHANG) != application_pid) return;
    application_pid = 0;
    const str line = str("the LPCP port ") + str(lpcp_port, 0) + " is held by an application this daemon did not start";
    board_log_call(str("lid: ") + line);
    str text = line;
    std::fprintf(stderr, "lid: %s\n", text.c_str());
}

}  // namespace

bool parse_lid_options(int argc, const char* const* argv, lid_options& options) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const str option(argv[i]);
        const str value(argv[i + 1]);
        if (value.is_empty()) return false;
        if (option.compare_sensitiv("--device")) {
            // accepted for compatibility; the audio device is fixed
        } else if (option.compare_sensitiv("--host")) {
            options.host = value;
        } else if (option.compare_sensitiv("--keyboard")) {
            options.keyboard = value;
        } else if (option.compare_sensitiv("--display")) {
            options.display = value;
        } else if (option.compare_sensitiv("--port")) {
            const int port = value.value();
            if (port <= 0 || port > 65535) return false;
            options.port = port;
        } else if (option.compare_sensitiv("--board")) {
            options.board = value;
        } else {
            return false;
        }
    }
    return true;
}

void usage() {
    const size_t n = std::strlen(lid_usage_text);
    size_t written = 0;
    while (written < n) {
        const ssize_t r = write(2, lid_usage_text + written, n - written);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        written += static_cast<size_t>(r);
    }
}

str board_directory(const lid_options& options) {
    if (!options.board.is_empty()) return options.board;
    const char* from_environment = std::getenv("LID_BOARD");
    if (from_environment && *from_environment) return str(from_environment);
    return str("board-state");
}

int openHardTestPort() {
    serial_fd = board_open("/dev/ttyS0", O_RDWR);
    return serial_fd;
}

str choose_host(const str& server1, const str& server2, int& counted_calls) {
    if (server1.is_empty() && server2.is_empty()) return str("127.0.0.1");
    str candidates[3];
    int n = 0;
    if (!server1.is_empty()) candidates[n++] = server1;
    if (!server2.is_empty()) candidates[n++] = server2;
    candidates[n++] = str("127.0.0.1");
    // With one setting empty only two candidates remain; every call after
    // the first then takes the last of them, the local host.
    const int index = counted_calls < n ? counted_calls : n - 1;
    counted_calls++;
    return candidates[index];
}

str ChooseApplicationHost() {
    return choose_host(ReadSetting("vantserver1"), ReadSetting("vantserver2"), counted_host_calls);
}

void register_with_application() {
    theSP.OnRegistration();
    traffic_sent(str("SETTINGS INFO, ") + str(settings.size(), 0) + " SETTINGS PARM, SETTINGS END");
}

int open_vant_port() {
    end_previous_application();
    const pid_t daemon = getpid();
    const pid_t pid = fork();
    if (pid == 0) run_application(daemon);
    if (pid < 0) {
        const int error = errno;
        show("Start Application.", str("fork:pid=") + str(static_cast<int>(pid), 0) + ";errno=" + str(error, 0));
        sleep_seconds(5);
        return 0;
    }
    application_pid = pid;
    sleep_seconds(3);
    const str host = ChooseApplicationHost();
    if (host != "127.0.0.1") show("Connect host:", host);
    connect_to_application(host, lpcp_port);
    sleep_seconds(3);
    if (thePort.descriptor() != -1) {
        if (host == "127.0.0.1") check_application_owns_port();
        register_with_application();
        return 1;
    }
    show("Reconnect Application", str());
    return 0;
}

void get_hook_state(void*, void*) {
    const int hook = TLD::keyb_get_hook();
    if (hook >= 0 && hook != last_hook_state) {
        last_hook_state = hook;
        theSP.key_pressed(static_cast<char>(hook));
        traffic_sent(hook == 'z' ? "KEYS OFFHOOK" : "KEYS ONHOOK");
    }
    hook_timer.callback(hook_poll_ms, get_hook_state, nullptr, nullptr);
}

void PollEthernetSwitch() {
    if (sw_fd < 0) return;
    const int result = board_ioctl(sw_fd, switch_request_link, &switch_parm);
    // A failed request tells nothing about the link: it is not taken as a
    // link that is up.
    if (result >= 0) {
        const bool changed = result != link_state;
        link_state = result;
        if (changed || result == 0) {
            theSP.ethernet_status(result != 0);
            traffic_sent(result != 0 ? "ETHERNET ON" : "ETHERNET OFF");
        }
    }
    switch_timer.callback(switch_poll_period * 1000, [](void*, void*) { PollEthernetSwitch(); }, nullptr, nullptr);
}

void lid_main(int argc, const char* const* argv) {
    timeout::log_zero_delay = false;
    // A peer that goes away while the daemon writes to it is seen in the
    // write's result, not as a signal that ends the daemon.
    signal(SIGPIPE, SIG_IGN);

    lid_options options;
    if (!parse_lid_options(argc, argv, options)) {
        usage();
        std::exit(1);
    }
    lpcp_port = options.port;
    const str board = board_directory(options);
    if (!board_init(board)) {
        str directory = board;
        long holder = 0;
        if (board_held_elsewhere(holder)) {
            // Another daemon runs on this board: this one ends before it
            // touches a partition, the control socket or the LPCP port.
            if (holder > 0)
                std::fprintf(stderr, "lid: the board directory %s is held by process %ld; ending\n",
                             directory.c_str(), holder);
            else
                std::fprintf(stderr, "lid: the board directory %s is held by another process; ending\n",
                             directory.c_str());
            std::exit(board_held_status);
        }
        std::fprintf(stderr, "lid: cannot use the board directory %s\n", directory.c_str());
        std::exit(1);
    }

    board_nice(-20);
    kbd_fd = board_open(options.keyboard.c_str(), O_RDONLY);
    sw_fd = board_open("/dev/inca-switch-lan", O_RDONLY);
    fd_inca_cmd = board_open("/dev/oakcmd", O_RDWR);
    fd_inca_rtp0 = board_open("/dev/oakvoice0", O_RDWR);
    fd_inca_rtp1 = board_open("/dev/oakvoice1", O_RDWR);

    initialise_inca();
    init_boxes();
    // The display's port device carries the hook switch too: it is opened
    // first, so that the hook pins are set up on a device and the first
    // hook poll reads a real state.
    theDisplay.SetDevice(options.display);
    port_set_fd(TLD::fd);  // the casing speaker amplifier hangs on this port
    theDisplay.SetLedDevice("/dev/ledmatrix");
    TLD::hook_init();
    get_hook_state(nullptr, nullptr);
    openHardTestPort();

    LoadFlashSettings();
    // The host from the command line is stored once the settings are
    // loaded, so that it wins over an older value from flash.
    if (!options.host.is_empty()) StoreSetting("vantserver1", options.host, "RW");
    seed_c_generators();
    if (ReadSetting("mac") == "FFFFFFFFFFFF") HrdTst();
    if (ReadSetting("mac") == "025AC322FFFF") HrdTst();

    init_eth0();
    vlan_init();
    icmp_init();
    address_configured = get_ip_identity();

    show(str("IP-Adr: ") + ReadSetting("ip_adr"), str("MAC   : ") + ReadSetting("mac"));
    sleep_seconds(2);

    GarbageCollection();
    CheckForUpdate();
    if (sw_fd >= 0) PollEthernetSwitch();
    lid_main_loop();
}
