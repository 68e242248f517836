// Exports one function by ordinal only, so that a DLL linked against it
// imports it by ordinal.
extern "C" int OrdinalOnly() { return 7; }
