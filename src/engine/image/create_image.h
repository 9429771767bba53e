#pragma once
// The imaging job's entry point: copies a byte range of a source into a new raw image file, or
// continues an image an earlier run left unfinished, keeping the map beside it so that a stopped
// run can go on; in bad-disk mode readable areas first and the rest in a retry pass; optionally
// the image's SHA-256. Runs entirely on the calling thread (the imaging job's own).
#include <memory>
#include <string>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/image/image_check.h"
#include "engine/image/imaging_run.h"
#include "engine/io/block_device.h"

namespace velmora::engine::image {

// 0 success (with SHA-256: `message` holds the digest as 64 lower-case hex digits, else it stays
// empty); 1 cancelled (what was copied stays in the image and its map); 14 without a source;
// else the failure. `status` is called on this thread and may be empty.
[[nodiscard]] Result CreateImage(std::shared_ptr<io::BlockDevice> source, const ImageOptions& options,
                                 const core::CancelToken& cancel, const ImageStatusCallback& status,
                                 std::string& message);

// The body of CreateImage for a source that is there.
[[nodiscard]] Result RunImaging(std::shared_ptr<io::BlockDevice> source, const ImageOptions& options,
                                const core::CancelToken& cancel, const ImageStatusCallback& status,
                                std::string& message);

// The result a run refused by the check ends with.
[[nodiscard]] Result BlockedRunResult(const ImageCheck& check);

}  // namespace velmora::engine::image
