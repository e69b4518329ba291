// Waking parked waits on "new-email".
#include "app/waiters.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quillmere::app {

// Copies out the live waiters under the lock and wakes them after it is released, so no post
// happens while the mutex is held; expired entries are pruned on the way.
void Waiters::List::wake_all() {
    std::vector<std::shared_ptr<Waiter>> targets;
    {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
        for (const auto& weak : waiters)
            if (auto waiter = weak.lock())
                targets.push_back(std::move(waiter));
    }
    for (auto& waiter : targets) {
        // Set before the cancel is posted, so a waiter that clears the flag and then looks at the
        // store cannot miss mail stored in between.
        waiter->woken = true;
        // The timer belongs to the waiter's strand; a cancel that lands while the waiter is not
        // parked is harmless, as the flag is looked at first.
        auto executor = waiter->timer.get_executor();
        boost::asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
}

// The subscription holds only a weak_ptr to the list, so an event that arrives while the Waiters
// is being torn down finds nothing to wake.
Waiters::Waiters(std::shared_ptr<EventBus> events)
    : events_(std::move(events)), list_(std::make_shared<List>()) {
    token_ = events_->subscribe(
        [weak = std::weak_ptr<List>(list_)](std::string_view name, const util::Json&) {
            if (name != "new-email")
                return;
            if (auto list = weak.lock())
                list->wake_all();
        });
}

Waiters::~Waiters() { events_->unsubscribe(token_); }

// Pruning expired entries on every add keeps the vector from growing with dead waiters when no
// mail arrives to trigger the prune in wake_all().
std::shared_ptr<Waiters::Waiter> Waiters::add(boost::asio::any_io_executor executor) {
    auto waiter = std::make_shared<Waiter>(std::move(executor));
    std::lock_guard lock(list_->mutex);
    std::erase_if(list_->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    list_->waiters.push_back(waiter);
    return waiter;
}

// Counts without pruning: an expired entry still in the vector is skipped, not removed.
std::size_t Waiters::count() {
    std::lock_guard lock(list_->mutex);
    return static_cast<std::size_t>(
        std::count_if(list_->waiters.begin(), list_->waiters.end(),
                      [](const std::weak_ptr<Waiter>& w) { return !w.expired(); }));
}

} // namespace quillmere::app
