// libcrypto inside a DLL that may be unloaded before its host ends.
#pragma once

// Set by a run-time initialiser once libcrypto has been told not to register
// its clean-up with the C runtime's exit list. It would otherwise use
// msvcrt's process-wide _onexit, and the end of a host that unloaded the DLL
// would call into code that is gone. Its memory is left to the process.
extern const bool g_CryptoStartedWithoutExitHandler;
