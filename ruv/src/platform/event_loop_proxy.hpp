// Posting user events to the event loop from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ruv::platform {

// Wakes the event loop's thread (an SDL user event; safe from any thread).
void wake_event_loop(std::uint32_t wake_event_type);

// What the loop and its proxies share: the user-event queue and whether the loop still runs.
template <class T>
struct UserEventQueue {
    std::mutex mutex;
    std::deque<T> events;
    bool closed = false;
    std::uint32_t wake_event_type = 0;
};

template <class T>
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<UserEventQueue<T>> queue) : queue_(std::move(queue)) {}

    // Queues the event and wakes the loop. Once the loop is gone the event is
    // handed back instead.
    std::optional<T> send_event(T event) const {
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->closed) return std::optional<T>(std::move(event));
            queue_->events.push_back(std::move(event));
        }
        wake_event_loop(queue_->wake_event_type);
        return std::nullopt;
    }

private:
    std::shared_ptr<UserEventQueue<T>> queue_;
};

}  // namespace ruv::platform
