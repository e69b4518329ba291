// Work for the desktop window's main thread, posted from any thread: GTK and WebKit live on the
// main thread only, so replies and events from the runtime's threads reach them through here.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillmere::app::desktop {

// Work for the main thread, run in the order posted. Posting is safe from any thread.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    void post(std::move_only_function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        if (closed_ || scheduled_)
            return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain,
                        new std::shared_ptr<UiQueue>(shared_from_this()),
                        [](gpointer self) { delete static_cast<std::shared_ptr<UiQueue>*>(self); });
    }

    // After the main loop: nothing more runs. What is still queued is dropped later, on the main
    // thread, by `discard` (it may hold WebKit objects).
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    void discard() {
        std::deque<std::move_only_function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }

private:
    static gboolean drain(gpointer data) {
        auto& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::lock_guard lock(self.mutex_);
                if (self.closed_ || self.queue_.empty()) {
                    self.scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                work = std::move(self.queue_.front());
                self.queue_.pop_front();
            }
            work();
        }
    }

    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
};

} // namespace quillmere::app::desktop
