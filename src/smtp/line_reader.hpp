// Inside the smtp module: the lines a client sends, command and data lines alike, and the chunks
// of BDAT, cut from one read buffer over the session's connection.
#pragma once

#include "smtp/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace quillmere::smtp::detail {

enum class Read { line, closed, too_long, failed };

// Lines cut at LF from an 8 KiB read buffer.
class LineReader {
public:
    explicit LineReader(Connection& connection) : connection_(connection) {}

    // Appends the next line, its LF included, to out. A last line without LF before the client
    // closes still counts as a line. too_long when the line would put more than max_bytes into
    // out: what was appended stays, the rest of the line is still unread.
    boost::asio::awaitable<Read> append_line(std::string& out, std::size_t max_bytes);

    // Drops the rest of a line that was too long to keep.
    boost::asio::awaitable<Read> skip_line();

    // The next `count` bytes, whatever they are, appended to `out` (dropped when out is null).
    // Read::line once all are there.
    boost::asio::awaitable<Read> take_bytes(std::string* out, std::size_t count);

    // Forgets what was received and not yet read: what a client sent before a TLS handshake
    // must not count as sent under TLS.
    void discard_buffered() { begin_ = end_; }

    const boost::system::error_code& error() const { return error_; }

private:
    static constexpr std::size_t read_buffer_bytes = 8 * 1024;

    // Reads more once everything buffered has been consumed: false at the end of the stream
    // or on an error (then in error_).
    boost::asio::awaitable<bool> fill();

    Connection& connection_;
    std::array<char, read_buffer_bytes> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool closed_ = false;
    boost::system::error_code error_;
};

} // namespace quillmere::smtp::detail
