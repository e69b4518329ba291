// Inside the smtp module: the collection of one message's data after DATA, up to its final ".",
// within the limits on the message, its header section and what the server's sessions hold.
#pragma once

#include "smtp/line_reader.hpp"
#include "smtp/server.hpp"
#include "smtp/transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace quillmere::smtp::detail {

enum class DataEnd { final_dot, closed };

// Message lines up to the lone "." line, dot-unstuffed, line endings as sent, into the
// transaction's data. Past a limit the data is dropped and the transaction's refusal set, and
// the lines are still read, to find the ".".
boost::asio::awaitable<std::expected<DataEnd, std::string>>
read_data(LineReader& reader, Transaction& transaction, const Limits& limits);

} // namespace quillmere::smtp::detail
