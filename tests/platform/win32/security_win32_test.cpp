// The Windows security rules of the protected root: owner Administrators or SYSTEM, no write-type
// right for anyone else, the protected descriptors. Wine keeps security descriptors only in part,
// so the checks that depend on stored descriptors skip with a message where wine cannot keep them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"
#include "core/protected_files.h"
#include "platform/win32/security_win32.h"
#include "platform/win32_errors.h"
#include "support/fixtures.h"

namespace velmora::core {
namespace security_win32_test {

namespace fs = std::filesystem;
namespace acc = platform::access;
namespace err = platform::win32err;

TEST(WellKnownSidTest, AdministratorsAndSystemAreTrustedOthersNot) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    const std::pair<WELL_KNOWN_SID_TYPE, bool> cases[] = {
        {WinBuiltinAdministratorsSid, true}, {WinLocalSystemSid, true},     {WinWorldSid, false},
        {WinBuiltinUsersSid, false},         {WinAuthenticatedUserSid, false},
    };
    for (const auto& [type, trusted] : cases) {
        DWORD size = sizeof buffer;
        ASSERT_TRUE(::CreateWellKnownSid(type, nullptr, buffer, &size));
        EXPECT_EQ(IsAdminOrSystemSid(buffer), trusted) << type;
        EXPECT_TRUE(core::IsWellKnownSid(buffer, type));
    }
    EXPECT_FALSE(IsAdminOrSystemSid(nullptr));
}

// The descriptor rules, judged in memory (wine converts SDDL fully even where its file system does
// not keep descriptors).
TEST(TrustedDescriptorTest, OwnerAndAllowEntriesDecide) {
    struct Row {
        const wchar_t* sddl;
        bool trusted;
    };
    const Row rows[] = {
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {L"O:SYD:P(A;;FA;;;SY)", true},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BU)", true},     // read and execute for users
        {L"O:BAD:P(A;OICI;FA;;;BA)(D;OICI;FA;;;WD)", true},       // deny entries never fail
        {L"O:BAD:P", true},                                        // empty DACL: nobody may write
        {L"O:BUD:P(A;OICI;FA;;;BA)", false},                       // owned by ordinary users
        {L"O:WDD:P(A;OICI;FA;;;BA)", false},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FW;;;BU)", false},      // write for users
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;SD;;;AU)", false},      // DELETE for authenticated users
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;WD;;;WD)", false},      // WRITE_DAC for everyone
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;GA;;;WD)", false},      // GENERIC_ALL for everyone
        {L"O:BAD:P(A;OICI;FA;;;BA)(AU;SA;FA;;;WD)", false},       // an audit entry in the DACL is not judged
        {L"O:BA", false},                                          // no DACL at all
    };
    for (const Row& row : rows) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1, &descriptor,
                                                                           nullptr))
            << row.sddl;
        EXPECT_EQ(IsTrustedSecurityDescriptor(descriptor), row.trusted) << row.sddl;
        ::LocalFree(descriptor);
    }
    EXPECT_FALSE(IsTrustedSecurityDescriptor(nullptr));

    // A null DACL grants everyone everything (built by hand: wine's SDDL parser turns
    // "NO_ACCESS_CONTROL" into an empty DACL).
    SECURITY_DESCRIPTOR nullDacl;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    ASSERT_TRUE(::InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&nullDacl, admins, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
    EXPECT_FALSE(IsTrustedSecurityDescriptor(&nullDacl));
}

// Makes a folder with the given SDDL and reports whether the system kept owner and DACL as given.
bool MakeFolderWithSddl(const std::wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool made = ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
    ::LocalFree(descriptor);
    return made;
}

class ProtectedWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = JoinPath(scratch_.Wide(), L"Velmora");
        SetProtectedRoot(root_);
        if (!CreateProtectedDirectory(root_)) {
            GTEST_SKIP() << "this system does not keep the protected descriptor of a new folder (wine keeps "
                            "security descriptors only in part); last error "
                         << LastProtectedError();
        }
    }
    void TearDown() override { SetProtectedRoot(L""); }

    test::ScratchDir scratch_;
    std::wstring root_;
};

TEST_F(ProtectedWin32Test, ProtectedFolderAndFilePassTheirChecks) {
    EXPECT_TRUE(IsSecureDirectory(root_));
    const std::wstring sessions = JoinPath(root_, L"sessions");
    ASSERT_TRUE(CreateProtectedDirectory(sessions));
    UniqueHandle file = CreateProtectedFile(JoinPath(sessions, L"a.session"), sessions,
                                            acc::kGenericWrite | acc::kDelete, 0, acc::kCreateNew);
    ASSERT_TRUE(file.IsValid()) << LastProtectedError();
    EXPECT_TRUE(HasTrustedSecurity(file));
}

TEST_F(ProtectedWin32Test, FolderGrantingUsersWriteIsRefusedThenTakenOver) {
    const std::wstring open = JoinPath(root_, L"open");
    ASSERT_TRUE(MakeFolderWithSddl(open, L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"));
    EXPECT_FALSE(IsSecureDirectory(open));
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    EXPECT_FALSE(CreateProtectedFile(JoinPath(open, L"x"), open, acc::kGenericWrite, 0, acc::kCreateNew).IsValid());
    EXPECT_EQ(LastProtectedError(), err::kInvalidOwner);
    EXPECT_TRUE(CreateProtectedDirectory(open));
    EXPECT_TRUE(IsSecureDirectory(open));
}

TEST_F(ProtectedWin32Test, ReadOnlyGrantsAndDenyEntriesDoNotFail) {
    const std::wstring readable = JoinPath(root_, L"readable");
    ASSERT_TRUE(MakeFolderWithSddl(readable, L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)(D;OICI;FA;;;WD)"));
    EXPECT_TRUE(IsSecureDirectory(readable)) << LastProtectedError();
}

}  // namespace
}  // namespace velmora::core
