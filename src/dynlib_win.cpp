// On Windows libcurl is linked into the program (it needs no more than the
// system's own libraries there), so its table points at the linked
// functions; sharedLibrary opens other libraries with LoadLibraryW.

#include <windows.h>

#include "dynlib.h"
#include "i18n.h"

namespace truvello {

namespace {

// Call it straight after the function that failed: the error code is kept per thread, and a later
// system call may overwrite it.
std::string lastErrorText() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast of &text and the LocalFree below.
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A code without a message text still gives something to show, such as "system error 126".
  std::string s = n > 0 ? std::string(text, n) : "system error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<sharedLibrary> sharedLibrary::open(const std::string& name) {
  // The length -1 makes the count include the closing null: "a.dll" gives 6.
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, w.data(), n);
  HMODULE h = LoadLibraryW(w.c_str());
  if (h == nullptr) return fail(messageError("lib_load", {name, lastErrorText()}));
  return sharedLibrary(name, h);
}

Result<void*> sharedLibrary::find(const char* symbol) const {
  auto address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  // The symbol is put in front because the system's text does not name it.
  if (address == nullptr) return fail(messageError("lib_load", {name_, std::string(symbol) + ": " + lastErrorText()}));
  return reinterpret_cast<void*>(address);
}

Result<const curlFunctions*> libcurl() {
  // Filled by position, so the order must match the fields of curlFunctions: curl_easy_cleanup and
  // curl_easy_reset have the same type, and swapping them would still compile.
  static const curlFunctions table{::curl_global_init, ::curl_easy_init,    ::curl_easy_cleanup,   ::curl_easy_reset,
                                   ::curl_easy_setopt, ::curl_easy_perform, ::curl_easy_getinfo,   ::curl_easy_strerror,
                                   ::curl_easy_header, ::curl_slist_append, ::curl_slist_free_all, ::curl_url,
                                   ::curl_url_cleanup, ::curl_url_set,      ::curl_url_get,        ::curl_free};
  return &table;
}

}  // namespace truvello
