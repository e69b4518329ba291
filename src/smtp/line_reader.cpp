// The line reader: lines cut at LF from the client's connection through one read buffer, a line
// longer than its caller's room left unread or skipped to its end, and chunks of a given size.
#include "smtp/line_reader.hpp"


#include <algorithm>
#include <string_view>

namespace quillmere::smtp::detail {

namespace asio = boost::asio;

// Appends one line, LF included, to `out`. When the line would pass `max_bytes`, the bytes of it
// already appended stay in `out` and the rest stays unread for skip_line.
asio::awaitable<Read> LineReader::append_line(std::string& out, std::size_t max_bytes) {
    std::size_t appended = 0;
    for (;;) {
        std::string_view waiting(buffer_.data() + begin_, end_ - begin_);
        const auto newline = waiting.find('\n');
        const std::size_t take = newline == std::string_view::npos ? waiting.size() : newline + 1;
        // Checked before appending, so `out` never grows past `max_bytes` for this call: with
        // max_bytes 1000 and 998 appended, a 3-byte piece is refused.
        if (appended + take > max_bytes)
            co_return Read::too_long;
        out.append(waiting.substr(0, take));
        appended += take;
        begin_ += take;
        if (newline != std::string_view::npos)
            co_return Read::line;
        // A last line without LF before the end of stream still counts as a line; only an empty
        // read is Read::closed.
        if (const bool more = co_await fill(); !more) {
            if (error_)
                co_return Read::failed;
            co_return appended > 0 ? Read::line : Read::closed;
        }
    }
}

asio::awaitable<Read> LineReader::skip_line() {
    for (;;) {
        std::string_view waiting(buffer_.data() + begin_, end_ - begin_);
        if (const auto newline = waiting.find('\n'); newline != std::string_view::npos) {
            begin_ += newline + 1;
            co_return Read::line;
        }
        if (const bool more = co_await fill(); !more)
            co_return error_ ? Read::failed : Read::closed;
    }
}

// `count` bytes as they come, whatever they hold; a null `out` discards them. Read::line here
// means all were taken.
asio::awaitable<Read> LineReader::take_bytes(std::string* out, std::size_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            if (const bool more = co_await fill(); !more)
                co_return error_ ? Read::failed : Read::closed;
            continue;
        }
        const std::size_t take = std::min(count, end_ - begin_);
        if (out != nullptr)
            out->append(buffer_.data() + begin_, take);
        begin_ += take;
        count -= take;
    }
    co_return Read::line;
}

// Resets the window, so it may only be called once every waiting byte is consumed, as each caller
// ensures.
asio::awaitable<bool> LineReader::fill() {
    begin_ = end_ = 0;
    if (closed_ || error_)
        co_return false;
    // This read first writes the queued replies.
    auto [ec, count] = co_await connection_.read_some(asio::buffer(buffer_));
    if (ec == asio::error::eof)
        closed_ = true;
    else
        error_ = ec;
    end_ = count;
    co_return !ec;
}

} // namespace quillmere::smtp::detail
