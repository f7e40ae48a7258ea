#include "dynlib.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

// The Windows program links libcurl in: it opens no library by name, and
// the loader's texts are Windows' own.
#ifdef _WIN32
#define POSIX_LOADER_ONLY() GTEST_SKIP() << "libcurl is linked into the Windows program"
#else
#define POSIX_LOADER_ONLY() (void)0
#endif

TEST(SharedLibrary, MissingLibraryIsAnError) {
  POSIX_LOADER_ONLY();
  auto lib = sharedLibrary::open("libtruvello-no-such-library.so.0");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text(),
            "cannot load libtruvello-no-such-library.so.0: libtruvello-no-such-library.so.0: cannot open shared "
            "object file: No such file or directory");
}

TEST(SharedLibrary, MissingSymbolIsAnErrorAndLeavesThePointer) {
  POSIX_LOADER_ONLY();
  auto lib = sharedLibrary::open("libcurl.so.4");
  ASSERT_TRUE(lib) << lib.error().text();
  decltype(&::curl_free) fn = nullptr;
  auto st = lib->bind(fn, "curl_no_such_function");
  ASSERT_FALSE(st);
  // dlerror names the file where the loader found the library.
  EXPECT_TRUE(st.error().text().starts_with("cannot load libcurl.so.4: ")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("libcurl.so.4: undefined symbol: curl_no_such_function"))
      << st.error().text();
  EXPECT_EQ(fn, nullptr);
  ASSERT_TRUE(lib->bind(fn, "curl_free"));
  EXPECT_NE(fn, nullptr);
}

TEST(SharedLibrary, TablesAreBuiltOnce) {
  auto cu = libcurl();
  ASSERT_TRUE(cu) << cu.error().text();
  EXPECT_EQ(*libcurl(), *cu);
  EXPECT_STREQ((*cu)->curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace truvello
