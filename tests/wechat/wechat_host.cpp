// A test WeChat client (run as WeChat.exe or Weixin.exe). It loads its
// "WeChatWin.dll" from its own folder, registers its main window class,
// keeps its main window's object at GWLP_USERDATA and delivers clicks into
// chat messages to the message-text method of the control under the mouse:
//
//   wechat_host.exe OP ARGS... [, OP ARGS...]
//
//   window [CLASS]         registers CLASS (default "WeChatMainWndForPC") and
//                          creates the main window
//   other                  a second window class, "WeChatOtherWnd", with the
//                          same window procedure and the same object
//   focus KIND             the control under the mouse: textview, message,
//                          chatlist or none
//   click VALUE TEXT [LENGTH]
//                          WM_LBUTTONUP to the main window; its procedure
//                          calls entry 40 of the control's method table with
//                          (control, VALUE, string object of TEXT whose length
//                          field is LENGTH, default the text's length)
//   click-other VALUE TEXT the same to the second window
//   send MESSAGE           WM_RBUTTONUP, WM_LBUTTONDOWN or WM_RBUTTONDOWN to
//                          the main window
//   hooks                  whether the window procedure and entry 40 of the
//                          message class are patched (first byte 0xE9)
//   sleep MS
//   owner                  a visible top-level window, made the thread's
//                          active window (the owner of a modal question)
//   register-bg            a thread of its own calls RegisterUrlQueryCallBack
//                          (0, null) of the loaded Tolmar64.dll, which sets
//                          the module's address context up, and prints
//                          "register-bg result=R"; the program waits for it
//                          before it exits
//   enabled                prints "owner enabled=0|1 disabled=0|1": whether
//                          the owner is enabled now, and whether it was ever
//                          seen disabled since "owner"
//
// Each click into a message prints one line (a click into another control
// "click value=V base result=R"):
//   click value=V ran=0|1 entry=same|DIFF after=same|DIFF result=R error=E text=T
// ran: whether the method ran; entry: whether it found every register, the
// flags and its stack argument as the caller set them; after: whether the
// caller found them as the call must leave them (a method that ran keeps the
// preserved registers and returns its result; a call that did not run leaves
// every register, the result register and the flags as they were); error: the
// last-error value after the call (the caller sets 0x2BAD before it).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "wechat/wx_registers.h"

namespace {

constexpr size_t kMemberOffset = 192;  // the main window's control under the mouse
constexpr size_t kMainObjectBytes = 704;
constexpr size_t kMethodIndex = 40;

HMODULE g_Fixture = nullptr;
WxObject_t g_Object = nullptr;
WxCallWithRegisters_t g_Call = nullptr;
WxTakeMethodRun_t g_TakeRun = nullptr;
HWND g_Main = nullptr, g_Other = nullptr;
unsigned char* g_MainObject = nullptr;
int g_Clicks = 0;

struct PendingClick {
  uint32_t value;
  std::wstring text;
  uint32_t length;
} g_Pending;

// A control of the client's own making: its method table lies in the
// program, not in WeChatWin.dll.
void* const kOwnTable[4] = {};
struct OwnControl {
  void* const* table = kOwnTable;
} g_OwnControl;

void Print(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

void Fill(tag_WxRegisters* r, int seed) {
  uint64_t* words = &r->Rax;
  for (int i = 0; i < 15; ++i) words[i] = 0x0101010101010101ull * uint64_t(seed + 1) + uint64_t(i) * 0x1000;
  r->Flags = 0x8D7;  // CF PF AF ZF SF OF and the reserved bit
  r->StackArg = 0x5A5A000000000000ull + uint64_t(seed);
  r->ReturnAddress = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) r->Xmm[i][j] = uint8_t(seed * 31 + i * 16 + j);
}

std::string Differences(const tag_WxRegisters& want, const tag_WxRegisters& got, bool volatileToo) {
  static const char* kNames[15] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                   "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  static const bool kPreserved[15] = {false, true, false, false, true, true, true, false,
                                      false, false, false, true, true, true, true};
  std::string out;
  const uint64_t* a = &want.Rax;
  const uint64_t* b = &got.Rax;
  for (int i = 0; i < 15; ++i)
    if ((volatileToo || kPreserved[i]) && a[i] != b[i]) out += std::string(out.empty() ? "" : ",") + kNames[i];
  if (volatileToo && (want.Flags & kWxFlagsMask) != (got.Flags & kWxFlagsMask)) out += ",flags";
  if (want.StackArg != got.StackArg) out += ",stack";
  for (int i = volatileToo ? 0 : 6; i < 16; ++i)
    if (memcmp(want.Xmm[i], got.Xmm[i], 16) != 0) out += ",xmm" + std::to_string(i);
  return out;
}

