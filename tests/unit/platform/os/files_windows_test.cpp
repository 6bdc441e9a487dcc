/*
 * Checks the file helpers on Windows, where privacy is read from a file's access control list
 * (ACL) and errors still carry POSIX errno values and call names. The tests make files in a
 * scratchFolder, then compare what inspect says with the list that daclOf reads through the
 * Windows API; addEntry changes that list from outside the helpers. Checks that need a stored list
 * depend on aclsAreStored and are left out under Wine. The rest covers replacing and keeping
 * targets, including one held open elsewhere, path names, zeroes and the lock on a folder.
 */
#include "platform/os/files.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/os/wide_text.h"
#include "support/scratch_folder.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
using tw::testing::contentsOf;
using tw::testing::entriesOf;
using tw::testing::scratchFolder;

// The DACL of `path` with what the test reads of it.
struct daclFacts {
  // Set when the list is cut off from the parent folder, whose inheritable entries then do not
  // flow into it.
  bool protectedFromAbove = false;
  std::vector<std::wstring> grantees;  // the string SIDs of the entries that allow access, in order
};

// Reads the list through one descriptor. The dacl pointer leads into that descriptor's memory, so
// it is not freed by itself, and the descriptor is released only after the last entry has been
// read.
daclFacts daclOf(const std::string& path) {
  daclFacts facts;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = wideText(path);
  EXPECT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  // The failed expectation above has been recorded by now; the caller gets facts with no
  // protection and no grantees.
  if (!descriptor) return facts;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  facts.protectedFromAbove = control & SE_DACL_PROTECTED;
  // The pointer is null for an object without a DACL; the loop then does not run and grantees
  // stays empty.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ::GetAce(dacl, i, &entry);
    // Entries that deny, among others, are passed over. The cast below holds only for this type of
    // entry.
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID lies inside the entry, beginning at SidStart, so the address of that field serves as
    // the SID pointer. The text comes from the local heap and is copied before it is freed.
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &sid);
    facts.grantees.push_back(sid);
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  return facts;
}

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  // Receives a TOKEN_USER together with the SID it points to, so it must live until the SID is
  // turned into text. A SID takes at most 68 bytes, which leaves ample room.
  char buffer[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::wstring text(sid);
  ::LocalFree(sid);
  return text;
}

// Adds an entry for the SID `sid` (a string such as "S-1-1-0") to the DACL
// of `path`, with `inheritance` flags and the access mask `mask`.
void addEntry(const std::string& path, const wchar_t* sid, ACCESS_MODE mode, DWORD inheritance = NO_INHERITANCE,
              DWORD mask = GENERIC_READ) {
  std::wstring wide = wideText(path);
  PACL dacl = nullptr, updated = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // ASSERT works here because the function returns void, and it leaves only this function, not the
  // calling test. The two functions above return values, which rules ASSERT out there.
  ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  PSID grantee = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(sid, &grantee));
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = mask;
  access.grfAccessMode = mode;
  access.grfInheritance = inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  // With TRUSTEE_IS_SID this field is read as a pointer to a SID and not as a name, hence the
  // cast.
  access.Trustee.ptstrName = static_cast<LPWSTR>(grantee);
  // Builds a new list from the old entries and the added one; the old list stays as it is inside
  // the descriptor.
  ASSERT_EQ(::SetEntriesInAclW(1, &access, dacl, &updated), static_cast<DWORD>(ERROR_SUCCESS));
  // The protected flag keeps entries of the parent folder from coming in with the change, so a
  // test sees the effect of its own entry alone.
  ASSERT_EQ(::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    updated, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(updated);
  ::LocalFree(grantee);
  ::LocalFree(descriptor);
}

bool privateAt(const std::string& path) { return inspect(path, links::noFollow).value().ownedPrivately; }

