#include "platform/os/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>
#include <sddl.h>

#include "core/path.h"
#include "platform/os/detail/descriptor_io.h"
#include "platform/os/detail/random_name.h"
#include "platform/os/detail/windows_handle.h"
#include "platform/os/wide_text.h"
#include "platform/os/windows_error.h"

namespace tw::platform {

using core::error, core::fail, core::result, core::status, core::systemError, core::withForwardSlashes;
using detail::ownedHandle;

namespace {

// ---- the current user and private security ------------------------------------

struct localFree {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using securityDescriptor = std::unique_ptr<void, localFree>;

// The user that the process runs as, read once from its token; empty when
// the token cannot be read, and then nothing counts as owned privately.
const std::vector<unsigned char>& currentUser() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> buffer;
    ownedHandle token;
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) return buffer;
    token = ownedHandle(opened);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) buffer.clear();
    return buffer;
  }();
  return user;
}

PSID currentUserSid() {
  const auto& user = currentUser();
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// Entries that grant access to the owner, or to SYSTEM and the
// Administrators, leave an entry private. SYSTEM and the Administrators can
// take any file on the machine whatever its ACL says, as root can on other
// systems, where the permission bits do not count root either; and the
// folders that Windows makes for a user (the profile, %APPDATA%) grant them
// access, so a folder there made by hand stays usable. Windows' own OpenSSH
// judges its users' private files by the same rule.
bool mayHaveAccess(PSID sid) {
  PSID user = currentUserSid();
  return (user && ::EqualSid(sid, user)) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Owned by the user, with a DACL that grants no one else anything. Entries
// that are only handed on to new entries inside a folder grant nothing here.
bool ownedPrivately(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  securityDescriptor held(descriptor);
  PSID user = currentUserSid();
  // No DACL at all grants everyone everything.
  if (!user || !owner || !::EqualSid(owner, user) || !dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Mask != 0 && !mayHaveAccess(const_cast<DWORD*>(&allowed->SidStart))) return false;
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        break;
      default:
        // An entry of a kind this does not read may grant anything.
        return false;
    }
  }
  return true;
}

