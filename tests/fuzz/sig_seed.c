/* The smallest image the signature target's corpus signs. */
__declspec(dllexport) int FuzzSeed(int x) { return x + 1; }
