// Inside the smtp module: a session's idle watch, the deadline by which its client must have sent
// something or taken a reply, brought forward when the server shuts down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillmere::smtp::detail {

// The time by which the client must have sent something or taken a reply, and the server's own
// deadline once it shuts down. The session and its watch run on one strand, so this needs no lock.
class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;

    IdleWatch(boost::asio::any_io_executor executor, Clock::duration timeout)
        : timer_(std::move(executor)), timeout_(timeout), deadline_(Clock::now() + timeout) {}

    // Before each read and each write.
    void arm() { deadline_ = bounded(Clock::now() + timeout_); }
    // Before a step with a time of its own, such as a TLS handshake.
    void arm_for(Clock::duration timeout) {
        deadline_ = bounded(Clock::now() + timeout);
        timer_.cancel(); // the watch may be sleeping until a later deadline
    }
    // While the session waits for room in the queue or for the store: that wait is ours, not the
    // client's, and a shutdown lets it finish.
    void pause() { deadline_ = Clock::time_point::max(); }
    void resume() {
        arm();
        timer_.cancel(); // the watch is sleeping until the paused deadline, i.e. for ever
    }

    // Around the wait for a command line: a session that waits there when the server shuts down
    // ends at once, for the message it may be in the middle of is not yet begun.
    void expect_command(bool waiting) {
        waiting_for_command_ = waiting;
        if (!draining_)
            return;
        deadline_ = waiting ? Clock::now() : bounded(Clock::now() + timeout_);
        timer_.cancel();
    }

    // The server is shutting down: a session between commands ends now, one in the middle of a
    // message by `deadline`.
    void drain(Clock::time_point deadline) {
        draining_ = true;
        drain_deadline_ = deadline;
        if (waiting_for_command_)
            deadline_ = Clock::now();
        else if (deadline_ != Clock::time_point::max())
            deadline_ = bounded(deadline_);
        timer_.cancel();
    }
    bool draining() const { return draining_; }

    // Completes when the deadline has passed.
    boost::asio::awaitable<void> expired() {
        while (Clock::now() < deadline_) {
            timer_.expires_at(deadline_);
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

private:
    Clock::time_point bounded(Clock::time_point deadline) const {
        return draining_ ? std::min(deadline, drain_deadline_) : deadline;
    }

    boost::asio::steady_timer timer_;
    Clock::duration timeout_;
    Clock::time_point deadline_;
    bool waiting_for_command_ = false;
    bool draining_ = false;
    Clock::time_point drain_deadline_ = Clock::time_point::max();
};

} // namespace quillmere::smtp::detail
