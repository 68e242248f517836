// The test "WeChatWin.dll": the message-text method's body and what the test
// client asks of the module (its objects and the last method run). The
// tables, records and the register-checking code are in wechatwin_records.cpp.
#include <windows.h>

#include <cstring>

#include "wechat/wx_registers.h"

extern "C" {
extern char WxTextViewObject[], WxMessageTextObject[], WxChatListObject[];
tag_WxRegisters g_WxEntry;  // written by the method's entry
LONG g_WxYmmWanted;         // non-zero: the entry notes the upper halves too
uint8_t g_WxYmmUpper[16][16];
}

namespace {
volatile LONG g_Ran = 0;
wchar_t g_Text[4096];
}  // namespace

// The method proper, once its entry has noted the registers: keeps the text
// it was given and sets a last-error value of its own.
extern "C" uint64_t WxMessageTextBody(void* self, uint32_t value, const tag_WxString* text) {
  g_Text[0] = 0;
  if (text && text->Text) lstrcpynW(g_Text, text->Text, 4096);
  InterlockedExchange(&g_Ran, 1);
  SetLastError(0x600D);
  return kWxMethodResult | value;
}

extern "C" __declspec(dllexport) void* WxObject(int kind) {
  switch (kind) {
    case kWxTextView: return WxTextViewObject;
    case kWxMessageText: return WxMessageTextObject;
    case kWxDecoy: return WxChatListObject;
  }
  return nullptr;
}

extern "C" __declspec(dllexport) int WxTakeMethodRun(tag_WxRegisters* entry, wchar_t* text, size_t capacity) {
  if (!InterlockedExchange(&g_Ran, 0)) return 0;
  if (entry) *entry = g_WxEntry;
  if (text && capacity) lstrcpynW(text, g_Text, static_cast<int>(capacity));
  return 1;
}

extern "C" __declspec(dllexport) void WxYmmOnEntry(int want, uint8_t (*upper)[16]) {
  if (upper) memcpy(upper, g_WxYmmUpper, sizeof g_WxYmmUpper);
  g_WxYmmWanted = want;
}
