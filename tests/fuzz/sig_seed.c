/* The smallest image the signature target's corpus signs. */
__declspec(dllexport) int FuzzSeed(int x) { return x + 1; }

int __stdcall SeedEntry(void* module, unsigned long reason, void* reserved) { return 1; }
