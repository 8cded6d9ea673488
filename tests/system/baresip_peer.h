// baresip as the other phone of a system test: a folder with its config
// and account, its 440 Hz tone as the microphone, its module that records
// what it hears (dump-*-dec.wav in the folder), started on an address of
// the test and stopped by its pid.
#ifndef TESTS_SYSTEM_BARESIP_PEER_H
#define TESTS_SYSTEM_BARESIP_PEER_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace system_test {

inline std::string baresip_path() { return program_path({"/usr/bin/baresip"}); }

// The mono samples (the first channel) of a recording and its rate.
struct recorded_sound {
    std::vector<int16_t> samples;
    int rate = 0;
};

class baresip_peer {
public:
    // Writes the folder: SIP on `address`:`port` (UDP and TCP; TLS on the
    // port after it, so both must be free), its RTP on `address`, the
    // account `user` held to `codec` ("PCMU", "PCMA", "GSM") when one is
    // given.
    bool prepare(const std::string& folder_path, const std::string& address, int port, const std::string& user,
                 const std::string& codec = "") {
        folder = folder_path;
        if (mkdir(folder.c_str(), 0700) != 0) return false;
        std::ofstream config(folder + "/config");
        // Its media on the same address: in a network of loopback alone it
        // finds no other, and the test knows where the media goes.
        config << "module_path\t\t/usr/lib/baresip/modules\nsip_listen\t\t" << address << ":" << port
               << "\nnet_interface\t\t" << address
               << "\naudio_source\t\tausine,440\nausrc_srate\t\t48000\nauplay_srate\t\t48000\nausrc_channels\t\t2\n"
                  "auplay_channels\t\t2\nsnd_path\t\t"
               << folder
               << "\nmodule\t\t\tg711.so\nmodule\t\t\tgsm.so\nmodule\t\t\tausine.so\nmodule\t\t\tsndfile.so\n"
                  "module_app\t\taccount.so\nmodule_app\t\tmenu.so\n";
        // Its menu takes commands as datagrams on a port of its own.
        command_address = address;
        command_port = test_support::free_port();
        if (command_port > 0) config << "module\t\t\tcons.so\ncons_listen\t\t" << address << ":" << command_port << "\n";
        std::ofstream accounts(folder + "/accounts");
        if (registrar.empty())
            accounts << "<sip:" << user << "@" << address << ">;regint=0";
        else
            accounts << "<sip:" << user << "@" << registrar << ">;auth_pass=" << password << ";outbound=\"sip:"
                     << registrar << "\";regint=300";
        accounts << (codec.empty() ? "" : ";audio_codecs=" + codec) << (answering ? ";answermode=auto" : "") << "\n";
        return static_cast<bool>(config) && static_cast<bool>(accounts);
    }

    // Starts it without a call of its own (set `answering` before prepare
    // for it to answer calls); it quits by itself after `seconds`.
    bool run(int seconds) {
        return program.start(std::string(), {baresip_path(), "-f", folder, "-t", std::to_string(seconds)},
                             folder + "/baresip.log");
    }
    pid_t process() const { return program.process(); }

    // Starts it dialling `uri`; it quits by itself after `seconds`.
    bool dial(const std::string& uri, int seconds = 20) {
        return program.start(std::string(),
                             {baresip_path(), "-f", folder, "-e", "/dial " + uri, "-t", std::to_string(seconds)},
                             folder + "/baresip.log");
    }

    void stop() { program.stop(); }

    // Gives its menu a command ("/hangup", "/dial sip:..."); false when it
    // could not be sent.
    bool command(const std::string& line) const {
        if (command_port <= 0) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(command_port));
        inet_pton(AF_INET, command_address.c_str(), &to.sin_addr);
        const std::string text = line + "\n";
        const bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                          static_cast<ssize_t>(text.size());
        close(fd);
        return sent;
    }

    std::string log() const {
        std::ifstream in(folder + "/baresip.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // What it heard in its call: the recording it closes when the call
    // ends; empty while there is none (or it is still open).
    recorded_sound heard() const {
        recorded_sound out;
        DIR* d = opendir(folder.c_str());
        if (!d) return out;
        std::string name;
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, 5, "dump-") == 0 && n.size() > 8 && n.compare(n.size() - 8, 8, "-dec.wav") == 0) name = n;
        }
        closedir(d);
        if (name.empty()) return out;
        SF_INFO info{};
        SNDFILE* f = sf_open((folder + "/" + name).c_str(), SFM_READ, &info);
        if (!f) return out;
        std::vector<int16_t> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
        const sf_count_t read = sf_readf_short(f, frames.data(), info.frames);
        sf_close(f);
        for (sf_count_t i = 0; i < read; i++) out.samples.push_back(frames[static_cast<size_t>(i * info.channels)]);
        out.rate = info.samplerate;
        return out;
    }

    std::string folder;
    // Set before prepare: it answers every call by itself at once.
    bool answering = false;
    // Set before prepare: the registrar ("host:port") at which the account
    // registers with `password`; all its requests then go through it.
    std::string registrar, password;

private:
    namespace_program program;
    std::string command_address;
    int command_port = -1;
};

}  // namespace system_test

#endif
