// The bounded queue that carries completed transactions from the SMTP sessions to the pipeline.
#pragma once

#include "smtp/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmere::smtp {

// How many records may wait before a sending session waits too.
inline constexpr std::size_t queue_capacity = 256;

namespace detail {
struct QueueCore;
struct SenderGroup;
} // namespace detail

class MessageReceiver;

// A producer's handle. Copies share one sending end; the queue ends for the consumer once the last
// copy is gone and every record sent has been taken.
class MessageSender {
public:
    // Moves the record into the queue, waiting while the queue is full. Fails with "channel
    // closed" when the receiving end is gone; the record is then dropped.
    boost::asio::awaitable<std::expected<void, std::string>> send(RawSmtpMessage message) const;

private:
    friend std::pair<MessageSender, MessageReceiver>
    make_message_queue(boost::asio::any_io_executor executor);
    explicit MessageSender(std::shared_ptr<detail::SenderGroup> group);

    std::shared_ptr<detail::SenderGroup> group_;
};

// The consumer's end. One consumer: receive() is not called again before the last call finished.
class MessageReceiver {
public:
    MessageReceiver(MessageReceiver&& other) noexcept;
    MessageReceiver& operator=(MessageReceiver&& other) noexcept;
    MessageReceiver(const MessageReceiver&) = delete;
    MessageReceiver& operator=(const MessageReceiver&) = delete;
    // Closes the queue: senders waiting on a full queue and every later send fail.
    ~MessageReceiver();

    // The next record in queue order; std::nullopt once every sending end is gone and the queue is
    // drained.
    boost::asio::awaitable<std::optional<RawSmtpMessage>> receive();

private:
    friend std::pair<MessageSender, MessageReceiver>
    make_message_queue(boost::asio::any_io_executor executor);
    explicit MessageReceiver(std::shared_ptr<detail::QueueCore> core);
    void close();

    std::shared_ptr<detail::QueueCore> core_;
    bool finished_ = false;
};

// A new, empty queue of queue_capacity records whose waits complete on executor.
std::pair<MessageSender, MessageReceiver> make_message_queue(boost::asio::any_io_executor executor);

} // namespace quillmere::smtp
