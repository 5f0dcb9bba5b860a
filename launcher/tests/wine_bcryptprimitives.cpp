// bcryptprimitives.dll for the test wine prefix, which lacks it (wine 8): the runtime's
// random-number source loads it for ProcessPrng at its first network use and aborts the
// process when it is missing. Same contract: fill the buffer from the system generator;
// Windows documents it as always succeeding. Tests only, never shipped.
#include <windows.h>
#include <bcrypt.h>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += n;
    size -= n;
  }
  return TRUE;
}
