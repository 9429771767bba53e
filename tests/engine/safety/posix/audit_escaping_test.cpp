// Audit lines stay one line each, and their quoted fields read back exactly, whatever the names:
// an image whose path holds a double quote, a carriage return, a line feed and a backslash (all
// legal in Linux file names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/safety/audit.h"
#include "engine/safety/write_gate.h"
#include "platform/unicode/utf.h"
#include "support/gate_support.h"

namespace velmora::engine::safety {
namespace audit_escaping_test {

// The text of `name="..."` in a line, escapes undone; fails the test when it is not there.
std::wstring Field(const std::wstring& line, const std::wstring& name) {
    const std::wstring start = L" " + name + L"=\"";
    const std::size_t at = line.find(start);
    EXPECT_NE(at, std::wstring::npos) << platform::WideToUtf8(name);
    if (at == std::wstring::npos) return {};
    // The field ends at the first quote that no backslash escapes.
    std::size_t end = at + start.size();
    while (end < line.size() && line[end] != L'"') end += line[end] == L'\\' ? 2 : 1;
    std::wstring value;
    EXPECT_TRUE(UnescapeAuditField(line.substr(at + start.size(), end - at - start.size()), value));
    return value;
}

TEST(AuditEscaping, OddPathsGiveSingleLinesWhoseFieldsReadBack) {
    test::gate::GateEnvironment env;
    const std::wstring path = env.Scratch().Wide(L"a \"quoted\"\r\nline\\name.img");
    test::gate::WriteFileBytes(path, std::vector<std::uint8_t>(1 << 16, 0x11));
    const auto device = test::gate::OpenImage(path);
    ASSERT_NE(device, nullptr);
    const WritePlan plan{"engine.part.write.mbr", {WriteItem{0, std::vector<std::uint8_t>(512, 0x22)}}};
    const test::gate::Committed done = test::gate::PrepareConfirmCommit(*device, plan);
    ASSERT_EQ(done.commit, Result::Ok());
    const std::vector<std::wstring> lines = env.AuditLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::wstring& line : lines) {
        EXPECT_EQ(line.find_first_of(L"\r\n"), std::wstring::npos) << "one line each";
    }
    EXPECT_EQ(Field(lines[0], L"target"), device->Info().parentPath);
    EXPECT_EQ(Field(lines[0], L"source"), platform::Utf8ToWide(device->Info().id));
    EXPECT_EQ(Field(lines[0], L"backup"), done.write->backupPath);
    EXPECT_EQ(Field(lines[1], L"target"), device->Info().parentPath);
    EXPECT_EQ(Field(lines[1], L"backup"), done.write->backupPath);
    EXPECT_NE(lines[0].find(L"\" offset=0 (device offset 0) length=512 backup=\""), std::wstring::npos);
}

}  // namespace
}  // namespace velmora::engine::safety
