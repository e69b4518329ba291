// The message queue: an Asio concurrent channel with the two ways it ends, when every sender is
// gone (the consumer drains what is left) and when the consumer is gone (senders fail at once).
#include "smtp/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace quillmere::smtp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using Channel = asio::experimental::concurrent_channel<void(error_code, QueuedMessage)>;

// One record's receipt: a one-slot channel on which the consumer's word waits for its sender.
struct ReceiptCore {
    explicit ReceiptCore(asio::any_io_executor executor) : verdict(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(error_code, bool)> verdict;
};

struct QueueCore {
    explicit QueueCore(asio::any_io_executor executor)
        : channel(std::move(executor), queue_capacity) {}

    Channel channel;
    // Held while a send starts and while the receiver closes the channel. Closing takes two
    // steps (wake the senders waiting on a full queue, then close), and a send that started
    // between them would wait for ever.
    std::mutex closing;
    // Set when the last sender is gone; nothing can be added to the queue after that.
    std::atomic<bool> senders_gone = false;
};

// Shared by every copy of one MessageSender; its end is the end of the sending side.
struct SenderGroup {
    explicit SenderGroup(std::shared_ptr<QueueCore> queue) : core(std::move(queue)) {}
    SenderGroup(const SenderGroup&) = delete;
    SenderGroup& operator=(const SenderGroup&) = delete;

    ~SenderGroup() {
        core->senders_gone = true;
        // An end-of-queue mark wakes a receiver that waits on an empty queue. Closing the channel
        // instead would throw away the records still in it. When the queue is full the mark does
        // not fit, and the receiver sees senders_gone once it has taken the rest.
        core->channel.try_send(asio::error::eof, QueuedMessage{});
    }

    std::shared_ptr<QueueCore> core;
};

} // namespace detail

namespace {

// A record or the end-of-queue mark, when one is waiting; never blocks.
std::optional<std::pair<error_code, QueuedMessage>> take_waiting(detail::Channel& channel) {
    std::optional<std::pair<error_code, QueuedMessage>> taken;
    channel.try_receive(
        [&](error_code ec, QueuedMessage message) { taken.emplace(ec, std::move(message)); });
    return taken;
}

} // namespace

StoreReceipt::StoreReceipt(std::shared_ptr<detail::ReceiptCore> core) : core_(std::move(core)) {}

StoreReceipt& StoreReceipt::operator=(StoreReceipt&& other) noexcept {
    if (this != &other) {
        resolve(false);
        core_ = std::move(other.core_);
    }
    return *this;
}

StoreReceipt::~StoreReceipt() {
    resolve(false);
}

void StoreReceipt::resolve(bool stored) {
    if (!core_)
        return;
    // One slot and one word: this never waits.
    core_->verdict.try_send(error_code{}, stored);
    core_.reset();
}

MessageSender::MessageSender(std::shared_ptr<detail::SenderGroup> group)
    : group_(std::move(group)) {}

asio::awaitable<std::expected<void, std::string>>
MessageSender::send(RawSmtpMessage message) const {
    if (!group_)
        co_return std::unexpected("channel closed");
    auto receipt = std::make_shared<detail::ReceiptCore>(co_await asio::this_coro::executor);
    QueuedMessage queued{std::move(message), StoreReceipt(receipt)};
    // Named, not written inside the co_await: g++ 12 destroys a lambda or brace-initialised
    // temporary of a co_await expression twice, and this one holds a reference count.
    auto start_send = [core = group_->core](auto handler, QueuedMessage record) {
        // The channel posts every completion, so the handler never runs under this lock.
        std::lock_guard lock(core->closing);
        core->channel.async_send(error_code{}, std::move(record), std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        std::move(start_send), token, std::move(queued));
    if (ec)
        co_return std::unexpected("channel closed");
    auto [verdict_error, stored] =
        co_await receipt->verdict.async_receive(asio::as_tuple(asio::use_awaitable));
    if (verdict_error || !stored)
        co_return std::unexpected("not stored");
    co_return std::expected<void, std::string>{};
}

MessageReceiver::MessageReceiver(std::shared_ptr<detail::QueueCore> core)
    : core_(std::move(core)) {}

MessageReceiver::MessageReceiver(MessageReceiver&& other) noexcept
    : core_(std::move(other.core_)), finished_(other.finished_) {}

MessageReceiver& MessageReceiver::operator=(MessageReceiver&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
        finished_ = other.finished_;
    }
    return *this;
}

MessageReceiver::~MessageReceiver() {
    close();
}

void MessageReceiver::close() {
    if (!core_)
        return;
    std::lock_guard lock(core_->closing);
    // cancel() completes the sends waiting on a full queue; close() alone would leave them
    // waiting. The order matters: after close() the channel no longer tells senders from
    // receivers among its waiters. What is still queued is dropped here, not when the last
    // sender goes, so that its senders hear "not stored" now.
    core_->channel.cancel();
    while (take_waiting(core_->channel)) {
    }
    core_->channel.close();
    core_.reset();
}

asio::awaitable<std::optional<QueuedMessage>> MessageReceiver::receive() {
    if (!core_ || finished_)
        co_return std::nullopt;
    auto& channel = core_->channel;
    auto taken = take_waiting(channel);
    if (!taken && core_->senders_gone) {
        // No sender is left to add anything, but one may have sent a record just before it went.
        taken = take_waiting(channel);
        if (!taken) {
            finished_ = true;
            co_return std::nullopt;
        }
    }
    if (!taken) {
        auto [ec, message] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
        taken.emplace(ec, std::move(message));
    }
    if (taken->first) {
        finished_ = true;
        co_return std::nullopt;
    }
    co_return std::move(taken->second);
}

std::optional<QueuedMessage> MessageReceiver::try_receive() {
    if (!core_ || finished_)
        return std::nullopt;
    auto taken = take_waiting(core_->channel);
    if (!taken)
        return std::nullopt;
    if (taken->first) {
        // The end-of-queue mark: receive() reports the end.
        finished_ = true;
        return std::nullopt;
    }
    return std::move(taken->second);
}

std::pair<MessageSender, MessageReceiver> make_message_queue(asio::any_io_executor executor) {
    auto core = std::make_shared<detail::QueueCore>(std::move(executor));
    return {MessageSender(std::make_shared<detail::SenderGroup>(core)), MessageReceiver(core)};
}

} // namespace quillmere::smtp
