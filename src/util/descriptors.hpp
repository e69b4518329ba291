// Descriptors that a program we start must not inherit.
#pragma once

namespace quillmere::util {

// Marks fd close-on-exec. Asio opens and accepts sockets without the flag; a child that kept our
// listeners would hold their ports after we are gone.
void close_on_exec(int fd);

} // namespace quillmere::util
