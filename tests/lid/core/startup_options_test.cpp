// The daemon's command line, its usage text, the board directory and the
// choice of the application's host.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lid/core/lid_startup.h"

namespace {

// Calls the startup functions directly, without running a daemon. The parsing tests go through
// parse(), which adds the program name, and then look at the verdict or at the filled lid_options.
// The order of steps matters in the last two tests: one changes the environment of the whole
// process, the other hands a counter from call to call.
struct option_case {
    std::vector<const char*> arguments;  // after the program name
    bool accepted;
};

// The array has no null pointer after the last argument, unlike the one main() gets, so the parser
// must go by the count.
bool parse(const std::vector<const char*>& arguments, lid_options& options) {
    std::vector<const char*> argv{"lid"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return parse_lid_options(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(StartupOptions, AcceptsTheOptionsAndRefusesBadOnes) {
    // Option names are case-sensitive, and an option without its value fails the whole line, even
    // after a good one, as in "--port 5000 --display". Ports must be numbers within 16 bits and
    // not 0, so 70000, -5 and "abc" are refused. A repeated option is accepted.
    const option_case cases[] = {
        {{}, true},
        {{"--device", "/dev/dsp"}, true},
        {{"--device", ""}, false},
        {{"--port", "0"}, false},
        {{"--port", "abc"}, false},
        {{"--port"}, false},
        {{"--keyboard"}, false},
        {{"--port", "5000", "--display"}, false},
        {{"--port", "70000"}, false},
        {{"--port", "-5"}, false},
        {{"--verbose", "1"}, false},
        {{"--Port", "1298"}, false},
        {{"extra"}, false},
        {{"--host", "10.0.0.1", "--host", "10.0.0.2"}, true},
        {{"--board", "/tmp/b", "--port", "2000", "--keyboard", "/dev/k", "--display", "/dev/d"}, true},
    };
    for (const option_case& c : cases) {
        lid_options options;
        std::string shown;
        for (const char* a : c.arguments) shown += std::string(a) + " ";
        EXPECT_EQ(parse(c.arguments, options), c.accepted) << shown;
    }
}

TEST(StartupOptions, ValuesAndDefaults) {
    lid_options defaults;
    ASSERT_TRUE(parse({}, defaults));
    EXPECT_TRUE(defaults.keyboard == "/dev/keypad");
    EXPECT_TRUE(defaults.display == "/dev/inca-port");
    EXPECT_EQ(defaults.port, 1298);
    EXPECT_TRUE(defaults.host.is_empty());
    EXPECT_TRUE(defaults.board.is_empty());

    lid_options options;
    ASSERT_TRUE(parse({"--host", "10.0.0.1", "--keyboard", "/dev/k", "--display", "/dev/d", "--port", "2000",
                       "--board", "/tmp/b", "--host", "10.0.0.2"},
                      options));
    EXPECT_TRUE(options.keyboard.compare_sensitiv("/dev/k"));
    EXPECT_TRUE(options.display.compare_sensitiv("/dev/d"));
    EXPECT_EQ(options.port, 2000);
    EXPECT_TRUE(options.host.compare_sensitiv("10.0.0.2"));  // the last one given
    EXPECT_TRUE(options.board.compare_sensitiv("/tmp/b"));
}

TEST(StartupOptions, UsageTextIsTheSevenLines) {
    const std::string text = lid_usage_text;
    // The exact size pins the wording: a change to the usage text needs a new number here.
    EXPECT_EQ(text.size(), 418u);
    EXPECT_EQ(text.compare(0, 11, "usage: lid\n"), 0);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 7);
    // With seven line ends counted, a line end as the last character rules out an unfinished
    // eighth line.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("--port n: use socket n for communication (default is 1298)\n"), std::string::npos);
    // The board's directory, which the README documents, with its variable.
    EXPECT_NE(text.find("--board dir:"), std::string::npos);
    EXPECT_NE(text.find("LID_BOARD"), std::string::npos);
}

TEST(StartupOptions, BoardDirectoryFromOptionThenEnvironmentThenDefault) {
    lid_options options;
    // The shell that runs the tests may have the variable set, which would hide the default.
    unsetenv("LID_BOARD");
    EXPECT_TRUE(board_directory(options).compare_sensitiv("board-state"));
    setenv("LID_BOARD", "/tmp/from-env", 1);
    EXPECT_TRUE(board_directory(options).compare_sensitiv("/tmp/from-env"));
    // The variable is still set here, so this shows that the option wins over it.
    options.board = "/tmp/from-option";
    EXPECT_TRUE(board_directory(options).compare_sensitiv("/tmp/from-option"));
    unsetenv("LID_BOARD");
}

// Each row: the two host settings and the hosts of four calls in a row.
struct host_case {
    const char* server1;
    const char* server2;
    const char* hosts[4];
    int counted;
};

// choose_host moves the counter on through its reference, so it starts at 0 for a row and is kept
// over the four calls. An empty setting is skipped within a call: with only the second one set,
// the first call already returns 10.0.0.2. With both empty the counter stays at 0; otherwise four
// calls make it 4. A host name is returned as it is, not looked up.
TEST(StartupHostChoice, TakesTheSettingsInTurnThenTheLocalHost) {
    const host_case cases[] = {
        {"", "", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 0},
        {"10.0.0.1", "10.0.0.2", {"10.0.0.1", "10.0.0.2", "127.0.0.1", "127.0.0.1"}, 4},
        {"10.0.0.1", "", {"10.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 4},
        {"", "10.0.0.2", {"10.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 4},
        {"phone-server", "", {"phone-server", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, 4},
    };
    for (const host_case& c : cases) {
        int counted = 0;
        for (int call = 0; call < 4; call++) {
            const str host = choose_host(c.server1, c.server2, counted);
            EXPECT_TRUE(host.compare_sensitiv(c.hosts[call]))
                << "settings '" << c.server1 << "' '" << c.server2 << "', call " << call;
        }
        EXPECT_EQ(counted, c.counted);
    }
}

}  // namespace
