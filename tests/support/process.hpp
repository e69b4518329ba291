// A child process for tests that drive the built executable: its output read line by line with a
// time-out, and always ended when the test ends.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

class ChildProcess {
public:
    // Starts argv[0] (a path) with extra "NAME=value" entries added to this process's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its line feed; nullopt at the end or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the exit (killing the child after the time-out) and returns its status: the exit
    // code, or 128 + signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void terminate() { signal(SIGTERM); }
    // Sends a signal, e.g. SIGKILL for a crash.
    void signal(int number);
    int pid() const { return pid_; }
    // Everything the child wrote to standard error, once it has ended.
    const std::string& error_output() const { return stderr_; }

private:
    void drain_stderr();

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buffer_;
    std::string stderr_;
    std::optional<int> status_;
};

// The path of a program built in this build tree, e.g. "quillmere".
std::string built_program(const std::string& name);

// `quillmere --headless` on free loopback ports with its store in data_dir, started and read up
// to the lines that say where SMTP listens, plain and over TLS (ports stay 0 when it never says so).
struct HeadlessProgram {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t http_port = 0;
    std::uint16_t smtp_port = 0;
    std::uint16_t starttls_port = 0;
    std::uint16_t tls_port = 0;
};
HeadlessProgram start_headless(const std::filesystem::path& data_dir,
                               const std::vector<std::string>& extra_args = {},
                               const std::vector<std::string>& env = {});

} // namespace quillmere::testing
