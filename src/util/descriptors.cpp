// Descriptors that a program we start must not inherit.
#include "util/descriptors.hpp"

#include <fcntl.h>

namespace quillmere::util {

void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace quillmere::util