// Wine keeps no ACL of a file's own: it makes one from the file's unix mode
// each time it is asked, which has room for the owner and for everyone else
// only. What needs a stored ACL is checked on Windows alone.
bool aclsAreStored() {
  // Wine's ntdll.dll exports this function and that of Windows does not. The library is loaded in
  // every process, so asking for its handle is enough.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// ---- privacy by the ACL -------------------------------------------------------

TEST(makeFolders, aPrivateFolderHasTheUsersProtectedAclAndHandsItOn) {
  scratchFolder dir;
  auto login = dir / "home/login";
  ASSERT_TRUE(makeFolders(login, 0700));
  // Both levels were missing and made by one call, so the folder on the way must be as private as
  // the last one.
  for (const auto& made : {dir / "home", login}) {
    EXPECT_TRUE(privateAt(made)) << made;
    EXPECT_EQ(inspect(made, links::noFollow)->permissions, 0700u);
    if (!aclsAreStored()) continue;
    auto facts = daclOf(made);
    EXPECT_TRUE(facts.protectedFromAbove) << made;
    EXPECT_EQ(facts.grantees, std::vector<std::wstring>{currentUserSid()}) << made;
  }
  if (!aclsAreStored()) GTEST_SKIP() << "what a folder hands on needs a stored ACL";
  // A file that another program makes inside is private by inheritance.
  std::ofstream(login + "/made-by-hand") << "x";
  EXPECT_TRUE(privateAt(login + "/made-by-hand"));
}

TEST(makeFolders, anOpenModeLeavesTheFolderWhatItsParentHandsOn) {
  if (!aclsAreStored()) GTEST_SKIP() << "what a folder hands on needs a stored ACL";
  scratchFolder dir;
  ASSERT_TRUE(makeFolders(dir / "open", 0755));
  // 0755 has bits for group and others. Only the flag is checked, because the entries themselves
  // depend on where the scratch folder lies.
  EXPECT_FALSE(daclOf(dir / "open").protectedFromAbove);
}

// Another user's entry makes an entry not private; SYSTEM's and the
// Administrators', an entry that denies, and one only handed on do not.
TEST(inspect, privateMeansNoEntryThatGrantsAnotherUserAccess) {
  struct row {
    const wchar_t* sid;
    ACCESS_MODE mode;
    DWORD inheritance;
    bool staysPrivate;
    // Marks rows that Wine cannot show, since a unix mode has no place for an entry of one
    // particular group.
    bool needsStoredAcl;
  };
  // The last row grants Everyone access, but INHERIT_ONLY makes the entry count for files made
  // inside and not for the folder itself, so the folder stays private.
  for (const auto& [sid, mode, inheritance, staysPrivate, needsStoredAcl] : std::vector<row>{
           {L"S-1-1-0", GRANT_ACCESS, NO_INHERITANCE, false, false},       // Everyone
           {L"S-1-5-32-545", GRANT_ACCESS, NO_INHERITANCE, false, true},   // Users
           {L"S-1-5-11", GRANT_ACCESS, NO_INHERITANCE, false, true},       // Authenticated Users
           {L"S-1-5-18", GRANT_ACCESS, NO_INHERITANCE, true, true},        // SYSTEM
           {L"S-1-5-32-544", GRANT_ACCESS, NO_INHERITANCE, true, true},    // Administrators
           {L"S-1-1-0", DENY_ACCESS, NO_INHERITANCE, true, false},
           {L"S-1-1-0", GRANT_ACCESS, INHERIT_ONLY | OBJECT_INHERIT_ACE, true, true},
       }) {
    if (needsStoredAcl && !aclsAreStored()) continue;
    // A new folder for each row, so that entries do not add up from one row to the next.
    scratchFolder dir;
    auto folder = dir / "login";
    ASSERT_TRUE(makeFolders(folder, 0700));
    // Makes sure the folder starts out private; a change found below then comes from the added
    // entry.
    ASSERT_TRUE(privateAt(folder));
    addEntry(folder, sid, mode, inheritance);
    EXPECT_EQ(privateAt(folder), staysPrivate) << narrowText(sid) << " " << mode << " " << inheritance;
    // The mode follows from privacy and not from the access mask: the entry grants GENERIC_READ
    // only, yet a folder that is no longer private reports 0755.
    EXPECT_EQ(inspect(folder, links::noFollow)->permissions, staysPrivate ? 0700u : 0755u);
  }
}

TEST(inspect, aFileWrittenInOneStepIsPrivateAndOneThatIsGrantedToOthersIsNot) {
  scratchFolder dir;
  auto target = dir / "agent.key";
  // No mode is given, so this also checks that the default is private.
  ASSERT_TRUE(writeInOneStep(target, "token\n", existingTarget::replace, ".write-"));
  if (aclsAreStored()) {
    EXPECT_TRUE(daclOf(target).protectedFromAbove);
    EXPECT_EQ(daclOf(target).grantees, std::vector<std::wstring>{currentUserSid()});
  }
  auto facts = inspect(target, links::noFollow);
  EXPECT_EQ(facts->kind, fileKind::regular);
  // "token\n" is 6 bytes; a line end turned into "\r\n" would make it 7.
  EXPECT_EQ(facts->size, 6u);
  EXPECT_TRUE(facts->ownedPrivately);
  addEntry(target, L"S-1-1-0", GRANT_ACCESS);
  EXPECT_FALSE(privateAt(target));
}

// A mode with bits for group or others gives the file its folder's inherited
// entries in place of the private ACL.
TEST(writeInOneStep, anOpenModeTakesTheFoldersEntries) {
  if (!aclsAreStored()) GTEST_SKIP() << "what a folder hands on needs a stored ACL";
  scratchFolder dir;
  ASSERT_TRUE(makeFolders(dir / "ssh", 0700));
  auto config = dir / "ssh/config";
  ASSERT_TRUE(writeInOneStep(config, "Host x\n", existingTarget::replace, ".w-", 0644));
  auto facts = daclOf(config);
  EXPECT_FALSE(facts.protectedFromAbove);
  // The folder is private and hands on just the user's entry, so the grantees equal those of a
  // private file. Only the protected flag tells the two cases apart.
  EXPECT_EQ(facts.grantees, std::vector<std::wstring>{currentUserSid()});
  // The second write brings its own protected list, so nothing of the replaced file's list carries
  // over.
  ASSERT_TRUE(writeInOneStep(config, "Host y\n", existingTarget::replace, ".w-", 0600));
  EXPECT_TRUE(daclOf(config).protectedFromAbove);
  EXPECT_EQ(contentsOf(config), "Host y\n");
  EXPECT_EQ(entriesOf(dir / "ssh"), std::vector<std::string>{"config"});
}

// ---- atomic writes ----------------------------------------------------------------

TEST(writeInOneStep, replacesInOneStepAndKeepingRefusesAnExistingName) {
  scratchFolder dir;
  auto target = dir.fileWith("known_hosts", "old");
  ASSERT_TRUE(writeInOneStep(target, "new", existingTarget::replace, ".write-"));
  EXPECT_EQ(contentsOf(target), "new");
  auto kept = writeInOneStep(target, "other", existingTarget::keep, ".write-");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().systemErrno, EEXIST);
  // The same call name and errno as on POSIX, so code that looks at either need not ask which
  // system it runs on.
  EXPECT_EQ(kept.error().message, "link " + target + ": file exists");
  EXPECT_EQ(contentsOf(target), "new");
  ASSERT_TRUE(writeInOneStep(dir / "fresh", "first", existingTarget::keep, ".write-"));
  EXPECT_EQ(contentsOf(dir / "fresh"), "first");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"fresh", "known_hosts"}));
}

