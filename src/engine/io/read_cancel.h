#pragma once
// A stop that reaches inside one device read. A large read of a damaged area is re-read part by
// part and sector by sector, with retries, inside a single call that may take minutes; a thread
// that may be asked to stop meanwhile names its stop flag here, and the read engine
// (raw_device.h) looks at it before each raw read it makes. A stopped read returns status 995
// (operation aborted), which no caller takes for data: its bytes past the stop are zeros.
#include "core/cancel_token.h"

namespace velmora::engine::io {

// The calling thread's reads end early once `token` (or `also`, when given) is cancelled, while
// the scope lives; both must outlive it. Scopes nest; the inner one holds until it ends.
class ReadCancelScope {
public:
    explicit ReadCancelScope(const core::CancelToken& token, const core::CancelToken* also = nullptr);
    ~ReadCancelScope();
    ReadCancelScope(const ReadCancelScope&) = delete;
    ReadCancelScope& operator=(const ReadCancelScope&) = delete;

private:
    const core::CancelToken* outer_;
    const core::CancelToken* outerAlso_;
};

// The calling thread's reads were asked to stop.
[[nodiscard]] bool ReadCancelRequested();

}  // namespace velmora::engine::io
