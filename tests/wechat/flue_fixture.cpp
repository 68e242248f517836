// The test "flue.dll" of WeChat's built-in browser. Its navigation function
// (flue_entry.cpp, not exported) takes four pointer-sized arguments; the
// third points to the navigation's parameters, which hold the URL object at
// offset 24 in the browser's layout:
//   0-23   the address text: inline (byte 23 = length, at most 22) or long
//          (pointer, length, capacity with the top bit set)
//   32-111 the parsed parts: (begin, length) of scheme, user name, password,
//          host, port, path, query and fragment (length -1: absent), two flag
//          bytes at 64 and 65, a nested parts record at 72
//
// Exports, called by the test host's "call flue.dll NAME A B" operation (each
// prints its lines to the standard output):
//   FlueNavigate(FORM, ADDRESS)  builds the parameters and navigates; FORM is
//       inline, long (capacity just enough), roomy (capacity 4096), unmapped
//       (the URL object lies on a page that is not mapped; the function does
//       not read it), fault (the function faults after reading it) or take
//       (the function moves the text out of the object, as a string move
//       does, and keeps it: the object is left an empty inline string)
//   FlueEntryBytes(-, -)         prints the function's first eight bytes
// With FLUE_OTHER_PRODUCT=1 in the environment the module writes a jump
// over the function's first instruction when it is loaded, as another
// product's patch would.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" char FlueNavigateEntry[], FlueOtherRelay[];

