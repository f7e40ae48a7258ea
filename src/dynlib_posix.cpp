#include <dlfcn.h>

#include "dynlib.h"
#include "i18n.h"

namespace truvello {

namespace {

Error loadError(const std::string& name, const std::string& why) { return messageError("lib_load", {name, why}); }

#define TRUVELLO_BIND(lib, table, fn) TRY_STATUS((lib).bind((table).fn, #fn))

Result<curlFunctions> bindCurl() {
  TRY(sharedLibrary lib, sharedLibrary::open("libcurl.so.4"));
  curlFunctions f{};
  TRUVELLO_BIND(lib, f, curl_global_init);
  TRUVELLO_BIND(lib, f, curl_easy_init);
  TRUVELLO_BIND(lib, f, curl_easy_cleanup);
  TRUVELLO_BIND(lib, f, curl_easy_reset);
  TRUVELLO_BIND(lib, f, curl_easy_setopt);
  TRUVELLO_BIND(lib, f, curl_easy_perform);
  TRUVELLO_BIND(lib, f, curl_easy_getinfo);
  TRUVELLO_BIND(lib, f, curl_easy_strerror);
  TRUVELLO_BIND(lib, f, curl_easy_header);
  TRUVELLO_BIND(lib, f, curl_slist_append);
  TRUVELLO_BIND(lib, f, curl_slist_free_all);
  TRUVELLO_BIND(lib, f, curl_url);
  TRUVELLO_BIND(lib, f, curl_url_cleanup);
  TRUVELLO_BIND(lib, f, curl_url_set);
  TRUVELLO_BIND(lib, f, curl_url_get);
  TRUVELLO_BIND(lib, f, curl_free);
  return f;
}

#undef TRUVELLO_BIND

template <class T>
Result<const T*> pointerTo(const Result<T>& table) {
  if (!table) return fail(table.error());
  return &*table;
}

}  // namespace

Result<sharedLibrary> sharedLibrary::open(const std::string& name) {
  // dlopen and dlerror are thread-safe in glibc, and dlerror's text is kept
  // per thread, so no lock is needed around the pair.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    return fail(loadError(name, e != nullptr ? e : "unknown error"));
  }
  return sharedLibrary(name, handle);
}

Result<void*> sharedLibrary::find(const char* symbol) const {
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address != nullptr) return address;
  // A null address without an error is a symbol defined as null: of no use
  // as a function either.
  const char* e = dlerror();
  return fail(loadError(name_, e != nullptr ? e : std::string(symbol) + ": null address"));
}

Result<const curlFunctions*> libcurl() {
  static const Result<curlFunctions> table = bindCurl();
  return pointerTo(table);
}

}  // namespace truvello
