#include "host/drag_out_list.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>

#include "runtime/once_guard.h"

namespace {

HANDLE volatile g_SharedSectionEvent = nullptr;
volatile LONG g_WriterTried = 0;
tag_DragOutList* volatile g_WriterList = nullptr;
tag_DragOutList* volatile g_ReaderList = nullptr;
// This process's own copy of what it last published; readers in other
// processes compare the section with it (WriterVouchesForEntry).
tag_DragOutList g_Published;

// Who may own and use the shared objects: this process's user and SYSTEM.
struct tag_ObjectSecurity {
  uint8_t User[SECURITY_MAX_SID_SIZE];
  PSECURITY_DESCRIPTOR Descriptor;  // null when it could not be made; lives for the process
};
volatile LONG g_SecurityState = 0;
tag_ObjectSecurity g_Security;

constexpr size_t kEntryChars = 260;  // characters compared and copied; the 261st is the terminator

wchar_t FoldAsciiCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

bool SameNameNoCase(const wchar_t* a, const volatile wchar_t* b) {
  for (size_t i = 0; i < kEntryChars; ++i) {
    wchar_t ca = FoldAsciiCase(a[i]), cb = FoldAsciiCase(b[i]);
    if (ca != cb) return false;
    if (!ca) return true;
  }
  return true;
}

void CopyEntry(volatile wchar_t* entry, const wchar_t* text) {
  size_t i = 0;
  for (; text && i < kEntryChars && text[i]; ++i) entry[i] = text[i];
  for (; i <= kEntryChars; ++i) entry[i] = 0;
}

void CopyOutEntry(wchar_t* out, const volatile wchar_t* entry) {
  size_t i = 0;
  for (; i < kEntryChars && entry[i]; ++i) out[i] = entry[i];
  out[i] = 0;
}

bool ReadUserSid(uint8_t (&out)[SECURITY_MAX_SID_SIZE]) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
            CopySid(sizeof out, out, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return ok;
}

// "O:user D:P (all: user) (all: SYSTEM)", protected from inheritance.
void MakeObjectSecurity(tag_ObjectSecurity* security) {
  security->Descriptor = nullptr;
  wchar_t* user = nullptr;
  if (!ReadUserSid(security->User) || !ConvertSidToStringSidW(security->User, &user)) return;
  wchar_t text[256];
  const int n = swprintf(text, 256, L"O:%lsD:P(A;;GA;;;%ls)(A;;GA;;;SY)", user, user);
  LocalFree(user);
  if (n <= 0 || n >= 256 ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &security->Descriptor, nullptr))
    security->Descriptor = nullptr;
}

const tag_ObjectSecurity& ObjectSecurity() {
  RunOnce(&g_SecurityState, [] { MakeObjectSecurity(&g_Security); });
  return g_Security;
}

bool IsTrustee(PSID sid) {
  return sid && IsValidSid(sid) &&
         (EqualSid(sid, const_cast<uint8_t*>(ObjectSecurity().User)) || IsWellKnownSid(sid, WinLocalSystemSid));
}

// Every allowing entry of the list names the user or SYSTEM (a null list
// would let everybody in).
bool OnlyTrusteesAllowed(PACL dacl) {
  if (!dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || !ace) return false;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !IsTrustee(reinterpret_cast<PSID>(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)))
      return false;
  }
  return true;
}

// An object that existed before this process asked for it is the suite's
// only when its owner and its access list say so.
bool IsTrustedSharedObject(HANDLE object) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const bool trusted = IsTrustee(owner) && OnlyTrusteesAllowed(dacl);
  LocalFree(descriptor);
  return trusted;
}

// Creates (or opens, when it exists and is trusted) a named object with the
// shared objects' security; null, with the last error set, otherwise.
template <typename Create>
HANDLE CreateSharedObject(Create create) {
  const tag_ObjectSecurity& security = ObjectSecurity();
  if (!security.Descriptor) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, security.Descriptor, FALSE};
  HANDLE object = create(&attributes);
  if (object && GetLastError() == ERROR_ALREADY_EXISTS && !IsTrustedSharedObject(object)) {
    CloseHandle(object);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

// The section as every side makes it: page-file backed, read-write, with the
// shared objects' security.
HANDLE CreateSection() {
  return CreateSharedObject([](SECURITY_ATTRIBUTES* attributes) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, sizeof(tag_DragOutList),
                              kDragOutSectionName);
  });
}

