#include <windows.h>
// <bcrypt.h> needs the types of <windows.h>.
#include <bcrypt.h>

#include <memory>

#include "digest.h"
#include "i18n.h"

namespace truvello {

namespace {

struct hashDeleter {
  void operator()(void* h) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(h)); }
};

}  // namespace

Result<sha256Digest> sha256Lines(const std::vector<std::string>& lines) {
  // The provider is opened once and shared: BCrypt allows one algorithm
  // handle to serve many hash objects on many threads.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  if (alg == nullptr) return fail(messageError("digest_failed"));
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &raw, nullptr, 0, nullptr, 0, 0))) {
    return fail(messageError("digest_failed"));
  }
  std::unique_ptr<void, hashDeleter> h(raw);
  auto feed = [&](const char* p, size_t n) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (n > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
      if (!BCRYPT_SUCCESS(BCryptHashData(raw, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), piece, 0))) {
        return false;
      }
      p += piece;
      n -= piece;
    }
    return true;
  };
  bool ok = true;
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    if (i > 0) ok = feed("\n", 1);
    ok = ok && feed(lines[i].data(), lines[i].size());
  }
  sha256Digest digest{};
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(raw, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (!ok) return fail(messageError("digest_failed"));
  return digest;
}

}  // namespace truvello