void* Control() {
  void* control = nullptr;
  memcpy(&control, g_MainObject + kMemberOffset, sizeof control);
  return control;
}

// The click inside a chat message: the control's method gets the text.
void Deliver() {
  void* control = Control();
  char line[8300];
  if (!control || !g_Call) {
    Print("click no-control");
    return;
  }
  void* const* table = *static_cast<void* const* const*>(control);
  void* method = table == kOwnTable ? nullptr : table[kMethodIndex];
  if (!method) {
    Print("click no-method");
    return;
  }
  tag_WxString text = {g_Pending.text.c_str(), g_Pending.length, 0};
  tag_WxRegisters in, out, entry;
  if (control != g_Object(kWxMessageText)) {
    // Another control's entry 40 is the base view's: nothing to check.
    Fill(&in, ++g_Clicks);
    in.Rcx = reinterpret_cast<uint64_t>(control);
    g_Call(method, &in, &out);
    snprintf(line, sizeof line, "click value=%u base result=0x%llx", g_Pending.value,
             static_cast<unsigned long long>(out.Rax));
    Print(line);
    return;
  }
  Fill(&in, ++g_Clicks);
  in.Rcx = reinterpret_cast<uint64_t>(control);
  in.Rdx = g_Pending.value;
  in.R8 = reinterpret_cast<uint64_t>(&text);
  g_TakeRun(nullptr, nullptr, 0);  // forget earlier runs
  SetLastError(0x2BAD);
  g_Call(method, &in, &out);
  DWORD error = GetLastError();
  wchar_t seen[4096] = {};
  const bool ran = g_TakeRun(&entry, seen, 4096) != 0;
  std::string entryDiff = ran ? Differences(in, entry, true) : "";
  tag_WxRegisters want = in;
  if (ran) want.Rax = kWxMethodResult | g_Pending.value;
  std::string afterDiff = Differences(want, out, !ran);
  if (ran && out.Rax != want.Rax) afterDiff += ",result";
  snprintf(line, sizeof line, "click value=%u ran=%d entry=%s after=%s result=0x%llx error=0x%lx text=%ls",
           g_Pending.value, ran ? 1 : 0, !ran ? "-" : entryDiff.empty() ? "same" : ("DIFF:" + entryDiff).c_str(),
           afterDiff.empty() ? "same" : ("DIFF:" + afterDiff).c_str(), static_cast<unsigned long long>(out.Rax),
           error, seen);
  Print(line);
}

LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONUP) {
    Deliver();
    return 0x77;
  }
  if (message == WM_RBUTTONUP || message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) return 0x55;
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow(const wchar_t* className) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = MainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  ATOM atom = RegisterClassW(&wc);
  HWND window = atom ? CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr)
                     : nullptr;
  if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(g_MainObject));
  char line[128];
  snprintf(line, sizeof line, "window %ls atom=%d window=%d", className, atom ? 1 : 0, window ? 1 : 0);
  Print(line);
  return window;
}

void SetMember(size_t offset, const void* value) { memcpy(g_MainObject + offset, &value, sizeof value); }

int OpWindow(wchar_t** a) {
  g_Main = MakeWindow(a[0]);
  return 1;
}

