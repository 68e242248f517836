#include "runtime/crypto_start.h"

#include <openssl/crypto.h>

// Runs before anything else of libcrypto can: the choice holds only when it
// is the first initialisation.
const bool g_CryptoStartedWithoutExitHandler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
