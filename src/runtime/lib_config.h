// Where the suite's shared libraries are looked for: the search file
// "SVorn.ini", its path syntax (environment variables, registry references)
// and the search itself.
#pragma once
#include <windows.h>
#include <cstdint>

constexpr DWORD kLibPathChars = 512;

struct tag_ResolvedPath {
  wchar_t Path[kLibPathChars];
  uint32_t Length;
  tag_ResolvedPath* Next;
};

struct tag_KnownDll {
  tag_KnownDll* Next;
  tag_ResolvedPath* Paths;
  uint32_t NameLength;
  wchar_t* Name;
};

struct tag_LibConfig {
  tag_ResolvedPath* Folders;  // "Runtime\DefaultDllDirectories", in order
  tag_KnownDll* KnownDlls;    // "Runtime\KnownDLLs", in order
};

// A growable UTF-16 text whose allocations fail softly.
struct tag_Text {
  wchar_t* Chars = nullptr;
  size_t Length = 0;
  size_t Capacity = 0;
  ~tag_Text();
  bool Append(const wchar_t* s, size_t n);
  bool Reserve(size_t n);
  void Clear();
};

// Walks up from startFolder to the first folder holding "SVorn.ini", never
// above topFolder (the suite's installation folder) and only when
// startFolder lies inside it; false when none is found or the names stop
// fitting in 512 characters.
bool FindLibConfigFile(const wchar_t* startFolder, const wchar_t* topFolder, wchar_t* iniPath);
// Reads one search file into config (appends).
void ReadLibConfigFile(const wchar_t* iniPath, tag_LibConfig* config);
// The lines of a section as GetPrivateProfileSectionW returns it (each line
// ended by a zero, the list by an empty line), resolved relative to iniPath
// and appended to config; the KnownDLLs lines are cut apart in place.
void AddFolderLines(const wchar_t* iniPath, wchar_t* section, tag_LibConfig* config);
void AddKnownDllLines(const wchar_t* iniPath, wchar_t* section, tag_LibConfig* config);
void FreeLibConfig(tag_LibConfig* config);

// Reads "SVorn.ini" once per process: from this module's folder up to the
// suite's installation folder (HKLM), where only administrators write; a
// module outside that folder, or a suite without one, reads none. Paths in
// the file take no environment variables and registry references only to
// HKLM text without "%" (the user writes the rest).
void LoadLibConfig();
const tag_LibConfig& LibConfig();

BOOL ResolveConfigPath(const wchar_t* iniPath, const wchar_t* text, tag_ResolvedPath* out, BOOL trailingSeparator);
DWORD ExpandTemplateText(const wchar_t* text, tag_Text* out);
// pos points just after "<REGISTRY:"; on success it is moved past the ">".
DWORD ExpandRegistryReference(const wchar_t** pos, tag_Text* out);

// 0 (found), 2 (not found), 87 or 122.
DWORD FindSafeDllPath(const wchar_t* name, wchar_t* out, DWORD capacity);
DWORD FindSafeDllPathIn(const tag_LibConfig& config, const wchar_t* name, wchar_t* out, DWORD capacity);

// The folder above this module's folder.
DWORD GetModuleParentFolder(wchar_t* out, DWORD capacity);
DWORD GetModuleParentFolderOf(HMODULE module, wchar_t* out, DWORD capacity);
// out = folder, a "\" unless it ends with one, then name: 87 when the folder
// fills the buffer, 122 when the result does not fit.
DWORD JoinLibPath(wchar_t* out, DWORD capacity, const wchar_t* name);

// The file name part of a path (after the last "\" or "/").
const wchar_t* FileNamePart(const wchar_t* path);