int OpOther(wchar_t**) {
  g_Other = MakeWindow(L"WeChatOtherWnd");
  return 0;
}

int OpFocus(wchar_t** a) {
  static const struct {
    const wchar_t* name;
    int kind;
  } kinds[] = {{L"textview", kWxTextView}, {L"message", kWxMessageText}, {L"chatlist", kWxDecoy}};
  void* control = nullptr;
  for (const auto& k : kinds)
    if (wcscmp(a[0], k.name) == 0) control = g_Object(k.kind);
  SetMember(kMemberOffset, control);
  return 1;
}

void SetPending(wchar_t** a, bool withLength) {
  g_Pending.value = static_cast<uint32_t>(wcstoul(a[0], nullptr, 0));
  g_Pending.text = a[1];
  g_Pending.length = withLength ? static_cast<uint32_t>(wcstoul(a[2], nullptr, 0))
                                : static_cast<uint32_t>(g_Pending.text.size());
}

int OpClick(wchar_t** a, int available) {
  const bool withLength = available >= 3 && wcscmp(a[2], L",") != 0;
  SetPending(a, withLength);
  LRESULT r = g_Main ? SendMessageW(g_Main, WM_LBUTTONUP, 0, MAKELPARAM(10, 10)) : 0;
  char line[64];
  snprintf(line, sizeof line, "sent result=0x%llx", static_cast<unsigned long long>(r));
  Print(line);
  return withLength ? 3 : 2;
}

int OpClickOther(wchar_t** a) {
  SetPending(a, false);
  LRESULT r = g_Other ? SendMessageW(g_Other, WM_LBUTTONUP, 0, 0) : 0;
  char line[64];
  snprintf(line, sizeof line, "sent result=0x%llx", static_cast<unsigned long long>(r));
  Print(line);
  return 2;
}

int OpSend(wchar_t** a) {
  UINT message = wcscmp(a[0], L"WM_RBUTTONUP") == 0    ? WM_RBUTTONUP
                 : wcscmp(a[0], L"WM_LBUTTONDOWN") == 0 ? WM_LBUTTONDOWN
                                                        : WM_RBUTTONDOWN;
  LRESULT r = g_Main ? SendMessageW(g_Main, message, 0, 0) : 0;
  char line[64];
  snprintf(line, sizeof line, "sent result=0x%llx", static_cast<unsigned long long>(r));
  Print(line);
  return 1;
}

int OpHooks(wchar_t**) {
  void* const* table = *static_cast<void* const* const*>(g_Object(kWxMessageText));
  const unsigned char* method = static_cast<const unsigned char*>(table[kMethodIndex]);
  const unsigned char* proc = reinterpret_cast<const unsigned char*>(&MainProc);
  char line[96];
  snprintf(line, sizeof line, "hooks window=%d method=%d", proc[0] == 0xE9 ? 1 : 0, method[0] == 0xE9 ? 1 : 0);
  Print(line);
  return 0;
}

int OpSleep(wchar_t** a) {
  Sleep(static_cast<DWORD>(_wtoi(a[0])));
  return 1;
}

HWND g_Owner = nullptr;
volatile LONG g_OwnerDisabled = 0;

// Watches the owner for as long as the program runs.
DWORD WINAPI WatchOwner(LPVOID) {
  for (;;) {
    if (!IsWindowEnabled(g_Owner)) InterlockedExchange(&g_OwnerDisabled, 1);
    Sleep(10);
  }
}

int OpOwner(wchar_t**) {
  g_Owner = CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  SetActiveWindow(g_Owner);
  if (HANDLE watcher = CreateThread(nullptr, 0, WatchOwner, nullptr, 0, nullptr)) CloseHandle(watcher);
  char line[64];
  snprintf(line, sizeof line, "owner window=%d active=%d", g_Owner ? 1 : 0, GetActiveWindow() == g_Owner ? 1 : 0);
  Print(line);
  return 0;
}

