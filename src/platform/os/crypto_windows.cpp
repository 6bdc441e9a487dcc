#include "platform/os/crypto.h"

#include <cerrno>

#include <windows.h>
#include <bcrypt.h>

namespace tw::platform {

using core::error, core::fail, core::result;

result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The system's preferred generator needs no algorithm handle; the count is
  // a few dozen bytes, far below what one call takes.
  NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status))
    return fail(error::system("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status)), EIO));
  return bytes;
}

}  // namespace tw::platform