// A security descriptor that makes a new entry the user's own: the user as
// its owner and a protected DACL (nothing inherited from the folder above)
// with full access for the user alone, which a folder hands on to what is
// made in it.
result<securityDescriptor> privateDescriptor(bool folder, std::string_view op, std::string_view path) {
  PSID user = currentUserSid();
  wchar_t* text = nullptr;
  if (!user || !::ConvertSidToStringSidW(user, &text)) return fail(windowsError(op, path));
  std::wstring sid(text);
  ::LocalFree(text);
  std::wstring sddl = L"O:" + sid + L"D:P(A;" + (folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return fail(windowsError(op, path));
  return securityDescriptor(descriptor);
}

// ---- paths and entries ------------------------------------------------------------

bool separator(char ch) { return ch == '/' || ch == '\\'; }

// The folder that holds `path`, where a backslash separates as a slash does:
// "." for a bare name, the drive or the root for an entry at the top.
std::string containingFolder(std::string_view path) {
  while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
  auto last = path.find_last_of("/\\");
  if (last == std::string_view::npos)
    return path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : std::string(".");
  auto folder = path.substr(0, last);
  while (!folder.empty() && separator(folder.back())) folder.remove_suffix(1);
  if (folder.empty()) return std::string(path.substr(0, 1));
  if (folder.size() == 2 && folder[1] == ':') return std::string(folder) + "/";
  return std::string(folder);
}

// An entry opened for its facts, a folder too; with links::noFollow a link
// itself. A link that Windows does not count as a link of a name (a cloud
// file's placeholder) is read as what it stands for.
ownedHandle openEntry(const std::string& path, links how, DWORD access) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (how == links::noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return ownedHandle(::CreateFileW(wideText(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, flags, nullptr));
}

// The permission bits that stand for what the ACL says, for callers that
// keep a file's mode: owner-only for a private entry, readable by others
// for any other.
unsigned permissionsFor(fileKind kind, bool ownedPrivately) {
  unsigned owner = kind == fileKind::directory ? 0700 : 0600;
  return ownedPrivately ? owner : owner | (kind == fileKind::directory ? 0055 : 0044);
}

result<fileFacts> factsOf(HANDLE handle, std::string_view op, std::string_view path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return fail(windowsError(op, path));
  fileFacts facts;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
    facts.kind = fileKind::link;
  else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    facts.kind = fileKind::directory;
  else if (::GetFileType(handle) == FILE_TYPE_DISK)
    facts.kind = fileKind::regular;
  if (facts.kind == fileKind::regular) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
      return fail(windowsError(op, path));
    facts.size = standard.EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0;
  }
  facts.ownedPrivately = ownedPrivately(handle);
  facts.permissions = permissionsFor(facts.kind, facts.ownedPrivately);
  return facts;
}

// The entry's facts; one whose ACL this user may not read is not private.
result<fileFacts> factsAt(const std::string& path, links how, std::string_view op) {
  ownedHandle entry = openEntry(path, how, FILE_READ_ATTRIBUTES | READ_CONTROL);
  if (!entry.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) entry = openEntry(path, how, FILE_READ_ATTRIBUTES);
  if (!entry.valid()) return fail(windowsError(op, path));
  return factsOf(entry.get(), op, path);
}

// A handle as a C runtime descriptor, which then owns it.
result<fileDescriptor> descriptorFor(ownedHandle handle, int flags, std::string_view path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
  if (fd < 0) return fail(systemError("open", path));
  (void)handle.release();
  return fileDescriptor(fd);
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// What identifies an open entry on this machine, whatever name it has now.
struct identity {
  DWORD volume = 0;
  ULONGLONG index = 0;
  bool operator==(const identity&) const = default;
};

result<identity> identityOf(HANDLE handle, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return fail(windowsError("fstat", path));
  return identity{information.dwVolumeSerialNumber,
                  (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// The user's temporary folder, with slashes.
result<std::string> temporaryFolder() {
  std::wstring temporary(MAX_PATH + 1, L'\0');
  DWORD length = ::GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
  if (length == 0 || length > temporary.size()) return fail(windowsError("open", "the temporary folder"));
  temporary.resize(length);
  return withForwardSlashes(narrowText(temporary));
}

// Windows cannot lock a folder itself, so a folder's turn is the lock of a
// file named after the folder's identity in the user's temporary folder:
// nothing is added to the folder, which can still be removed while it is held.
result<std::string> turnFileFor(const identity& folder) {
  auto temporary = temporaryFolder();
  if (!temporary) return fail(temporary.error());
  char name[64];
  std::snprintf(name, sizeof name, "tarnwick-turn-%08lx-%016llx", static_cast<unsigned long>(folder.volume),
                static_cast<unsigned long long>(folder.index));
  return core::entryIn(*temporary, name);
}

// ---- replacing a file's name ---------------------------------------------------------

// How long a name that another program holds open is tried again: a virus
// scanner or an indexer that looks at a new file lets it go within moments.
constexpr auto sharingPatience = std::chrono::seconds(1);
constexpr auto sharingPace = std::chrono::milliseconds(25);

bool isFolder(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(wideText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A name held open by another program refuses the move with a sharing
// violation, or, for the file that a move would replace, with "access
// denied"; a folder in the way refuses it for good.
bool heldByAnother(DWORD code, const std::string& target) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  return code == ERROR_ACCESS_DENIED && !isFolder(target);
}

// Moves `from` to `to`, trying a name that another program holds again for a
// moment; 0 or the last Windows error.
DWORD moveRetrying(const std::string& from, const std::string& to, DWORD flags) {
  std::wstring source = wideText(from), destination = wideText(to);
  const auto giveUp = std::chrono::steady_clock::now() + sharingPatience;
  for (;;) {
    if (::MoveFileExW(source.c_str(), destination.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD code = ::GetLastError();
    if (!heldByAnother(code, to) || std::chrono::steady_clock::now() >= giveUp) return code;
    std::this_thread::sleep_for(sharingPace);
  }
}

}  // namespace

std::int64_t detail::readSome(int fd, char* into, std::size_t size) {
  return ::_read(fd, into, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
std::int64_t detail::writeSome(int fd, const char* from, std::size_t size) {
  return ::_write(fd, from, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int detail::closeDescriptor(int fd) { return ::_close(fd); }

result<std::string> absolutePath(std::string_view path) {
  std::wstring wide = wideText(path);
  DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  DWORD length = size == 0 ? 0 : ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return fail(windowsError("getcwd", "."));
  full.resize(length);
  return withForwardSlashes(narrowText(full));
}

result<std::optional<folderLock>> folderLock::tryTake(const std::string& path) {
  ownedHandle folder = openEntry(path, links::follow, FILE_READ_ATTRIBUTES);
  if (!folder.valid()) return fail(windowsError("open", path));
  auto held = identityOf(folder.get(), path);
  if (!held) return fail(held.error());
  auto turnFile = turnFileFor(*held);
  if (!turnFile) return fail(turnFile.error());
  ownedHandle turn(::CreateFileW(wideText(*turnFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!turn.valid()) return fail(windowsError("open", *turnFile));
  OVERLAPPED start{};
  if (!::LockFileEx(turn.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
    return fail(windowsError("flock", path));
  }
  // The holder before may have removed the folder, and another may stand at
  // its path by now.
  ownedHandle named = openEntry(path, links::follow, FILE_READ_ATTRIBUTES);
  if (!named.valid()) return fail(windowsError("stat", path));
  auto now = identityOf(named.get(), path);
  if (!now) return fail(now.error());
  if (*now != *held) return fail(systemError("open", path, ENOENT));
  auto fd = descriptorFor(std::move(turn), _O_RDWR, *turnFile);
  if (!fd) return fail(fd.error());
  return folderLock(std::move(*fd));
}

result<fileFacts> inspect(const std::string& path, links how) {
  return factsAt(path, how, how == links::follow ? "stat" : "lstat");
}

std::expected<regularFile, openFailure> openRegularFile(const std::string& path, std::uint64_t limit) {
  using reason = openFailure::reason;
  ownedHandle file = openEntry(path, links::noFollow, GENERIC_READ);
  if (!file.valid()) return std::unexpected(openFailure{reason::cannotOpen, windowsError("open", path)});
  auto facts = factsOf(file.get(), "fstat", path);
  if (!facts) return std::unexpected(openFailure{reason::cannotOpen, facts.error()});
  if (facts->kind != fileKind::regular)
    return std::unexpected(openFailure{reason::notRegular, error(path + ": not a regular file")});
  if (facts->size > limit)
    return std::unexpected(openFailure{reason::tooLarge, error(path + ": larger than " + std::to_string(limit) + " bytes")});
  auto fd = descriptorFor(std::move(file), _O_RDONLY, path);
  if (!fd) return std::unexpected(openFailure{reason::cannotOpen, fd.error()});
  return regularFile{std::move(*fd), *facts};
}

result<fileDescriptor> openZeroes(std::uint64_t size) {
  auto folder = temporaryFolder();
  if (!folder) return fail(folder.error());
  ownedHandle file;
  DWORD code = 0;
  auto create = [&](const std::string& candidate) {
    file = ownedHandle(::CreateFileW(wideText(candidate).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    code = file.valid() ? 0 : ::GetLastError();
    return file.valid() ? 0 : errnoForWindowsError(code);
  };
  auto failure = [&](const std::string& candidate, int) { return windowsError("open", candidate, code); };
  auto path = detail::randomNameWith(*folder, "tarnwick-zeroes-", create, failure);
  if (!path) return fail(path.error());
  // A file system without sparse files holds the zeroes for as long as the file is open.
  DWORD returned = 0;
  (void)::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get()) ||
      !::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN))
    return fail(windowsError("truncate", *path));
  return descriptorFor(std::move(file), _O_RDONLY, *path);
}

// A private mode (nothing for group or others) makes each new folder the
// user's alone by its ACL; any other leaves it what the folder above hands on.
status makeFolders(const std::string& path, unsigned mode) {
  std::wstring wide = wideText(path);
  DWORD existing = ::GetFileAttributesW(wide.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if (existing & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  std::string parent = containingFolder(path);
  if (parent != path && parent != ".")
    if (auto made = makeFolders(parent, mode); !made) return made;
  securityDescriptor descriptor;
  if ((mode & 077) == 0) {
    auto made = privateDescriptor(true, "mkdir", path);
    if (!made) return fail(made.error());
    descriptor = std::move(*made);
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  if (::CreateDirectoryW(wide.c_str(), descriptor ? &security : nullptr)) return {};
  DWORD code = ::GetLastError();
  // Another process may have made it meanwhile.
  if (isFolder(path)) return {};
  return fail(windowsError("mkdir", path, code));
}

status removeFile(const std::string& path) {
  if (!::DeleteFileW(wideText(path).c_str())) return fail(windowsError("unlink", path));
  return {};
}

result<std::string> resolvedPath(const std::string& path) {
  ownedHandle entry = openEntry(path, links::follow, FILE_READ_ATTRIBUTES);
  if (!entry.valid()) return fail(windowsError("realpath", path));
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(entry.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return fail(windowsError("realpath", path));
    if (length < resolved.size()) {
      resolved.resize(length);
      break;
    }
    resolved.resize(length + 1);
  }
  // The name comes in the long form, \\?\C:\... or \\?\UNC\server\share\...
  std::string name = withForwardSlashes(narrowText(resolved));
  if (name.starts_with("//?/UNC/")) return "//" + name.substr(8);
  if (name.starts_with("//?/")) return name.substr(4);
  return name;
}

status removeFolder(const std::string& path) {
  if (!::RemoveDirectoryW(wideText(path).c_str())) return fail(windowsError("rmdir", path));
  return {};
}

// Windows has no unnamed files: the file has its temporary name from the start.
result<temporaryFile> temporaryFile::beside(std::string_view target, std::string_view prefix, existingTarget how) {
  return named(target, prefix, how);
}

result<temporaryFile> temporaryFile::named(std::string_view target, std::string_view prefix, existingTarget how) {
  auto descriptor = privateDescriptor(false, "open", target);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES security{sizeof security, descriptor->get(), FALSE};
  ownedHandle file;
  DWORD code = 0;
  auto create = [&](const std::string& candidate) {
    file = ownedHandle(::CreateFileW(wideText(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, &security, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    code = file.valid() ? 0 : ::GetLastError();
    return file.valid() ? 0 : errnoForWindowsError(code);
  };
  auto failure = [&](const std::string& candidate, int) { return windowsError("open", candidate, code); };
  auto path = detail::randomNameWith(containingFolder(target), prefix, create, failure);
  if (!path) return fail(path.error());
  auto fd = descriptorFor(std::move(file), _O_RDWR, *path);
  if (!fd) {
    ::DeleteFileW(wideText(*path).c_str());
    return fail(fd.error());
  }
  return temporaryFile(*path, *path, std::string(prefix), std::move(*fd), how);
}

// The file is the user's alone from the start; a mode that gives group or
// others anything gives it instead what its folder hands on to new files.
status temporaryFile::permit(unsigned permissions) {
  if ((permissions & 077) == 0) return {};
  ACL empty{};
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return fail(windowsError("chmod", name_));
  std::wstring wide = wideText(path_);
  DWORD code = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &empty, nullptr);
  if (code != ERROR_SUCCESS) return fail(windowsError("chmod", name_, code));
  return {};
}

// Flushed, closed, then moved onto the target with the move written through
// to the disk, which also puts the folder's new entry there.
status temporaryFile::commit(const std::string& target) {
  if (!::FlushFileBuffers(handleOf(fd_.get()))) return fail(windowsError("fsync", name_));
  if (auto closed = fd_.close(name_); !closed) return closed;
  if (how_ == existingTarget::replace) {
    // A symbolic link at `target` is itself replaced, never followed.
    DWORD code = moveRetrying(path_, target, MOVEFILE_REPLACE_EXISTING);
    if (code == ERROR_ACCESS_DENIED && isFolder(target)) return fail(systemError("rename", path_ + " " + target, EISDIR));
    if (code != 0) return fail(windowsError("rename", path_ + " " + target, code));
  } else {
    // Without the replace flag a name already taken, a dangling link too, refuses the move.
    DWORD code = moveRetrying(path_, target, 0);
    if (code != 0) return fail(windowsError("link", target, code));
  }
  path_.clear();
  return {};
}

}  // namespace tw::platform