int OpEnabled(wchar_t**) {
  char line[64];
  snprintf(line, sizeof line, "owner enabled=%d disabled=%d", IsWindowEnabled(g_Owner) ? 1 : 0,
           static_cast<int>(g_OwnerDisabled));
  Print(line);
  return 0;
}

HANDLE g_Registering = nullptr;

DWORD WINAPI RegisterNull(LPVOID) {
  typedef uint32_t (*Register_t)(uint32_t, void*);
  HMODULE module = GetModuleHandleW(L"Tolmar64.dll");
  auto reg = module ? reinterpret_cast<Register_t>(
                          reinterpret_cast<void*>(GetProcAddress(module, "RegisterUrlQueryCallBack")))
                    : nullptr;
  char line[64];
  snprintf(line, sizeof line, "register-bg result=%d", reg ? static_cast<int>(reg(0, nullptr)) : -1);
  Print(line);
  return 0;
}

int OpRegisterBackground(wchar_t**) {
  if (!g_Registering) g_Registering = CreateThread(nullptr, 0, RegisterNull, nullptr, 0, nullptr);
  return 0;
}

// The members before the control: nothing, a control of the client's own,
// a page that is gone, a control of another kind.
void BuildMainObject() {
  g_MainObject = static_cast<unsigned char*>(calloc(1, kMainObjectBytes));
  void* gone = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(gone, 0, MEM_RELEASE);
  SetMember(152, &g_OwnControl);
  SetMember(168, gone);
  SetMember(176, g_Object(kWxDecoy));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  wcscpy(wcsrchr(path, L'\\') + 1, L"WeChatWin.dll");
  g_Fixture = LoadLibraryW(path);
  if (!g_Fixture) {
    Print("no WeChatWin.dll");
    return 3;
  }
  g_Object = reinterpret_cast<WxObject_t>(reinterpret_cast<void*>(GetProcAddress(g_Fixture, "WxObject")));
  g_Call = reinterpret_cast<WxCallWithRegisters_t>(
      reinterpret_cast<void*>(GetProcAddress(g_Fixture, "WxCallWithRegisters")));
  g_TakeRun = reinterpret_cast<WxTakeMethodRun_t>(reinterpret_cast<void*>(GetProcAddress(g_Fixture, "WxTakeMethodRun")));
  if (!g_Object || !g_Call || !g_TakeRun) return 3;
  BuildMainObject();

  for (int i = 1; i < argc;) {
    std::wstring op = argv[i];
    wchar_t** a = argv + i + 1;
    const int available = argc - i - 1;
    if (op == L",") {
      ++i;
      continue;
    }
    int used;
    if (op == L"window") {
      static wchar_t kDefault[] = L"WeChatMainWndForPC";
      bool named = available >= 1 && wcscmp(a[0], L",") != 0;
      wchar_t* name[1] = {named ? a[0] : kDefault};
      OpWindow(name);
      used = named ? 1 : 0;
    } else if (op == L"other") {
      used = OpOther(a);
    } else if (op == L"focus" && available >= 1) {
      used = OpFocus(a);
    } else if (op == L"click" && available >= 2) {
      used = OpClick(a, available);
    } else if (op == L"click-other" && available >= 2) {
      used = OpClickOther(a);
    } else if (op == L"send" && available >= 1) {
      used = OpSend(a);
    } else if (op == L"hooks") {
      used = OpHooks(a);
    } else if (op == L"sleep" && available >= 1) {
      used = OpSleep(a);
    } else if (op == L"owner") {
      used = OpOwner(a);
    } else if (op == L"enabled") {
      used = OpEnabled(a);
    } else if (op == L"register-bg") {
      used = OpRegisterBackground(a);
    } else {
      fprintf(stderr, "wechat_host: bad operation at %d\n", i);
      return 64;
    }
    i += 1 + used;
  }
  if (g_Registering) WaitForSingleObject(g_Registering, 60000);
  return 0;
}
