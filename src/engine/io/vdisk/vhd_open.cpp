// Opening one VHD file as a layer: footer, dynamic header, block allocation table and, for a
// differencing disk, the parent named by its locators.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/path.h"
#include "engine/io/vdisk/layer.h"
#include "engine/io/vdisk/vhd_format.h"
#include "engine/io/vdisk/vhd_layer.h"

namespace velmora::engine::io::vdisk {
namespace {

const OpenFailure kCorrupt{ErrorCode::corrupt, 0};

// The tail's footer when its checksum holds, else the head's copy when its checksum holds, else
// the tail's footer as it is.
bool ChooseFooter(const FileRef& file, const std::uint8_t* head, const std::uint8_t* tail, VhdFooter& footer) {
    VhdFooter fromTail, fromHead;
    // A file under 512 bytes cannot hold a whole footer, so its tail is not parsed. Dynamic disks
    // keep a footer copy at the head; on a fixed disk the head is disk data and normally fails the
    // cookie test.
    const bool tailOk = file.size >= kVhdFooterBytes && ParseVhdFooter(tail, fromTail);
    const bool headOk = ParseVhdFooter(head, fromHead);
    if (tailOk && fromTail.checksumMatches) {
        footer = fromTail;
    } else if (headOk && fromHead.checksumMatches) {
        footer = fromHead;
    } else if (tailOk) {
        footer = fromTail;
    } else {
        return false;
    }
    return true;
}

// Candidate parent paths: relative locators, absolute locators, then the parent's file name
// next to the child.
std::vector<std::wstring> ParentCandidates(const FileRef& file, const VhdDynamicHeader& header) {
    const std::wstring childFolder = core::ParentPath(file.path);
    std::vector<std::wstring> relative, absolute;
    for (const VhdParentLocator& locator : header.locators) {
        // A locator that cannot be used is skipped, as another one or the parent's name may still
        // work. The length is checked before the buffer is allocated.
        if (locator.dataLength > kVhdMaxLocatorBytes || !file.Holds(locator.dataOffset, locator.dataLength)) continue;
        std::vector<std::uint8_t> data(locator.dataLength);
        if (file.ReadAt(locator.dataOffset, data.data(), data.size()) != 0) continue;
        std::wstring path = DecodeVhdLocatorPath(locator.platformCode, data.data(), data.size());
        if (path.empty()) continue;
        if (locator.platformCode == kPlatformW2ru) {
            relative.push_back(ResolveRelativeLocator(childFolder, std::move(path)));
        } else {
            absolute.push_back(std::move(path));
        }
    }
    // ResolveParent keeps the first match, so this order lets a parent moved along with its child
    // win over one left at the absolute path.
    std::vector<std::wstring> candidates = std::move(relative);
    candidates.insert(candidates.end(), absolute.begin(), absolute.end());
    if (!header.parentName.empty()) {
        // A stored name of C:\images\base.vhd is looked for as base.vhd in the child's folder.
        candidates.push_back(ResolveRelativeLocator(childFolder, std::wstring(core::FileNamePart(header.parentName))));
    }
    return candidates;
}

}  // namespace

bool OpenVhd(FileRef file, const std::uint8_t* head, const std::uint8_t* tail, std::uint32_t depth,
             ChainState& state, Opened& out, OpenFailure& failure) {
    VhdFooter footer;
    if (!ChooseFooter(file, head, tail, footer)) {
        failure = kCorrupt;
        return false;
    }
    // Set before the layer is built, so out can be partly filled on failure; ResolveParent then
    // drops it. A differencing child compares this id with the parent id in its own header.
    out.kind = 3;
    std::copy(footer.uniqueId.begin(), footer.uniqueId.end(), out.vhdUniqueId.begin());

    if (footer.diskType == kVhdDiskFixed) {
        // The footer is not disk data: a file of 10 MiB plus 512 bytes whose footer claims 12 MiB
        // gives a 10 MiB disk. The size must be taken before the file is moved away.
        const std::uint64_t dataBytes = file.size >= kVhdFooterBytes ? file.size - kVhdFooterBytes : 0;
        out.layer = std::make_unique<RawLayer>(std::move(file), std::min(dataBytes, footer.currentSize));
        return true;
    }
    if (footer.diskType != kVhdDiskDynamic && footer.diskType != kVhdDiskDifferencing) {
        failure = {ErrorCode::unsupported, 0};
        return false;
    }

    std::array<std::uint8_t, kVhdHeaderBytes> headerBytes{};
    VhdDynamicHeader header;
    if (!file.Holds(footer.dataOffset, kVhdHeaderBytes) ||
        file.ReadAt(footer.dataOffset, headerBytes.data(), headerBytes.size()) != 0 ||
        !ParseVhdDynamicHeader(headerBytes.data(), headerBytes.size(), header) || footer.currentSize == 0) {
        failure = kCorrupt;
        return false;
    }
    const std::uint64_t entries = header.maxTableEntries;
    // Rounds up without adding to currentSize, which could overflow: 5 MiB in 2 MiB blocks is 2
    // plus 1.
    const std::uint64_t blocksNeeded = footer.currentSize / header.blockSize +
                                       (footer.currentSize % header.blockSize != 0 ? 1 : 0);
    // The entry limit keeps the table buffer below to 64 MiB at most. A table too short for the
    // disk is refused here; VhdLayer would treat the blocks beyond it as unallocated.
    if (entries == 0 || entries > kVhdMaxTableEntries || !file.Holds(header.tableOffset, entries * 4) ||
        entries < blocksNeeded) {
        failure = kCorrupt;
        return false;
    }
    std::vector<std::uint8_t> raw(entries * 4);
    if (const std::uint32_t e = file.ReadAt(header.tableOffset, raw.data(), raw.size()); e != 0) {
        failure = ResultFromWin32(e);
        return false;
    }
    std::vector<std::uint32_t> bat(entries);
    for (std::size_t i = 0; i < bat.size(); ++i) {
        // Bytes 00 00 00 04 give sector 4; four FF bytes give kVhdUnallocated.
        bat[i] = (std::uint32_t{raw[4 * i]} << 24) | (std::uint32_t{raw[4 * i + 1]} << 16) |
                 (std::uint32_t{raw[4 * i + 2]} << 8) | raw[4 * i + 3];
    }
    raw = {};

    std::unique_ptr<Layer> parent;
    if (footer.diskType == kVhdDiskDifferencing) {
        const std::vector<std::wstring> candidates = ParentCandidates(file, header);
        const auto expected = header.parentUniqueId;
        // The kind test keeps a VHDX from being taken as the parent. The id is captured by
        // reference, so it must live until ResolveParent returns.
        const ParentAccept accept = [&expected](const Opened& opened) {
            return opened.kind == 3 && std::equal(expected.begin(), expected.end(), opened.vhdUniqueId.begin());
        };
        Opened opened;
        if (!ResolveParent(candidates, file.path, depth + 1, state, accept, opened, failure)) return false;
        parent = std::move(opened.layer);
    }
    // Must follow ResolveParent, which replaces the whole state on success. Parents open at depth
    // 1 or more and skip this, so the block size stays that of the top file.
    if (depth == 0) {
        state.kind = 3;
        state.blockSize = header.blockSize;
    }
    // The file is moved only now because the parent search above still needs its path and locator
    // data.
    out.layer = std::make_unique<VhdLayer>(std::move(file), footer, header, std::move(bat), std::move(parent));
    return true;
}

}  // namespace velmora::engine::io::vdisk