TEST(temporaryFile, leavesNothingOnEveryWayOut) {
  scratchFolder dir;
  auto target = dir.fileWith("target", "kept");
  {
    auto unused = temporaryFile::beside(target, ".part-", existingTarget::replace);
    // Here the temporary file has a name from the start, so it shows in the folder beside the
    // target until the scope ends.
    ASSERT_TRUE(unused && unused->named());
    ASSERT_TRUE(unused->write("abandoned"));
    EXPECT_EQ(entriesOf(dir.path()).size(), 2u);
  }
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"target"});
  auto folder = dir.folder("folder");
  // The commit is what fails here, as a file cannot take the place of a folder. The listing at the
  // end shows that the temporary name went as well.
  auto onFolder = writeInOneStep(folder, "x", existingTarget::replace, ".part-");
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().systemErrno, EISDIR);
  EXPECT_EQ(onFolder.error().message.rfind("rename " + dir.path() + "/.part-", 0), 0u) << onFolder.error().message;
  auto missing = temporaryFile::beside(dir / "missing/target", ".part-", existingTarget::keep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().systemErrno, ENOENT);
  EXPECT_EQ(missing.error().message.rfind("open " + (dir / "missing") + "/.part-", 0), 0u) << missing.error().message;
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"folder", "target"}));
}

// The target open in another program without sharing: the replace waits for
// it for about a second, then says why it failed and leaves all as it was.
TEST(writeInOneStep, aTargetHeldOpenIsTriedAgainBrieflyThenReported) {
  scratchFolder dir;
  auto target = dir.fileWith("target", "old");
  auto holdFor = [&](std::chrono::milliseconds time) {
    // Opened before the thread starts, so the target is already held when holdFor returns. Share
    // mode 0 keeps others from reading, writing, deleting or renaming it.
    HANDLE held = ::CreateFileW(wideText(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, INVALID_HANDLE_VALUE);
    // The handle and the time are captured by value, because the locals of holdFor are gone while
    // the thread sleeps.
    return std::thread([held, time] {
      std::this_thread::sleep_for(time);
      ::CloseHandle(held);
    });
  };
  // 300 ms is well inside the second of new attempts, so the write has to succeed once the handle
  // closes.
  auto briefly = holdFor(300ms);
  auto written = writeInOneStep(target, "new", existingTarget::replace, ".w-");
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that was
  // not joined ends the whole program.
  briefly.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(contentsOf(target), "new");

  // 1500 ms outlasts the attempts, so the target is still held when the write gives up.
  auto tooLong = holdFor(1500ms);
  auto start = std::chrono::steady_clock::now();
  auto refused = writeInOneStep(target, "newer", existingTarget::replace, ".w-");
  // Taken before the join, which would stretch the time to the full 1500 ms.
  auto waited = std::chrono::steady_clock::now() - start;
  // Joining also closes the handle, without which the target could not be read below.
  tooLong.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("rename " + dir.path() + "/.w-", 0), 0u) << refused.error().message;
  EXPECT_GE(waited, 900ms);
  // Staying under 1400 ms shows that the write gave up by itself and did not just wait for the
  // 1500 ms hold to end.
  EXPECT_LT(waited, 1400ms);
  EXPECT_EQ(contentsOf(target), "new");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"target"});
}

