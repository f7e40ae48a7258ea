/*
 * Feeds the lines and their separators piece by piece into an OpenSSL EVP hash, so the joined text
 * is never built in memory.
 */
#include <openssl/evp.h>

#include <memory>

#include "digest.h"
#include "i18n.h"

namespace truvello {

Result<sha256Digest> sha256Lines(const std::vector<std::string>& lines) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  sha256Digest digest{};
  unsigned int len = 0;
  // A null ctx makes ok false, which skips the loop and the final call and ends in digest_failed.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (size_t i = 0; ok && i < lines.size(); ++i) {
    if (i > 0) ok = EVP_DigestUpdate(ctx.get(), "\n", 1) == 1;
    ok = ok && EVP_DigestUpdate(ctx.get(), lines[i].data(), lines[i].size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == digest.size();
  if (!ok) return fail(messageError("digest_failed"));
  return digest;
}

}  // namespace truvello
