// Stand-in for the suite's monitor module "warder64.dll": the tray-running
// query and the two URL query functions.
//
// The verdicts come from "warder64.rules" beside the DLL, read at every
// query. One rule a line; the first rule whose text occurs in the address
// (or "*") answers:
//
//   TEXT [result=N] [flags=N] [category=N] [subtype=N] [extra=N] [detail=N] [status=N]
//   tray-running=N        what IsTraystupidRealRunning answers (default 1)
//   register-at-load=1    DllMain registers this module's "registered_118"
//                         with the loaded Tolmar64.dll's
//                         RegisterUrlQueryCallBack(0, ...), as a monitor
//                         module that registers when it loads
//   load-delay=MS         DllMain sleeps MS (a slow set-up, under the loader
//                         lock)
//
// Numbers are decimal or 0x-hexadecimal; result defaults to 1, the outputs
// to 0. No matching rule: the query answers 0 (no verdict). Every query is
// appended to "warder64.log" beside the DLL as "FUNCTION<TAB>TAG<TAB>ADDRESS".
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HMODULE g_Self = nullptr;
volatile LONG g_TrayRunning = -1;  // -1: as the rules file says

struct Verdict {
  int result = 0;
  uint32_t flags = 0, category = 0, subtype = 0, extra = 0, detail = 0, status = 0;
};

std::wstring Beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_Self, path, MAX_PATH);
  std::wstring s(path, n < MAX_PATH ? n : 0);
  return s.substr(0, s.rfind(L'\\') + 1) + name;
}

std::string ReadRules() {
  HANDLE h = CreateFileW(Beside(L"warder64.rules").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) text.append(buf, got);
  CloseHandle(h);
  return text;
}

void Log(const char* function, const char* tag, const char* url) {
  std::string line = std::string(function) + "\t" + (tag ? tag : "") + "\t" + (url ? url : "") + "\n";
  HANDLE h = CreateFileW(Beside(L"warder64.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

uint32_t Number(const std::string& text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0)); }

// Calls fn(first word, rest of the words) for each rule line.
template <typename Fn>
void ForEachRule(Fn fn) {
  const std::string rules = ReadRules();
  size_t at = 0;
  while (at < rules.size()) {
    size_t end = rules.find('\n', at);
    if (end == std::string::npos) end = rules.size();
    std::string line = rules.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t space = line.find_first_of(" \t");
    std::string first = line.substr(0, space);
    if (first.empty() || first[0] == '#') continue;
    if (fn(first, space == std::string::npos ? std::string() : line.substr(space + 1))) return;
  }
}

Verdict Judge(const char* url) {
  Verdict verdict;
  ForEachRule([&](const std::string& text, const std::string& words) {
    if (text.find('=') != std::string::npos) return false;
    if (text != "*" && (!url || !strstr(url, text.c_str()))) return false;
    verdict.result = 1;
    size_t at = 0;
    while (at < words.size()) {
      size_t end = words.find_first_of(" \t", at);
      if (end == std::string::npos) end = words.size();
      std::string word = words.substr(at, end - at);
      at = end + 1;
      size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      uint32_t n = Number(value);
      if (key == "result") verdict.result = static_cast<int>(n);
      else if (key == "flags") verdict.flags = n;
      else if (key == "category") verdict.category = n;
      else if (key == "subtype") verdict.subtype = n;
      else if (key == "extra") verdict.extra = n;
      else if (key == "detail") verdict.detail = n;
      else if (key == "status") verdict.status = n;
    }
    return true;
  });
  return verdict;
}

}  // namespace

// The extended query's record.
struct UrlQueryEx {
  const char* Url;
  const char* Source;
  uint32_t Flags, Reserved20, SubType, Reserved28, Status, Reserved36[2], Detail, Extra, Reserved52;
};

int RegisteredQuery(const char* url, const char* kind, uint32_t* flags, uint32_t* category, uint32_t* subtype,
                    uint32_t* extra, uint32_t* reserved, uint32_t, uint32_t, uint32_t* detail) {
  Log("registered_118", kind, url);
  Verdict v = Judge(url);
  *flags = v.flags;
  *category = v.category;
  *subtype = v.subtype;
  *extra = v.extra;
  *reserved = 0;
  *detail = v.detail;
  return v.result;
}

void DelayIfAsked() {
  ForEachRule([&](const std::string& text, const std::string&) {
    if (text.rfind("load-delay=", 0) != 0) return false;
    Sleep(Number(text.substr(11)));
    return true;
  });
}

void RegisterIfAsked() {
  bool asked = false;
  ForEachRule([&](const std::string& text, const std::string&) {
    if (text != "register-at-load=1") return false;
    asked = true;
    return true;
  });
  HMODULE tolmar = asked ? GetModuleHandleW(L"Tolmar64.dll") : nullptr;
  auto reg = tolmar ? reinterpret_cast<uint32_t (*)(uint32_t, void*)>(
                          reinterpret_cast<void*>(GetProcAddress(tolmar, "RegisterUrlQueryCallBack")))
                    : nullptr;
  if (reg) reg(0, reinterpret_cast<void*>(&RegisteredQuery));
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_Self = instance;
    DelayIfAsked();
    RegisterIfAsked();
  }
  return TRUE;
}

extern "C" __declspec(dllexport) int WINAPI IsTraystupidRealRunning() {
  LONG set = g_TrayRunning;
  if (set >= 0) return set;
  int running = 1;
  ForEachRule([&](const std::string& text, const std::string&) {
    if (text.rfind("tray-running=", 0) != 0) return false;
    running = static_cast<int>(Number(text.substr(13)));
    return true;
  });
  return running;
}

extern "C" __declspec(dllexport) void WINAPI SetTrayRunningForTest(int running) {
  InterlockedExchange(&g_TrayRunning, running);
}

extern "C" __declspec(dllexport) int warder_118(const char* url, const char* kind, uint32_t* flags, uint32_t* category,
                                                uint32_t* subtype, uint32_t* extra, uint32_t* reserved, uint32_t,
                                                uint32_t, uint32_t* detail) {
  // The caller hands the tag in a 16-byte buffer the function may write.
  const bool writable = !IsBadWritePtr(const_cast<char*>(kind), 16);
  Log("warder_118", writable ? kind : (std::string(kind) + " (read-only)").c_str(), url);
  Verdict v = Judge(url);
  *flags = v.flags;
  *category = v.category;
  *subtype = v.subtype;
  *extra = v.extra;
  *reserved = 0x5EEDu;  // never read by the caller
  *detail = v.detail;
  return v.result;
}

extern "C" __declspec(dllexport) int warder_119(UrlQueryEx* query) {
  Log("warder_119", query->Source, query->Url);
  Verdict v = Judge(query->Url);
  query->Flags = v.flags;
  query->SubType = v.subtype;
  query->Status = v.status;
  query->Detail = v.detail;
  query->Extra = v.extra;
  return v.result;
}
