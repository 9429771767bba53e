// Finding, vetting and opening the parent file of a differencing layer.
#include <algorithm>
#include <string>
#include <vector>

#include "core/engine_log.h"
#include "core/path.h"
#include "engine/io/vdisk/layer.h"
#include "platform/local_path.h"

namespace velmora::engine::io::vdisk {
namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool IsVolumeGuidPath(std::wstring_view path) { return path.size() >= 11 && StartsWith(path, L"\\\\?\\Volume{"); }

}  // namespace

std::wstring FullPathOf(const std::wstring& path) {
    if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) return path;
    std::wstring full = platform::FullPathName(path);
    return full.empty() ? path : full;
}

std::wstring NormaliseParentCandidate(const std::wstring& candidate) {
    // Locators are written by Windows; both separators occur, also in a volume GUID path
    // ("//?/Volume{...}/base.vhd").
    std::wstring backslashed = candidate;
    std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');
    if (IsVolumeGuidPath(backslashed)) return platform::ToNativeSeparators(backslashed);
    std::wstring c = candidate;
    if (StartsWith(c, L"\\\\?\\")) {
        c = c.substr(4);
    } else if (StartsWith(c, L"\\\\") || StartsWith(c, L"//")) {
        return {};  // a network share or a device namespace
    }
    c = platform::ToNativeSeparators(c);
    if (IsVolumeGuidPath(c) || platform::LocalRootLength(c) == 0) return {};
    std::wstring f = FullPathOf(c);
    if (IsVolumeGuidPath(f) || platform::LocalRootLength(f) == 0) return {};
    return f;
}

bool IsLocalParentPath(const std::wstring& path, const std::wstring& childPath) {
    if (IsVolumeGuidPath(path)) return path.find(L'\\', 4) != std::wstring::npos && platform::LocalRootLength(path) != 0;
    std::wstring_view p = path;
    if (StartsWith(p, L"\\\\?\\")) p.remove_prefix(4);
    if (platform::LocalRootLength(p) == 0) return false;
    const wchar_t letter = platform::DriveLetterOf(p);
    if (letter != 0 && letter == platform::DriveLetterOf(childPath)) return true;  // the child's own drive
    return platform::IsOnLocalDrive(p);
}

std::wstring ResolveRelativeLocator(const std::wstring& childFolder, std::wstring relativePath) {
    while (StartsWith(relativePath, L".\\") || StartsWith(relativePath, L"./")) relativePath.erase(0, 2);
    const std::wstring joined = core::JoinPath(childFolder, platform::ToNativeSeparators(relativePath));
    if (StartsWith(joined, L"\\\\?\\") || StartsWith(joined, L"\\\\.\\")) return joined;
    return FullPathOf(joined);
}

bool ResolveParent(const std::vector<std::wstring>& candidates, const std::wstring& childPath, std::uint32_t depth,
                   ChainState& state, const ParentAccept& accept, Opened& out, OpenFailure& failure) {
    OpenFailure verdict{ErrorCode::not_found, 2};
    // A path named twice (relative locator, absolute locator and the name beside the child often
    // agree) is opened and judged again: the file may have changed in between, and each attempt's
    // verdict takes its own place in the rules below.
    for (const std::wstring& candidate : candidates) {
        if (candidate.empty()) continue;
        const std::wstring n = NormaliseParentCandidate(candidate);
        if (n.empty() || !IsLocalParentPath(n, childPath)) {
            EngineLog(EngineLogLevel::Warn, L"io: parent path refused (network or device path): " + candidate);
            verdict = {ErrorCode::access_denied, 5};
            continue;
        }
        ChainState copy = state;
        Opened opened;
        OpenFailure attempt{ErrorCode::corrupt, 0};
        if (OpenChainLayer(n, depth, copy, opened, attempt)) {
            if (accept(opened)) {
                state = std::move(copy);
                out = std::move(opened);
                return true;
            }
            EngineLog(EngineLogLevel::Warn, L"io: parent identity does not match the child: " + n);
            verdict = {ErrorCode::corrupt, 0};
            continue;
        }
        // A "not found" never hides a refusal, a mismatch or a format error met earlier.
        if (!(attempt.code == ErrorCode::not_found && verdict.code != ErrorCode::not_found)) verdict = attempt;
    }
    failure = verdict;
    return false;
}

}  // namespace velmora::engine::io::vdisk
