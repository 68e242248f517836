// A module that only exports InitMonitor, which does nothing: injected into a
// host as the module is, it shows what the injection itself (and a module's
// loading) adds to the host's private memory, so that the module's own share
// can be told apart.
#include <cstdint>

extern "C" __declspec(dllexport) uint32_t InitMonitor() { return 0; }
