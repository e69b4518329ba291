// Running a child process with its three standard streams on pipes, bounded in time and output
// and stoppable from another thread: what a spamc run needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::spam::detail {

struct ChildResult {
    int status = 0;
    std::string out;
    std::string err;
};

// What one run may take, and the descriptor that, once readable, calls it off.
struct RunBounds {
    std::chrono::steady_clock::time_point deadline;
    std::size_t max_output;
    int stop_fd = -1;
};

// Starts `args[0]` from PATH without a shell, with all three standard streams on pipes, and waits
// for it within `bounds`; a child that overruns them is killed. The error is an errno value.
std::expected<ChildResult, int> run_child(const std::vector<std::string>& args,
                                          std::string_view input, const RunBounds& bounds);

} // namespace quillmere::spam::detail