// The whole section mapped, when it holds at least the list.
tag_DragOutList* MapSection(HANDLE mapping) {
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info = {};
  if (view && (!VirtualQuery(view, &info, sizeof info) || info.RegionSize < sizeof(tag_DragOutList))) {
    UnmapViewOfFile(view);
    view = nullptr;
  }
  return static_cast<tag_DragOutList*>(view);
}

bool TooOld(DWORD stamp) {
  DWORD now = GetTickCount();
  return stamp != 0 && stamp < now && now - stamp > kDragOutMaxAgeMs;
}

void WriteNamesInto(volatile tag_DragOutList* list, const wchar_t* self, const wchar_t* const* names, uint32_t count) {
  list->Count = count;
  CopyEntry(list->SourceApp, self);
  for (uint32_t i = 0; i < count; ++i) CopyEntry(list->Names[i], names[i]);
}

// Our own copy first, so that the section never names entries this process
// would not vouch for.
void WriteNames(volatile tag_DragOutList* list, const wchar_t* const* names, uint32_t count) {
  wchar_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  WriteNamesInto(&g_Published, self, names, count);
  list->Stamp = GetTickCount();
  list->WriterProcessId = GetCurrentProcessId();
  list->WriterCopy = reinterpret_cast<uintptr_t>(&g_Published);
  WriteNamesInto(list, self, names, count);
}

bool SamePathNoCase(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Reads count bytes at address in process; false unless all were read.
bool ReadWriterMemory(HANDLE process, uint64_t address, void* out, size_t count) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<const void*>(uintptr_t(address)), out, count, &got) &&
         got == count;
}

}  // namespace

HANDLE CreateSharedSectionEvent() {
  if (g_SharedSectionEvent) return g_SharedSectionEvent;
  HANDLE event = CreateSharedObject([](SECURITY_ATTRIBUTES* attributes) {
    return CreateEventW(attributes, FALSE, TRUE, kSharedSectionEventName);
  });
  if (!event) return nullptr;
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_SharedSectionEvent), event, nullptr))
    CloseHandle(event);  // another thread was first
  return g_SharedSectionEvent;
}

HANDLE GetSharedSectionEvent() { return g_SharedSectionEvent; }

void CloseSharedSectionEvent() {
  HANDLE event = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_SharedSectionEvent), nullptr);
  if (event) CloseHandle(event);
}

tag_DragOutList* CreateDragOutList() {
  if (InterlockedCompareExchange(&g_WriterTried, 1, 0) == 0) {
    HANDLE mapping = CreateSection();
    if (mapping) g_WriterList = MapSection(mapping);  // the mapping stays open for the process's life
  }
  return g_WriterList;
}

DragOutWriteResult WriteDragOutList(const wchar_t* const* names, uint32_t count) {
  HANDLE event = g_SharedSectionEvent;
  if (!event || WaitForSingleObject(event, kDragOutWriterWaitMs) != WAIT_OBJECT_0) return kDragOutEventBusy;
  if (count > kDragOutMaxNames) count = kDragOutMaxNames;
  if (!names) count = 0;
  tag_DragOutList* list = CreateDragOutList();
  if (list) WriteNames(list, names, count);
  SetEvent(event);
  return list ? kDragOutWritten : kDragOutNoSection;
}

tag_DragOutList* OpenDragOutList() {
  if (g_ReaderList) return g_ReaderList;
  // Made here when no writer has made it yet (all zero: no names), exactly as
  // a writer makes it, so a later writer opens this one and its names are
  // seen. Opening only would fail on every call until a writer comes, and
  // each failed open is a round trip to the object manager (tens of
  // microseconds) inside every create of explorer.
  HANDLE mapping = CreateSection();
  if (!mapping) return nullptr;
  tag_DragOutList* list = MapSection(mapping);
  if (!list) {
    CloseHandle(mapping);
    return nullptr;
  }
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_ReaderList), list, nullptr)) {
    UnmapViewOfFile(list);  // another thread was first
    CloseHandle(mapping);
  }
  return g_ReaderList;
}

