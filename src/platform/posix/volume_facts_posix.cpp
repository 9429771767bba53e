/*
 * Answers the volume queries without looking anything up. Functions with an error code clear their
 * output and return kNotSupported, so old values don't survive the call; the other two give an
 * empty list and false.
 */
#include "platform/volume_facts.h"
#include "platform/win32_errors.h"

namespace velmora::platform {

std::uint32_t OpenPathFacts(std::wstring_view, OpenedPathFacts& facts) {
    facts = {};
    return win32err::kNotSupported;
}

std::vector<std::wstring> LocalComputerNames() { return {}; }

std::uint32_t VolumePathOfPath(std::wstring_view, std::wstring& volumePath) {
    volumePath.clear();
    return win32err::kNotSupported;
}

bool IsRemoteDrive(std::wstring_view) { return false; }

std::uint32_t VolumeSerialOfRoot(std::wstring_view, std::uint32_t& serial) {
    serial = 0;
    return win32err::kNotSupported;
}

std::uint32_t VirtualDiskHostVolumes(std::wstring_view, std::vector<std::wstring>& hosts) {
    hosts.clear();
    return win32err::kNotSupported;
}

}  // namespace velmora::platform
