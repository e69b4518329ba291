// Descriptors that a program we start must not inherit.
#include "util/descriptors.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::util {

// Fetches the descriptor flags and adds FD_CLOEXEC to them, so the descriptor's other flags are
// kept; a descriptor that fcntl cannot query is left alone without an error.
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_on_exec_from(int first) {
    // Passing ~0U as the last descriptor covers every one from `first` upward, and
    // CLOSE_RANGE_CLOEXEC only marks the descriptors rather than closing them.
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one by one.
    std::error_code ec;
    std::vector<int> fds;
    // When /proc/self/fd cannot be opened, `ec` is set, the loop does not run and no descriptor is
    // marked.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{})
            fds.push_back(fd);
    }
    for (int fd : fds)
        if (fd >= first)
            close_on_exec(fd);
}

} // namespace quillmere::util
