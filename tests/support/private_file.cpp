/*
 * Windows and POSIX each get their own test of who may open a file: one walks the entries of its
 * access list, the other compares its permission bits. A file that cannot be examined counts as
 * not private.
 */
#include "support/private_file.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>
#else
#include <sys/stat.h>
#endif

namespace truvello {

#ifdef _WIN32
namespace {

// The length -1 makes n count the terminator, which the resize drops: "ab" gives n = 3 and a
// result of length 2.
std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

}  // namespace

bool privateToOwner(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  // dacl points into sd, so sd must stay allocated until the loop ends.
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  HANDLE token = nullptr;
  // A null list grants everyone full access.
  if (dacl == nullptr || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool gotUser = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!gotUser) return false;
  // The SID lies inside user, which must outlive me.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  PSID system = nullptr;
  if (!ConvertStringSidToSidW(L"SY", &system)) return false;
  std::unique_ptr<void, decltype(&LocalFree)> holdSystem(system, &LocalFree);
  bool mine = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(who, me)) {
      mine = true;
    } else if (!EqualSid(who, system)) {
      return false;
    }
  }
  // Still false for an empty list, which grants nobody access.
  return mine;
}
#else
bool privateToOwner(const std::string& path) {
  struct stat st {};
  // The mask drops the file type: 0100600 passes as 0600, 0100640 does not.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}
#endif

}  // namespace truvello