namespace {

// The index of the first listed name that equals the file name of `path`,
// or -1. The section is written by other processes: every field is read
// once and bounded before use.
int FindListedName(volatile tag_DragOutList* list, const wchar_t* path, BOOL applyAgeLimit) {
  uint32_t count = list->Count;
  if (count < 1 || count > kDragOutMaxNames) return -1;
  if (applyAgeLimit && TooOld(list->Stamp)) return -1;
  const wchar_t* name = PathFindFileNameW(path);
  if (!name[0]) return -1;  // a consumed entry is empty and must not match a bare folder
  for (uint32_t i = 0; i < count; ++i)
    if (SameNameNoCase(name, list->Names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

BOOL MatchDragOutList(const wchar_t* path, BOOL applyAgeLimit, wchar_t sourceApp[261]) {
  return MatchDragOutListIn(OpenDragOutList(), path, applyAgeLimit, sourceApp, WriterVouchesForEntry);
}

bool WriterVouchesForEntry(volatile tag_DragOutList* list, uint32_t index, const wchar_t* matched,
                           wchar_t sourceApp[261]) {
  const DWORD pid = list->WriterProcessId;
  const uint64_t copy = list->WriterCopy;
  if (index >= kDragOutMaxNames || !matched || !pid || !copy) return false;
  const bool self = pid == GetCurrentProcessId();
  HANDLE process = self ? GetCurrentProcess() : OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  wchar_t image[MAX_PATH + 1] = {}, app[kEntryChars + 1] = {}, name[kEntryChars + 1] = {};
  DWORD imageChars = MAX_PATH + 1;
  const bool read = QueryFullProcessImageNameW(process, 0, image, &imageChars) &&
                    ReadWriterMemory(process, copy + offsetof(tag_DragOutList, SourceApp), app, sizeof app) &&
                    ReadWriterMemory(process, copy + offsetof(tag_DragOutList, Names) + index * sizeof name, name,
                                     sizeof name);
  if (!self) CloseHandle(process);
  app[kEntryChars] = name[kEntryChars] = 0;
  // What the system says the writer runs, what the writer wrote down and
  // what the section holds must agree; the name is the one the match read
  // (the section's entry may have changed since).
  if (!read || !SamePathNoCase(image, app) || !SameNameNoCase(app, list->SourceApp) ||
      !SameNameNoCase(matched, name))
    return false;
  CopyOutEntry(sourceApp, app);
  return true;
}

BOOL MatchDragOutListIn(volatile tag_DragOutList* list, const wchar_t* path, BOOL applyAgeLimit,
                        wchar_t sourceApp[261], DragOutVouch vouch) {
  if (!list || !path || !vouch) return FALSE;
  const int i = FindListedName(list, path, applyAgeLimit);
  if (i < 0) return FALSE;
  wchar_t source[kEntryChars + 1];
  if (!vouch(list, static_cast<uint32_t>(i), PathFindFileNameW(path), source)) return FALSE;
  for (size_t c = 0; c < kEntryChars; ++c) list->Names[i][c] = 0;
  if (sourceApp) CopyOutEntry(sourceApp, source);
  return TRUE;
}

BOOL DragOutListMayMatch(const wchar_t* path, BOOL resetsStamp) {
  volatile tag_DragOutList* list = OpenDragOutList();
  if (!list || !path) return FALSE;
  const uint32_t count = list->Count;
  if (count < 1 || count > kDragOutMaxNames) return FALSE;
  if (resetsStamp && list->Stamp != 0) return TRUE;
  return FindListedName(list, path, FALSE) >= 0;
}

void ResetDragOutStamp() {
  if (volatile tag_DragOutList* list = OpenDragOutList()) list->Stamp = 0;
}
