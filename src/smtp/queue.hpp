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
// How many bytes of records (data and envelope) may be queued or being stored before a sending
// session waits too. A record larger than this still goes when there are none, so that every
// record can.
inline constexpr std::size_t queue_capacity_bytes = 256 * 1024 * 1024;

namespace detail {
struct QueueCore;
struct SenderGroup;
struct ReceiptCore;
} // namespace detail

class MessageReceiver;

// The consumer's word on one record, which the session that sent it waits for before it answers
// its client. A receipt dropped without a word says "not stored", so no session waits for ever.
class StoreReceipt {
public:
    StoreReceipt() = default;
    StoreReceipt(StoreReceipt&& other) noexcept = default;
    StoreReceipt& operator=(StoreReceipt&& other) noexcept;
    StoreReceipt(const StoreReceipt&) = delete;
    StoreReceipt& operator=(const StoreReceipt&) = delete;
    ~StoreReceipt();

    // Tells the sender; only the first word counts.
    void resolve(bool stored);

private:
    friend class MessageSender;
    explicit StoreReceipt(std::shared_ptr<detail::ReceiptCore> core);

    std::shared_ptr<detail::ReceiptCore> core_;
};

// A record as the consumer receives it, with the receipt its sender waits on.
struct QueuedMessage {
    RawSmtpMessage message;
    StoreReceipt receipt;
};

// A producer's handle. Copies share one sending end; the queue ends for the consumer once the last
// copy is gone and every record sent has been taken.
class MessageSender {
public:
    // Moves the record into the queue, waiting while the queue is full (in records or in bytes;
    // those who wait for bytes go in turn), then waits for the
    // consumer's receipt. Fails with "channel closed" when the receiving end is gone (the record
    // is then dropped) and with "not stored" when the consumer did not keep it.
    boost::asio::awaitable<std::expected<void, std::string>> send(RawSmtpMessage message) const;

private:
    friend std::pair<MessageSender, MessageReceiver>
    make_message_queue(boost::asio::any_io_executor executor, std::size_t max_bytes);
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
    // Closes the queue: senders waiting on a full queue and every later send fail, and the
    // records still queued are dropped, their senders told "not stored".
    ~MessageReceiver();

    // The next record in queue order; std::nullopt once every sending end is gone and the queue is
    // drained.
    boost::asio::awaitable<std::optional<QueuedMessage>> receive();
    // The next record if one is waiting now, without waiting; std::nullopt otherwise (then
    // receive() tells whether the queue has ended).
    std::optional<QueuedMessage> try_receive();

    // What the destructor does, now: a receive() waiting meanwhile ends with std::nullopt.
    void close();

private:
    friend std::pair<MessageSender, MessageReceiver>
    make_message_queue(boost::asio::any_io_executor executor, std::size_t max_bytes);
    explicit MessageReceiver(std::shared_ptr<detail::QueueCore> core);

    std::shared_ptr<detail::QueueCore> core_;
    bool finished_ = false;
};

// A new, empty queue of queue_capacity records and max_bytes bytes whose waits complete on
// executor.
std::pair<MessageSender, MessageReceiver>
make_message_queue(boost::asio::any_io_executor executor,
                   std::size_t max_bytes = queue_capacity_bytes);

} // namespace quillmere::smtp
