// Parked HTTP requests that wait for mail. A waiter is a timer on its connection's strand and
// nothing else: no thread, and no look at the store until "new-email" says something was stored.
#pragma once

#include "app/bridge.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere::app {

class Waiters {
public:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        // Waited on with the request's deadline; cancelled on the waiter's executor when mail
        // was stored.
        boost::asio::steady_timer timer;
        // Set before that cancel is posted: mail stored since the waiter last cleared it. A
        // waiter clears it, looks at the store, and parks only while it is still clear.
        std::atomic<bool> woken{false};
    };

    explicit Waiters(std::shared_ptr<EventBus> events);
    ~Waiters();
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    // Registers a waiter whose timer runs on `executor`; it is forgotten when the last
    // shared_ptr to it goes.
    std::shared_ptr<Waiter> add(boost::asio::any_io_executor executor);
    // Waiters still registered (for tests and the benchmark).
    std::size_t count();

private:
    struct List {
        std::mutex mutex;
        std::vector<std::weak_ptr<Waiter>> waiters;
        void wake_all();
    };
    std::shared_ptr<EventBus> events_;
    std::shared_ptr<List> list_;
    std::uint64_t token_ = 0;
};

} // namespace quillmere::app