// ---- names, links and reading -----------------------------------------------------------

TEST(resolvedPath, givesTheFullNameWithSlashes) {
  scratchFolder dir;
  auto file = dir.fileWith("file", "x");
  auto resolved = resolvedPath(file);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->find('\\'), std::string::npos) << *resolved;
  // Windows puts "\\?\" before a final path name, which would read "//?/" with its slashes turned.
  EXPECT_FALSE(resolved->starts_with("//?/")) << *resolved;
  EXPECT_TRUE(resolved->ends_with("/file")) << *resolved;
  EXPECT_EQ(inspect(*resolved, links::follow)->size, 1u);
  auto missing = resolvedPath(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().systemErrno, ENOENT);
  EXPECT_EQ(missing.error().message, "realpath " + (dir / "missing") + ": no such file or directory");
}

TEST(absolutePath, takesARelativePathFromTheWorkingFolder) {
  scratchFolder dir;
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // sub\name does not exist, so unlike resolvedPath this must work without the file, and it turns
  // the backslash into a slash.
  auto absolute = absolutePath("sub\\name");
  // The working folder belongs to the whole process. It is put back before the assertions, so a
  // failure cannot leave later tests in a folder that is about to go.
  std::filesystem::current_path(before);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, resolvedPath(dir.path()).value() + "/sub/name");
}

TEST(openRegularFile, readsAFileAndRefusesAFolder) {
  scratchFolder dir;
  auto file = dir.fileWith("script.py", "print(1)\n");
  auto opened = openRegularFile(file, 100);
  ASSERT_TRUE(opened);
  EXPECT_EQ(readUpTo(opened->fd.get(), 100, file).value(), "print(1)\n");
  auto folder = openRegularFile(dir.folder("folder"), 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().why, openFailure::reason::notRegular);
  // The file has 9 bytes, over this limit of 3 though under the 100 used above.
  auto large = openRegularFile(file, 3);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().why, openFailure::reason::tooLarge);
  auto missing = openRegularFile(dir / "missing", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err.systemErrno, ENOENT);
}

// Windows has no zero device: a sparse temporary file stands in, gone once closed.
TEST(openZeroes, givesTheZeroesAskedForAndLeavesNoFile) {
  auto before = entriesOf(std::filesystem::temp_directory_path().string());
  // 3145745 bytes, not a multiple of any usual block size, so a size rounded up to whole blocks
  // would be noticed.
  std::size_t size = 3 * 1024 * 1024 + 17;
  {
    auto zeroes = openZeroes(size);
    ASSERT_TRUE(zeroes) << zeroes.error().message;
    // Asks for twice the size, so that surplus bytes would show in the comparison.
    EXPECT_EQ(readUpTo(zeroes->get(), 2 * size, "zeroes").value(), std::string(size, '\0'));
  }
  EXPECT_EQ(entriesOf(std::filesystem::temp_directory_path().string()), before);
}

// ---- turns on a folder ----------------------------------------------------------------

TEST(folderLock, isHeldByOneAtATimeAndLeavesTheFolderRemovable) {
  scratchFolder dir;
  auto folder = dir.folder("login");
  // The result has two layers: the outer one fails on an error, and the inner one is empty when
  // somebody else holds the lock.
  auto first = folderLock::tryTake(folder);
  ASSERT_TRUE(first && *first);
  auto second = folderLock::tryTake(folder);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Nothing is added to the folder, so a holder can still remove it.
  EXPECT_TRUE(entriesOf(folder).empty());
  first->reset();
  auto third = folderLock::tryTake(folder);
  ASSERT_TRUE(third && *third);
  // Removed while the third lock is still held; releasing it afterwards has to cope with the
  // folder being gone.
  ASSERT_TRUE(removeFolder(folder));
  third->reset();
  auto missing = folderLock::tryTake(dir / "missing");
  // A missing folder is an error in the outer layer, unlike a lock that is taken.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().systemErrno, ENOENT);
}

}  // namespace
}  // namespace tw::platform
