#pragma once
#include <sys/statfs.h>

namespace velmora::platform::posix {

// True for the network file systems (NFS, SMB/CIFS, NCP, Coda, AFS, 9P, Ceph), by statfs f_type.
[[nodiscard]] bool IsNetworkFileSystem(const struct statfs& fs);

}  // namespace velmora::platform::posix
