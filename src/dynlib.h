#pragma once
// Shared libraries opened on first use instead of at start-up (on POSIX
// systems; the Windows program links libcurl in, dynlib_win.cpp): linking
// libcurl pulls in some thirty libraries, and a command that never reaches
// the network should not pay for loading them. A library is opened once and
// never closed; the function tables are built once and are safe to use from
// any thread.

#include <curl/curl.h>

#include <string>

#include "error.h"

namespace truvello {

// A library opened with dlopen (RTLD_NOW | RTLD_LOCAL); copies share it.
class sharedLibrary {
 public:
  // "cannot load NAME: <dlerror text>" when it cannot be opened.
  static Result<sharedLibrary> open(const std::string& name);

  // Points fn at the symbol; "cannot load NAME: <dlerror text>" when the
  // library has no such symbol.
  template <class F>
  Status bind(F*& fn, const char* symbol) const {
    TRY(void* address, find(symbol));
    fn = reinterpret_cast<F*>(address);
    return {};
  }

 private:
  sharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Result<void*> find(const char* symbol) const;

  std::string name_;
  void* handle_;
};

// The functions of libcurl that the program calls, under their own names.
struct curlFunctions {
  decltype(&::curl_global_init) curl_global_init;
  decltype(&::curl_easy_init) curl_easy_init;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup;
  decltype(&::curl_easy_reset) curl_easy_reset;
  decltype(&::curl_easy_setopt) curl_easy_setopt;
  decltype(&::curl_easy_perform) curl_easy_perform;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo;
  decltype(&::curl_easy_strerror) curl_easy_strerror;
  decltype(&::curl_easy_header) curl_easy_header;
  decltype(&::curl_slist_append) curl_slist_append;
  decltype(&::curl_slist_free_all) curl_slist_free_all;
  decltype(&::curl_url) curl_url;
  decltype(&::curl_url_cleanup) curl_url_cleanup;
  decltype(&::curl_url_set) curl_url_set;
  decltype(&::curl_url_get) curl_url_get;
  decltype(&::curl_free) curl_free;
};

// libcurl.so.4, loaded on the first call; "cannot load libcurl.so.4: ..."
// when the library or one of the functions is missing (every later call
// returns the same error). It does not call curl_global_init.
Result<const curlFunctions*> libcurl();

}  // namespace truvello
