#include <crypt.h>
#include <string.h>

#include <memory>

#include "platform/auth/auth.hpp"

namespace auth {

bool passwordMatches(std::string_view password, const std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return false;
  // crypt_r's work area is 32 KiB: too big for a small stack, and it must start zeroed.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* output = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // On failure crypt_r gives NULL or a token starting with "*", which no accepted hash
  // equals; the comparison still takes the same time.
  bool matches = output != nullptr && equalInConstantTime(output, hash);
  // What is left of the password in memory is wiped.
  explicit_bzero(phrase.data(), phrase.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return matches;
}

}  // namespace auth
