/*
 * Keeps the current device and runs the subscribed callbacks, in the order of subscription, after
 * a new one is stored, so a callback that reads source already sees it.
 */
#include "shell/source_hub.h"

#include <algorithm>
#include <utility>

namespace velmora::app {

SourceHub& SourceHub::Get() {
    static SourceHub hub;
    return hub;
}

void SourceHub::SetSource(std::shared_ptr<engine::io::BlockDevice> device) {
    source = std::move(device);
    // A copy, because a callback may subscribe or unsubscribe, which would invalidate iterators
    // into listeners.
    const std::vector<SourceListener> round = listeners;
    for (const SourceListener& listener : round) {
        if (listener.callback) listener.callback();
    }
}

int SourceHub::Subscribe(std::function<void()> callback) {
    const int id = nextId++;
    listeners.push_back(SourceListener{id, std::move(callback)});
    return id;
}

void SourceHub::Unsubscribe(int id) {
    const auto found = std::find_if(listeners.begin(), listeners.end(),
                                    [id](const SourceListener& listener) { return listener.id == id; });
    if (found != listeners.end()) listeners.erase(found);
}

}  // namespace velmora::app
