#pragma once
#include <sys/types.h>

#include <string>

namespace velmora::platform::posix {

// The file-system type /proc/self/mountinfo gives the mount of device `dev` ("ext4",
// "fuse.fusefat", "fuseblk"); empty when no mount has that device.
[[nodiscard]] std::string MountTypeOfDevice(dev_t dev);

}  // namespace velmora::platform::posix
