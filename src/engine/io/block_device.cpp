#include "engine/io/block_device.h"

#include "platform/win32_errors.h"

namespace velmora::engine::io {

bool IsFatalReadStatus(std::uint32_t status) {
    namespace e = platform::win32err;
    // 995 ERROR_OPERATION_ABORTED: the handle's I/O was cancelled; retrying cannot help.
    return status == e::kAccessDenied || status == e::kInvalidHandle || status == 995u || IsDeviceLostError(status);
}

}  // namespace velmora::engine::io
