#pragma once
// The app-wide current source: the one device the user works on, shared by all pages, with
// listeners told after every change (also when the same device is set again). UI thread only;
// pages and tasks that keep the device copy the shared pointer.
#include <functional>
#include <memory>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::app {

struct SourceListener {
    int id = 0;
    std::function<void()> callback;
};

class SourceHub {
public:
    [[nodiscard]] static SourceHub& Get();

    // Stores the device (may be empty) and calls the listeners as they were subscribed when the
    // round began: one added during the round waits for the next change, one removed during it
    // is still called if it had not been reached.
    void SetSource(std::shared_ptr<engine::io::BlockDevice> device);
    // Ids count from 1 over the whole run and are never reused.
    int Subscribe(std::function<void()> callback);
    // Removes the listener with this id; an unknown id does nothing.
    void Unsubscribe(int id);

    std::shared_ptr<engine::io::BlockDevice> source;
    std::vector<SourceListener> listeners;
    int nextId = 1;
};

}  // namespace velmora::app
