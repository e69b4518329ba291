// Descriptors that a program we start must not inherit.
#pragma once

namespace quillmere::util {

// Marks fd close-on-exec. Asio opens and accepts sockets without the flag; a child that kept our
// listeners would hold their ports after we are gone.
void close_on_exec(int fd);

// Marks every descriptor from `first` on close-on-exec: for a library that opens its own without
// the flag, and before an exec that must hand on nothing but the standard streams.
void close_on_exec_from(int first);

} // namespace quillmere::util
