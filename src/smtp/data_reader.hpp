// Inside the smtp module: the collection of one message's data after DATA, up to its final ".",
// or in BDAT chunks, within the limits on the message, its header section and what the server's
// sessions hold.
#pragma once

#include "smtp/line_reader.hpp"
#include "smtp/server.hpp"
#include "smtp/transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace quillmere::smtp::detail {

enum class DataEnd { final_dot, closed };
enum class ChunkEnd { complete, closed };

// Message lines up to the lone "." line, dot-unstuffed, line endings as sent, into the
// transaction's data. Past a limit the data is dropped and the transaction's refusal set, and
// the lines are still read, to find the ".".
boost::asio::awaitable<std::expected<DataEnd, std::string>>
read_data(LineReader& reader, Transaction& transaction, const Limits& limits);

// One BDAT chunk of `size` bytes, appended to the transaction's data as it is (no dot stuffing,
// any bytes), or read and dropped when `keep` is false. Past a limit the data is dropped and the
// transaction's refusal set, as for DATA; the chunk is read to its end in any case.
boost::asio::awaitable<std::expected<ChunkEnd, std::string>>
read_chunk(LineReader& reader, Transaction& transaction, const Limits& limits, std::size_t size,
           bool keep);

} // namespace quillmere::smtp::detail
