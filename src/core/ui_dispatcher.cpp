#include "core/ui_dispatcher.h"

#include <exception>
#include <string>

#include "core/log.h"
#include "core/logger.h"
#include "core/text.h"
#include "platform/system.h"
#include "platform/ui_wake.h"

namespace velmora::app {

void PostToUiThread(std::function<void()> callable) { UiDispatcher::Instance().Post(std::move(callable)); }

UiDispatcher& UiDispatcher::Instance() {
    // The logger outlives the dispatcher (statics die in reverse order of construction).
    (void)Logger::Instance();
    static UiDispatcher dispatcher;
    return dispatcher;
}

UiDispatcher::UiDispatcher() = default;

UiDispatcher::~UiDispatcher() { Shutdown(); }

void UiDispatcher::Start() {
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
    }
    std::unique_ptr<platform::UiWakeTarget> target;
    const char* failedStep = nullptr;
    const std::uint32_t error = platform::CreateUiWakeTarget([this] { OnWake(); }, target, failedStep);
    if (error != 0 || !target) {
        // Every later post is dropped; say so once here rather than losing them silently.
        Log(LogLevel::Error, core::FormatText(L"UiDispatcher: start failed ({0}, error {1}); posts to the UI thread "
                                              L"will be dropped",
                                              {platform::Utf8ToWide(failedStep != nullptr ? failedStep : "no target"),
                                               platform::Utf8ToWide(std::to_string(error))}));
        return;
    }
    // Shared by the two functions: a post that copied the wake-up just before a shutdown still
    // calls into a live target (which then simply fails to wake anyone).
    std::shared_ptr<platform::UiWakeTarget> shared(std::move(target));
    std::lock_guard lock(mutex_);
    if (running_) return;
    wake_ = [shared] { return shared->PostWake(); };
    close_ = [shared](bool onUiThread) { shared->Close(onUiThread); };
    running_ = true;
    wakePending_ = false;
    uiThread_.exchange(platform::CurrentThreadId());
}

void UiDispatcher::StartWith(std::function<bool()> wake, std::function<void(bool)> close) {
    std::lock_guard lock(mutex_);
    if (running_) return;
    wake_ = std::move(wake);
    close_ = std::move(close);
    running_ = true;
    wakePending_ = false;
    uiThread_.exchange(platform::CurrentThreadId());
}

void UiDispatcher::Post(std::function<void()> callable) {
    if (!callable) return;
    std::function<bool()> wake;
    {
        std::unique_lock lock(mutex_);
        if (!running_) {
            lock.unlock();
            callable = nullptr;  // dropped; destroyed outside the lock
            return;
        }
        queue_.push_back(std::move(callable));
        if (!wakePending_) {
            wakePending_ = true;
            wake = wake_;
        }
    }
    // The wake-up goes out without the lock; a failed one lets the next post try again, and the
    // callable stays queued for that wake-up.
    if (wake && !wake()) {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
    }
}

void UiDispatcher::OnWake() {
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
    }
    for (;;) {
        std::function<void()> callable;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            callable = std::move(queue_.front());
            queue_.pop_front();
        }
        RunTask(callable);
    }
}

void UiDispatcher::RunTask(const std::function<void()>& callable) {
    try {
        callable();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, L"UiDispatcher: callback threw: " + platform::Utf8ToWide(e.what()));
    } catch (...) {
        Log(LogLevel::Error, L"UiDispatcher: callback threw a non-standard exception");
    }
}

void UiDispatcher::Shutdown() {
    std::deque<std::function<void()>> discarded;
    std::function<void(bool)> close;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        wakePending_ = false;
        discarded.swap(queue_);
        close = std::move(close_);
        wake_ = nullptr;
    }
    const std::uint32_t ui = uiThread_.load();
    if (close) close(ui != 0 && ui == platform::CurrentThreadId());
    discarded.clear();
}

bool UiDispatcher::IsRunning() {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace velmora::app
