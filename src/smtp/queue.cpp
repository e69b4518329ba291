// The message queue: an Asio concurrent channel with the two ways it ends, when every sender is
// gone (the consumer drains what is left) and when the consumer is gone (senders fail at once).
#include "smtp/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace quillmere::smtp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using Channel = asio::experimental::concurrent_channel<void(error_code, QueuedMessage)>;

// The bytes of the records sent and not yet answered (queued, or taken and being stored), and
// the senders waiting, in turn, for room for theirs.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

    // Takes room for `bytes`, waiting for it; false once the queue has closed.
    asio::awaitable<bool> acquire(std::size_t bytes) {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Grant> grant;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                co_return false;
            if (waiting_.empty() && fits(bytes)) {
                queued_ += bytes;
                co_return true;
            }
            grant = std::make_shared<Grant>(executor, 1);
            waiting_.push_back({bytes, grant});
        }
        auto [ec] = co_await grant->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    void release(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        queued_ -= std::min(bytes, queued_);
        while (!waiting_.empty() && fits(waiting_.front().bytes)) {
            queued_ += waiting_.front().bytes;
            waiting_.front().grant->try_send(error_code{});
            waiting_.pop_front();
        }
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& waiter : waiting_)
            waiter.grant->try_send(asio::error::operation_aborted);
        waiting_.clear();
    }

private:
    using Grant = asio::experimental::concurrent_channel<void(error_code)>;
    struct Waiter {
        std::size_t bytes;
        std::shared_ptr<Grant> grant;
    };

    bool fits(std::size_t bytes) const { return queued_ == 0 || queued_ + bytes <= capacity_; }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::size_t queued_ = 0;
    std::deque<Waiter> waiting_;
    bool closed_ = false;
};

// One record's receipt: a one-slot channel on which the consumer's word waits for its sender.
// The record's bytes count against the queue until the word is given.
struct ReceiptCore {
    ReceiptCore(asio::any_io_executor executor, std::shared_ptr<ByteBudget> budget,
                std::size_t bytes)
        : verdict(std::move(executor), 1), budget(std::move(budget)), bytes(bytes) {}
    asio::experimental::concurrent_channel<void(error_code, bool)> verdict;
    std::shared_ptr<ByteBudget> budget;
    std::size_t bytes;
};

struct QueueCore {
    QueueCore(asio::any_io_executor executor, std::size_t max_bytes)
        : channel(std::move(executor), queue_capacity),
          bytes(std::make_shared<ByteBudget>(max_bytes)) {}

    Channel channel;
    std::shared_ptr<ByteBudget> bytes;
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

// What a record counts for against the queue's bytes: the memory its data takes.
std::size_t record_bytes(const RawSmtpMessage& message) {
    std::size_t bytes = message.data.capacity() + message.from.size();
    for (const auto& to : message.to)
        bytes += to.size();
    return bytes;
}

// A record or the end-of-queue mark, when one is waiting; never blocks.
std::optional<std::pair<error_code, QueuedMessage>> take_waiting(detail::QueueCore& core) {
    std::optional<std::pair<error_code, QueuedMessage>> taken;
    core.channel.try_receive(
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
    core_->budget->release(core_->bytes);
    core_.reset();
}

MessageSender::MessageSender(std::shared_ptr<detail::SenderGroup> group)
    : group_(std::move(group)) {}

asio::awaitable<std::expected<void, std::string>>
MessageSender::send(RawSmtpMessage message) const {
    if (!group_)
        co_return std::unexpected("channel closed");
    const std::size_t bytes = record_bytes(message);
    if (const bool room = co_await group_->core->bytes->acquire(bytes); !room)
        co_return std::unexpected("channel closed");
    // From here the receipt gives the bytes back, however the record ends.
    auto receipt = std::make_shared<detail::ReceiptCore>(co_await asio::this_coro::executor,
                                                         group_->core->bytes, bytes);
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
    core_->bytes->close();
    while (take_waiting(*core_)) {
    }
    core_->channel.close();
    core_.reset();
}

asio::awaitable<std::optional<QueuedMessage>> MessageReceiver::receive() {
    if (!core_ || finished_)
        co_return std::nullopt;
    auto& channel = core_->channel;
    auto taken = take_waiting(*core_);
    if (!taken && core_->senders_gone) {
        // No sender is left to add anything, but one may have sent a record just before it went.
        taken = take_waiting(*core_);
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
    auto taken = take_waiting(*core_);
    if (!taken)
        return std::nullopt;
    if (taken->first) {
        // The end-of-queue mark: receive() reports the end.
        finished_ = true;
        return std::nullopt;
    }
    return std::move(taken->second);
}

std::pair<MessageSender, MessageReceiver> make_message_queue(asio::any_io_executor executor,
                                                             std::size_t max_bytes) {
    auto core = std::make_shared<detail::QueueCore>(std::move(executor), max_bytes);
    return {MessageSender(std::make_shared<detail::SenderGroup>(core)), MessageReceiver(core)};
}

} // namespace quillmere::smtp
