// The worker side of a disk that completes requests out of order: requests queue in arrival
// order and go in groups of a window, newest first.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace zyn::disk {

// Takes the next group off queue into *group, newest first: up to window requests (one when
// window is 0 or 1). A group smaller than the window is taken only once the queue stopped
// growing for patience; until then (or when woken by a change) the answer is false and the
// caller loops, checking its own stop first. window() is read again after each wake-up, and
// stopping() ends the wait for a group. The caller holds guard over queue; changed is notified
// when the queue, the window or the stop changes.
template <typename Item, typename Window, typename Stopping>
bool TakeReorderedGroup(std::unique_lock<std::mutex>& guard, std::condition_variable& changed, std::deque<Item>& queue,
                        std::chrono::milliseconds patience, Window window, Stopping stopping, std::vector<Item>* group)
{
    const auto width = static_cast<std::size_t>(window());
    if (width > 1 && queue.size() < width) {
        const std::size_t size = queue.size();
        if (changed.wait_for(guard, patience, [&] { return queue.size() != size || window() <= 1 || stopping(); })) {
            return false;
        }
    }
    group->clear();
    const std::size_t take = width > 1 ? std::min(width, queue.size()) : 1;
    for (std::size_t i = 0; i < take; ++i) {
        group->push_back(queue.front());
        queue.pop_front();
    }
    std::reverse(group->begin(), group->end());
    return true;
}

}  // namespace zyn::disk