namespace {

constexpr size_t kUrlObjectOffset = 24;
constexpr uint64_t kLongBit = 1ull << 63;
constexpr uintptr_t kArg1 = 0xA1A1A1A1A1A1A1A1ull, kArg2 = 0xA2A2A2A2A2A2A2A2ull, kArg4 = 0xA4A4A4A4A4A4A4A4ull;

enum Mode : uint32_t { kNormal, kUnmapped, kFault, kTake };

struct Part {
  int32_t begin, length;
};
struct Parts {
  Part part[8];  // scheme, user name, password, host, port, path, query, fragment
  uint8_t flags[2];
  uint8_t reserved[6];
  uint64_t nested;
};
static_assert(sizeof(Parts) == 80, "parts layout");

struct UrlObject {
  uint8_t text[24];
  uint8_t gap[8];
  Parts parts;
};
static_assert(sizeof(UrlObject) == 112, "URL object layout");

struct Params {
  uint64_t magic;
  uint32_t mode;
  uint32_t pad;
  uint64_t reserved;
  UrlObject url;
};
static_assert(offsetof(Params, url) == kUrlObjectOffset, "parameters layout");

void Out(const std::string& line) {
  DWORD written = 0;
  std::string text = line + "\n";
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

std::string Narrow(const wchar_t* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x100 ? char(*s) : '?';
  return out;
}

// The browser's own parse of a standard address.
Parts ParseAddress(const std::string& a) {
  Parts p = {};
  for (Part& part : p.part) part = {0, -1};
  size_t colon = a.find(':');
  if (colon == std::string::npos) return p;
  p.part[0] = {0, int32_t(colon)};
  size_t at = colon + 1;
  if (a.compare(at, 2, "//") == 0) at += 2;
  size_t hostEnd = a.find_first_of("/?#", at);
  if (hostEnd == std::string::npos) hostEnd = a.size();
  size_t portColon = a.find(':', at);
  if (portColon != std::string::npos && portColon < hostEnd) {
    p.part[3] = {int32_t(at), int32_t(portColon - at)};
    p.part[4] = {int32_t(portColon + 1), int32_t(hostEnd - portColon - 1)};
  } else {
    p.part[3] = {int32_t(at), int32_t(hostEnd - at)};
  }
  at = hostEnd;
  size_t q = a.find('?', at), h = a.find('#', at);
  size_t pathEnd = std::min(q, h);
  if (pathEnd == std::string::npos) pathEnd = a.size();
  if (pathEnd > at) p.part[5] = {int32_t(at), int32_t(pathEnd - at)};
  if (q != std::string::npos && (h == std::string::npos || q < h))
    p.part[6] = {int32_t(q + 1), int32_t((h == std::string::npos ? a.size() : h) - q - 1)};
  if (h != std::string::npos) p.part[7] = {int32_t(h + 1), int32_t(a.size() - h - 1)};
  return p;
}

bool IsLong(const UrlObject& u) { return (u.text[23] & 0x80) != 0; }

std::string Text(const UrlObject& u) {
  if (!IsLong(u)) return std::string(reinterpret_cast<const char*>(u.text), u.text[23] & 0x7F);
  const char* pointer;
  uint64_t length;
  memcpy(&pointer, u.text, 8);
  memcpy(&length, u.text + 8, 8);
  return std::string(pointer, size_t(length));
}

std::string PartsText(const std::string& text, const Parts& p) {
  std::string out;
  for (int i : {0, 3, 5, 6}) {
    const Part& part = p.part[i];
    if (!out.empty()) out += "|";
    if (part.length < 0) out += "-";
    else if (part.begin >= 0 && size_t(part.begin) + size_t(part.length) <= text.size())
      out += text.substr(size_t(part.begin), size_t(part.length));
    else out += "?";
  }
  return out;
}

std::string g_Seen;
char* g_OwnBuffer = nullptr;
UrlObject g_Taken;  // the text a "take" navigation moved out of its object
volatile uintptr_t g_Nowhere = 16;  // an address that is never mapped

}  // namespace

// The navigation proper (entered through FlueNavigateEntry).
extern "C" uintptr_t FlueNavigateBody(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  const Params* params = reinterpret_cast<const Params*>(a3);
  const bool args = a1 == kArg1 && a2 == kArg2 && a4 == kArg4;
  g_Seen = std::string("args=") + (args ? "same" : "DIFF");
  uintptr_t result = 1000;
  if (params->mode != kUnmapped) {
    std::string text = Text(params->url);
    g_Seen += " seen=" + text + " parts=" + PartsText(text, params->url.parts);
    result += text.size();
    if (params->mode == kFault) *reinterpret_cast<volatile int*>(g_Nowhere) = 1;
    if (params->mode == kTake) {
      UrlObject& url = const_cast<Params*>(params)->url;
      memcpy(g_Taken.text, url.text, sizeof url.text);
      memset(url.text, 0, sizeof url.text);
    }
  }
  SetLastError(0x0F1E);
  return result;
}

extern "C" __declspec(dllexport) BOOL FlueNavigate(LPCWSTR formText, LPCWSTR addressText) {
  typedef uintptr_t (*Navigate_t)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  Navigate_t volatile navigate = reinterpret_cast<Navigate_t>(reinterpret_cast<void*>(FlueNavigateEntry));
  const std::string form = Narrow(formText), address = Narrow(addressText);

  // Unmapped: the parameters end where a page that is not mapped begins.
  char* pages = static_cast<char*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  Params* params = form == "unmapped" ? reinterpret_cast<Params*>(pages + 0x1000 - kUrlObjectOffset)
                                      : static_cast<Params*>(calloc(1, sizeof(Params)));
  params->magic = 0x70617261;
  params->mode = form == "unmapped" ? kUnmapped : form == "fault" ? kFault : form == "take" ? kTake : kNormal;
  UrlObject* url = form == "unmapped" ? nullptr : &params->url;
  if (url) {
    url->parts = ParseAddress(address);
    if ((form == "inline" || form == "fault" || form == "take") && address.size() <= 22) {
      memcpy(url->text, address.data(), address.size());
      url->text[23] = uint8_t(address.size());
    } else {
      const uint64_t capacity = form == "roomy" ? 4096 : address.size() + 1;
      g_OwnBuffer = static_cast<char*>(calloc(1, size_t(capacity)));
      memcpy(g_OwnBuffer, address.data(), address.size());
      const uint64_t length = address.size(), stored = capacity | kLongBit;
      memcpy(url->text, &g_OwnBuffer, 8);
      memcpy(url->text + 8, &length, 8);
      memcpy(url->text + 16, &stored, 8);
    }
  }

  SetLastError(0);
  uintptr_t result = navigate(kArg1, kArg2, reinterpret_cast<uintptr_t>(params), kArg4);
  DWORD error = GetLastError();
  char head[64];
  snprintf(head, sizeof head, "navigate result=%llu error=0x%lx ", static_cast<unsigned long long>(result), error);
  Out(head + g_Seen);
  g_Seen.clear();
  if (url) {
    std::string text = Text(*url);
    char* pointer = nullptr;
    if (IsLong(*url)) memcpy(&pointer, url->text, 8);
    Out(std::string("after form=") + (IsLong(*url) ? "long" : "inline") +
        (IsLong(*url) ? (pointer == g_OwnBuffer ? " buffer=own" : " buffer=other") : "") + " text=" + text +
        " parts=" + PartsText(text, url->parts));
  }
  if (params->mode == kTake) {
    // The taken text is the program's now: blocks of its size made after the
    // call must not take its place.
    const std::string taken = Text(g_Taken);
    for (int i = 0; i < 4; ++i) memset(HeapAlloc(GetProcessHeap(), 0, taken.size() + 3), 'x', taken.size() + 3);
    Out("taken before=" + taken + " now=" + Text(g_Taken));
  }
  return TRUE;
}

extern "C" __declspec(dllexport) BOOL FlueEntryBytes(LPCWSTR, LPCWSTR) {
  char line[64];
  const unsigned char* code = reinterpret_cast<const unsigned char*>(FlueNavigateEntry);
  snprintf(line, sizeof line, "entry bytes=%02x%02x%02x%02x%02x%02x%02x%02x", code[0], code[1], code[2], code[3],
           code[4], code[5], code[6], code[7]);
  Out(line);
  return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  const DWORD error = GetLastError();  // the loader's caller sees its own value
  char other[4] = {};
  if (GetEnvironmentVariableA("FLUE_OTHER_PRODUCT", other, sizeof other) && other[0] == '1') {
    DWORD old = 0;
    VirtualProtect(FlueNavigateEntry, 5, PAGE_EXECUTE_READWRITE, &old);
    FlueNavigateEntry[0] = char(0xE9);
    const int32_t rel = int32_t(FlueOtherRelay - (FlueNavigateEntry + 5));
    memcpy(FlueNavigateEntry + 1, &rel, 4);
    VirtualProtect(FlueNavigateEntry, 5, old, &old);
    FlushInstructionCache(GetCurrentProcess(), FlueNavigateEntry, 5);
  }
  SetLastError(error);
  return TRUE;
}
