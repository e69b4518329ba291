// The data reader: a message's lines after DATA, dot-unstuffed, up to its final ".", and the
// refusal its final "." will be answered with once it went past a limit.
#include "smtp/data_reader.hpp"

#include "smtp/command_line.hpp"
#include "smtp/replies.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace quillmere::smtp::detail {

namespace asio = boost::asio;

namespace {

// Frees a buffer's memory, not only its content (clear() keeps the capacity).
void release(std::string& buffer) {
    std::string{}.swap(buffer);
}

void drop_data(Transaction& transaction, std::string_view refusal) {
    transaction.held.give_back(std::exchange(transaction.data_held, 0));
    release(transaction.data);
    transaction.refusal = refusal;
}

// Counts what the data buffer has grown by against what the server's sessions may hold together;
// false, with the data dropped, when they would go past it.
bool hold_capacity(Transaction& transaction) {
    const std::size_t capacity = transaction.data.capacity();
    if (capacity <= transaction.data_held)
        return true;
    if (!transaction.held.add(capacity - transaction.data_held)) {
        drop_data(transaction, no_storage_reply);
        return false;
    }
    transaction.data_held = capacity;
    return true;
}

// Where the header section ends in `data` (after its empty line), searching from `from`.
bool holds_header_end(std::string_view data, std::size_t from) {
    from = from < 3 ? 0 : from - 3; // the empty line may have begun in the previous chunk
    const std::string_view rest = data.substr(from);
    return data.starts_with("\r\n") || data.starts_with("\n") ||
           rest.find("\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos;
}

// What a chunk is read in, so that the data buffer and its hold grow as the bytes arrive rather
// than by what the client announced.
constexpr std::size_t chunk_piece_bytes = 64 * 1024;

} // namespace

asio::awaitable<std::expected<ChunkEnd, std::string>>
read_chunk(LineReader& reader, Transaction& transaction, const Limits& limits, std::size_t size,
           bool keep) {
    auto& data = transaction.data;
    while (size > 0) {
        const std::size_t piece = std::min(size, chunk_piece_bytes);
        size -= piece;
        bool keeping = keep && transaction.refusal.empty();
        if (keeping && piece > limits.max_message_bytes - std::min(data.size(), limits.max_message_bytes)) {
            drop_data(transaction, too_big_reply);
            keeping = false;
        }
        const std::size_t start = data.size();
        if (keeping) {
            // Doubling, as a string grows, but never past what a message may hold.
            if (data.capacity() < start + piece)
                data.reserve(std::max(start + piece,
                                      std::min(2 * data.capacity(), limits.max_message_bytes)));
            keeping = hold_capacity(transaction);
        }
        const Read read = co_await reader.take_bytes(keeping ? &data : nullptr, piece);
        switch (read) {
        case Read::line:
            break;
        case Read::closed:
            co_return ChunkEnd::closed;
        case Read::failed:
        case Read::too_long:
            co_return std::unexpected(reader.error().message());
        }
        if (!keeping || transaction.header_ended)
            continue;
        transaction.header_ended = holds_header_end(data, start);
        if (!transaction.header_ended && data.size() > limits.max_header_bytes)
            drop_data(transaction, header_too_big_reply);
    }
    co_return ChunkEnd::complete;
}

asio::awaitable<std::expected<DataEnd, std::string>>
read_data(LineReader& reader, Transaction& transaction, const Limits& limits) {
    auto& data = transaction.data;
    data.clear();
    transaction.refusal = {};
    // The header section lasts until the first empty line; its size is bounded apart from
    // the message's, for every header line is held and parsed.
    bool in_header = true;
    std::size_t header_bytes = 0;
    std::string dropped; // a line read while the message is too big, only to find the "."
    for (;;) {
        const bool too_big = !transaction.refusal.empty();
        std::string& target = too_big ? dropped : data;
        if (too_big)
            dropped.clear();
        const std::size_t start = target.size();
        // Room for what is left of the size, and always for a line's worth, so that the final
        // "." of a message of exactly the maximum size can be read.
        const std::size_t room =
            too_big ? limits.max_line_bytes
                    : std::max(limits.max_message_bytes - data.size(), limits.max_line_bytes);
        const Read read = co_await reader.append_line(target, room);
        switch (read) {
        case Read::line:
            break;
        case Read::closed:
            co_return DataEnd::closed;
        case Read::failed:
            co_return std::unexpected(reader.error().message());
        case Read::too_long: {
            // Too long to be the final "." and more than the message may hold.
            drop_data(transaction, too_big_reply);
            dropped.clear();
            const Read skipped = co_await reader.skip_line();
            switch (skipped) {
            case Read::closed:
                co_return DataEnd::closed;
            case Read::failed:
                co_return std::unexpected(reader.error().message());
            default:
                continue;
            }
        }
        }
        // Data lines may hold any bytes: 8BITMIME is announced, and legacy systems send
        // Latin-1 and other 8-bit text. Only command lines must be UTF-8.
        const std::string_view line(target.data() + start, target.size() - start);
        if (trim(line) == ".") {
            target.resize(start);
            co_return DataEnd::final_dot;
        }
        if (!transaction.refusal.empty())
            continue;
        if (in_header) {
            in_header = line != "\r\n" && line != "\n";
            header_bytes += line.size();
            if (header_bytes > limits.max_header_bytes) {
                drop_data(transaction, header_too_big_reply);
                continue;
            }
        }
        // What the buffer takes, not what it holds: it grows by doubling.
        if (data.capacity() > transaction.data_held) {
            if (!transaction.held.add(data.capacity() - transaction.data_held)) {
                drop_data(transaction, no_storage_reply);
                continue;
            }
            transaction.data_held = data.capacity();
        }
        if (line.starts_with(".."))
            data.erase(start, 1);
        if (data.size() > limits.max_message_bytes)
            drop_data(transaction, too_big_reply);
    }
}

} // namespace quillmere::smtp::detail
