#include "runtime/lib_config.h"

#include <shlwapi.h>

#include <cstdlib>
#include <cwchar>

#include "base/module.h"
#include "runtime/once_guard.h"
#include "runtime/safe_load.h"

namespace {

const wchar_t kConfigName[] = L"SVorn.ini";
constexpr DWORD kMaxSectionChars = 1u << 20;

volatile LONG g_ConfigState = 0;
tag_LibConfig g_Config = {};

void* Alloc(size_t bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
void Free(void* p) {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

struct tag_RootName {
  const wchar_t* Name;
  HKEY Key;
  bool MachineOnly;  // only administrators write it; the others the user writes (HKCR shows HKCU's classes)
};
// Tested in this order, as prefixes. A library path is code: a reference to
// a root the user can write makes the path unusable.
const tag_RootName kRoots[] = {
    {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, true}, {L"HKLM", HKEY_LOCAL_MACHINE, true},
    {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, false},  {L"HKCR", HKEY_CLASSES_ROOT, false},
    {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER, false},  {L"HKCU", HKEY_CURRENT_USER, false},
    {L"HKEY_USERS", HKEY_USERS, false},
};

// Reads a whole INI section ("k=v\0...\0\0"); caller frees.
wchar_t* ReadSection(const wchar_t* iniPath, const wchar_t* section) {
  for (DWORD size = 1024; size <= kMaxSectionChars; size *= 2) {
    wchar_t* buf = static_cast<wchar_t*>(Alloc(size * sizeof(wchar_t)));
    if (!buf) return nullptr;
    DWORD n = GetPrivateProfileSectionW(section, buf, size, iniPath);
    if (n != size - 2) return buf;
    Free(buf);
  }
  return nullptr;
}

void AppendPath(tag_ResolvedPath** list, tag_ResolvedPath* node) {
  while (*list) list = &(*list)->Next;
  *list = node;
}

tag_ResolvedPath* ResolveToNode(const wchar_t* iniPath, const wchar_t* text, BOOL trailing) {
  tag_ResolvedPath* node = static_cast<tag_ResolvedPath*>(Alloc(sizeof(tag_ResolvedPath)));
  if (node && !ResolveConfigPath(iniPath, text, node, trailing)) {
    Free(node);
    node = nullptr;
  }
  return node;
}


// "name=path;path;..." into a new entry; null when the line has no name or
// no value.
tag_KnownDll* ParseKnownDllLine(const wchar_t* iniPath, wchar_t* line) {
  wchar_t* eq = wcschr(line, L'=');
  if (!eq || eq == line || eq[1] == 0) return nullptr;
  tag_KnownDll* entry = static_cast<tag_KnownDll*>(Alloc(sizeof(tag_KnownDll)));
  size_t nameLen = size_t(eq - line);
  if (!entry || !(entry->Name = static_cast<wchar_t*>(Alloc((nameLen + 1) * sizeof(wchar_t))))) {
    Free(entry);
    return nullptr;
  }
  memcpy(entry->Name, line, nameLen * sizeof(wchar_t));
  entry->NameLength = uint32_t(nameLen);
  for (wchar_t* part = eq + 1; *part;) {
    wchar_t* end = wcschr(part, L';');
    wchar_t* next = end ? end + 1 : part + wcslen(part);
    if (end) *end = 0;
    if (*part)
      if (tag_ResolvedPath* node = ResolveToNode(iniPath, part, FALSE)) AppendPath(&entry->Paths, node);
    part = next;
  }
  return entry;
}

void ReadFolders(const wchar_t* iniPath, tag_LibConfig* config) {
  wchar_t* section = ReadSection(iniPath, L"Runtime\\DefaultDllDirectories");
  AddFolderLines(iniPath, section, config);
  Free(section);
}

void ReadKnownDlls(const wchar_t* iniPath, tag_LibConfig* config) {
  wchar_t* section = ReadSection(iniPath, L"Runtime\\KnownDLLs");
  AddKnownDllLines(iniPath, section, config);
  Free(section);
}

void FreePaths(tag_ResolvedPath* p) {
  while (p) {
    tag_ResolvedPath* next = p->Next;
    Free(p);
    p = next;
  }
}

void FreeGlobalConfig() { FreeLibConfig(&g_Config); }

bool IsAbsoluteConfigPath(const wchar_t* t) {
  bool drive = ((t[0] >= L'A' && t[0] <= L'Z') || (t[0] >= L'a' && t[0] <= L'z')) && t[1] == L':';
  return drive || (t[0] == L'\\' && t[1] == L'\\' && t[2] != 0);
}

// Backslash runs after the first character become one backslash.
uint32_t CollapseBackslashes(wchar_t* s) {
  size_t j = 0;
  for (size_t i = 0; s[i]; ++i) {
    if (s[i] == L'\\' && j > 1 && s[j - 1] == L'\\') continue;
    s[j++] = s[i];
  }
  s[j] = 0;
  return uint32_t(j);
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  return _wcsnicmp(text, prefix, n) == 0;
}

DWORD QueryRegistryText(HKEY root, const tag_Text& subkey, const tag_Text& value, bool hasValue, tag_Text* out) {
  HKEY key = root;
  if (subkey.Length) {
    LONG rc = RegOpenKeyExW(root, subkey.Chars, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return DWORD(rc);
  }
  const wchar_t* name = hasValue && value.Length ? value.Chars : nullptr;
  DWORD type = 0, bytes = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
  tag_Text data;
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FUNCTION_FAILED;
  if (rc == ERROR_SUCCESS && !data.Reserve(bytes / sizeof(wchar_t) + 1)) rc = ERROR_NOT_ENOUGH_MEMORY;
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.Chars), &bytes);
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FUNCTION_FAILED;
  }
  if (key != root) RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  // Registry text need not be terminated.
  size_t chars = bytes / sizeof(wchar_t);
  if (chars >= data.Capacity) chars = data.Capacity - 1;
  data.Chars[chars] = 0;
  data.Length = wcslen(data.Chars);
  // Expanding would take the text from the process's environment, which
  // whoever starts the host decides.
  if (wcschr(data.Chars, L'%')) return ERROR_ACCESS_DENIED;
  return out->Append(data.Chars, data.Length) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

tag_Text::~tag_Text() { Free(Chars); }

bool tag_Text::Reserve(size_t n) {
  if (n + 1 <= Capacity) return true;
  size_t cap = Capacity ? Capacity : 64;
  while (cap < n + 1) cap *= 2;
  wchar_t* p = static_cast<wchar_t*>(Alloc(cap * sizeof(wchar_t)));
  if (!p) return false;
  if (Chars) memcpy(p, Chars, Length * sizeof(wchar_t));
  Free(Chars);
  Chars = p;
  Capacity = cap;
  return true;
}

bool tag_Text::Append(const wchar_t* s, size_t n) {
  if (!Reserve(Length + n)) return false;
  memcpy(Chars + Length, s, n * sizeof(wchar_t));
  Length += n;
  Chars[Length] = 0;
  return true;
}

void tag_Text::Clear() {
  Length = 0;
  if (Chars) Chars[0] = 0;
}

void AddFolderLines(const wchar_t* iniPath, wchar_t* section, tag_LibConfig* config) {
  for (wchar_t* line = section; line && *line; line += wcslen(line) + 1)
    if (tag_ResolvedPath* node = ResolveToNode(iniPath, line, TRUE)) AppendPath(&config->Folders, node);
}

void AddKnownDllLines(const wchar_t* iniPath, wchar_t* section, tag_LibConfig* config) {
  tag_KnownDll** tail = &config->KnownDlls;
  while (*tail) tail = &(*tail)->Next;
  for (wchar_t* line = section; line && *line;) {
    wchar_t* next = line + wcslen(line) + 1;
    if (tag_KnownDll* entry = ParseKnownDllLine(iniPath, line)) {
      *tail = entry;
      tail = &entry->Next;
    }
    line = next;
  }
}

const wchar_t* FileNamePart(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  return name;
}

DWORD ExpandRegistryReference(const wchar_t** pos, tag_Text* out) {
  const wchar_t* p = *pos;
  const wchar_t* keyEnd = p;
  while (*keyEnd && *keyEnd != L'@' && *keyEnd != L'>') ++keyEnd;
  const wchar_t* valueStart = keyEnd;
  const wchar_t* end = keyEnd;
  bool hasValue = *keyEnd == L'@';
  if (hasValue) {
    valueStart = keyEnd + 1;
    end = valueStart;
    while (*end && *end != L'>') ++end;
  }
  if (*end != L'>' || keyEnd == p) return ERROR_FUNCTION_FAILED;
  const tag_RootName* root = nullptr;
  for (const tag_RootName& r : kRoots)
    if (size_t(keyEnd - p) >= wcslen(r.Name) && StartsWithNoCase(p, r.Name)) {
      root = &r;
      break;
    }
  if (!root) return ERROR_FUNCTION_FAILED;
  if (!root->MachineOnly) return ERROR_ACCESS_DENIED;
  const wchar_t* rest = p + wcslen(root->Name);
  if (rest != keyEnd && *rest != L'\\') return ERROR_FUNCTION_FAILED;
  tag_Text subkey, value;
  if (rest != keyEnd && !subkey.Append(rest + 1, size_t(keyEnd - rest - 1))) return ERROR_NOT_ENOUGH_MEMORY;
  if (hasValue && !value.Append(valueStart, size_t(end - valueStart))) return ERROR_NOT_ENOUGH_MEMORY;
  if (!subkey.Reserve(0) || !value.Reserve(0)) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = QueryRegistryText(root->Key, subkey, value, hasValue, out);
  if (rc == 0) *pos = end + 1;
  return rc;
}

DWORD ExpandTemplateText(const wchar_t* text, tag_Text* out) {
  out->Clear();
  static const wchar_t kKeyword[] = L"REGISTRY:";
  for (const wchar_t* p = text; *p;) {
    DWORD rc = 0;
    if (*p != L'<') {
      rc = out->Append(p, 1) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
      ++p;
    } else if (_wcsnicmp(p + 1, kKeyword, 9) != 0) {
      rc = ERROR_FUNCTION_FAILED;
    } else {
      p += 10;
      rc = ExpandRegistryReference(&p, out);
    }
    if (rc) {
      out->Clear();
      return rc;
    }
  }
  return out->Reserve(0) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

BOOL ResolveConfigPath(const wchar_t* iniPath, const wchar_t* text, tag_ResolvedPath* out, BOOL trailing) {
  memset(out, 0, sizeof(*out));
  if (!iniPath || !*iniPath || !text || !*text || !wcschr(iniPath, L'\\')) return 0;
  tag_Text work;
  if (!work.Append(text, wcslen(text))) return 0;
  // Environment variables are the host's to set: a library path never
  // comes from them.
  if (wcschr(work.Chars, L'%')) return 0;
  if (wcschr(work.Chars, L'<')) {
    tag_Text expanded;
    if (ExpandTemplateText(work.Chars, &expanded) != 0) return 0;
    work.Clear();
    if (!work.Append(expanded.Chars, expanded.Length)) return 0;
  }
  tag_Text full;
  if (!IsAbsoluteConfigPath(work.Chars)) {
    size_t folderLen = size_t(wcsrchr(iniPath, L'\\') - iniPath);
    if (!full.Append(iniPath, folderLen)) return 0;
    if ((folderLen == 0 || iniPath[folderLen - 1] != L'\\') && !full.Append(L"\\", 1)) return 0;
  }
  if (!full.Append(work.Chars, work.Length)) return 0;
  if (trailing && full.Chars[full.Length - 1] != L'\\' && !full.Append(L"\\", 1)) return 0;
  // PathCanonicalizeW writes at most MAX_PATH characters and refuses longer input.
  if (full.Length >= MAX_PATH || !PathCanonicalizeW(out->Path, full.Chars)) {
    memset(out, 0, sizeof(*out));
    return 0;
  }
  out->Length = CollapseBackslashes(out->Path);
  // Canonicalising can take the separator off again: ".\" right after a
  // colon counts as the current folder of a drive ("x:.\" becomes "x:").
  if (trailing && out->Length && out->Path[out->Length - 1] != L'\\') {
    out->Path[out->Length++] = L'\\';
    out->Path[out->Length] = 0;
  }
  return 1;
}

namespace {

// folder is top or lies below it (both normal suite folders).
bool IsWithin(const wchar_t* folder, const wchar_t* top) {
  return (top[0] && _wcsicmp(folder, top) == 0) || IsBelowSuiteFolder(folder, top);
}

}  // namespace

bool FindLibConfigFile(const wchar_t* startFolder, const wchar_t* topFolder, wchar_t* iniPath) {
  iniPath[0] = 0;
  wchar_t folder[kLibPathChars], top[kLibPathChars];
  if (!startFolder || !topFolder || wcslen(startFolder) >= MAX_PATH || wcslen(topFolder) >= MAX_PATH ||
      !NormalizeSuiteFolder(startFolder, folder) || !NormalizeSuiteFolder(topFolder, top) || !IsWithin(folder, top))
    return false;
  for (;;) {
    size_t len = wcslen(folder);
    if (len + 1 + wcslen(kConfigName) >= kLibPathChars) break;
    wsprintfW(iniPath, L"%s\\%s", folder, kConfigName);
    if (PathFileExistsW(iniPath)) return true;
    if (_wcsicmp(folder, top) == 0 || !PathRemoveFileSpecW(folder) || !IsWithin(folder, top)) break;
  }
  iniPath[0] = 0;
  return false;
}

void ReadLibConfigFile(const wchar_t* iniPath, tag_LibConfig* config) {
  ReadFolders(iniPath, config);
  ReadKnownDlls(iniPath, config);
}

void FreeLibConfig(tag_LibConfig* config) {
  FreePaths(config->Folders);
  for (tag_KnownDll* e = config->KnownDlls; e;) {
    tag_KnownDll* next = e->Next;
    FreePaths(e->Paths);
    Free(e->Name);
    Free(e);
    e = next;
  }
  config->Folders = nullptr;
  config->KnownDlls = nullptr;
}

void LoadLibConfig() {
  RunOnce(&g_ConfigState, [] {
    atexit(FreeGlobalConfig);
    wchar_t folder[kLibPathChars];
    DWORD n = GetModuleFileNameW(GetModuleHandleSelf(), folder, kLibPathChars);
    if (n == 0 || n >= kLibPathChars || !PathRemoveFileSpecW(folder)) return;
    wchar_t ini[kLibPathChars];
    if (FindLibConfigFile(folder, GetSuiteInstallDir(), ini)) ReadLibConfigFile(ini, &g_Config);
  });
}

const tag_LibConfig& LibConfig() {
  LoadLibConfig();
  return g_Config;
}

namespace {

DWORD CopyPathOut(const wchar_t* path, wchar_t* out, DWORD capacity) {
  size_t len = wcslen(path);
  if (len >= capacity) {
    out[0] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(out, path, (len + 1) * sizeof(wchar_t));
  return 0;
}

// Step 2: a module of that name is already loaded.
bool FindLoadedModule(const wchar_t* fileName, wchar_t* out, DWORD capacity, DWORD* rc) {
  HMODULE h = nullptr;
  if (!GetModuleHandleExW(0, fileName, &h) || !h) return false;
  DWORD n = GetModuleFileNameW(h, out, capacity);
  FreeLibrary(h);
  *rc = (n == 0 || n >= capacity) ? ERROR_INSUFFICIENT_BUFFER : 0;
  if (*rc) out[0] = 0;
  return true;
}

bool FindKnownDll(const tag_LibConfig& config, const wchar_t* fileName, wchar_t* out, DWORD capacity, DWORD* rc) {
  size_t len = wcslen(fileName);
  for (const tag_KnownDll* e = config.KnownDlls; e; e = e->Next) {
    if (e->NameLength != len || _wcsicmp(e->Name, fileName) != 0) continue;
    for (const tag_ResolvedPath* p = e->Paths; p; p = p->Next)
      if (p->Path[0] && PathFileExistsW(p->Path)) {
        *rc = CopyPathOut(p->Path, out, capacity);
        return true;
      }
    return false;
  }
  return false;
}

bool FindInFolders(const tag_LibConfig& config, const wchar_t* name, wchar_t* out, DWORD capacity, DWORD* rc) {
  wchar_t candidate[kLibPathChars];
  size_t nameLen = wcslen(name);
  for (const tag_ResolvedPath* f = config.Folders; f; f = f->Next) {
    if (f->Length + nameLen >= kLibPathChars) continue;
    memcpy(candidate, f->Path, f->Length * sizeof(wchar_t));
    memcpy(candidate + f->Length, name, (nameLen + 1) * sizeof(wchar_t));
    if (PathFileExistsW(candidate)) {
      *rc = CopyPathOut(candidate, out, capacity);
      return true;
    }
  }
  return false;
}

}  // namespace

DWORD FindSafeDllPathIn(const tag_LibConfig& config, const wchar_t* name, wchar_t* out, DWORD capacity) {
  if (!out) return ERROR_INVALID_PARAMETER;
  if (capacity == 0) return ERROR_INSUFFICIENT_BUFFER;
  out[0] = 0;
  if (!name || !*name || !*FileNamePart(name)) return ERROR_INVALID_PARAMETER;
  const wchar_t* fileName = FileNamePart(name);
  DWORD rc = 0;
  if (FindLoadedModule(fileName, out, capacity, &rc)) return rc;
  if (FindKnownDll(config, fileName, out, capacity, &rc)) return rc;
  if (FindInFolders(config, name, out, capacity, &rc)) return rc;
  return ERROR_FILE_NOT_FOUND;
}

DWORD FindSafeDllPath(const wchar_t* name, wchar_t* out, DWORD capacity) {
  if (!out) return ERROR_INVALID_PARAMETER;
  if (capacity == 0) return ERROR_INSUFFICIENT_BUFFER;
  return FindSafeDllPathIn(LibConfig(), name, out, capacity);
}

DWORD GetModuleParentFolderOf(HMODULE module, wchar_t* out, DWORD capacity) {
  DWORD n = GetModuleFileNameW(module, out, capacity);
  if (n == 0) return GetLastError();
  if (n >= capacity) return ERROR_INSUFFICIENT_BUFFER;
  if (!PathRemoveFileSpecW(out) || !PathRemoveFileSpecW(out)) return ERROR_FUNCTION_FAILED;
  return 0;
}

DWORD GetModuleParentFolder(wchar_t* out, DWORD capacity) {
  return GetModuleParentFolderOf(GetModuleHandleSelf(), out, capacity);
}

DWORD JoinLibPath(wchar_t* out, DWORD capacity, const wchar_t* name) {
  size_t len = wcsnlen(out, capacity);
  if (len + 1 >= capacity) return ERROR_INVALID_PARAMETER;
  bool sep = len > 0 && (out[len - 1] == L'\\' || out[len - 1] == L'/');
  size_t nameLen = wcslen(name);
  if (len + (sep ? 0 : 1) + nameLen >= capacity) return ERROR_INSUFFICIENT_BUFFER;
  if (!sep) out[len++] = L'\\';
  memcpy(out + len, name, (nameLen + 1) * sizeof(wchar_t));
  return 0;
}
