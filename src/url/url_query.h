// The verdict flow for web addresses that messengers open: the link to the
// suite's query functions, the verdict, the block report and the question
// to the user through the tray.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "url/im_url.h"
#include "url/url_verdict.h"

// The suite's query function ("warder_118", or one the suite registers).
// Non-zero when a verdict was produced. The kind tag reaches it in a zeroed,
// writable buffer of kImUrlKindTagBytes.
constexpr size_t kImUrlKindTagBytes = 16;
typedef int (*UrlQueryFunc)(const char* url, const char* kindTag, uint32_t* flags, uint32_t* category,
                            uint32_t* subType, uint32_t* extra, uint32_t* reserved, uint32_t zero1, uint32_t zero2,
                            uint32_t* detail);

// The record of the extended query ("warder_119").
struct tag_UrlQueryEx {
  const char* Url;
  const char* Source;
  uint32_t Flags;
  uint32_t Reserved20;
  uint32_t SubType;
  uint32_t Reserved28;
  uint32_t Status;
  uint32_t Reserved36[2];
  uint32_t Detail;
  uint32_t Extra;
  uint32_t Reserved52;
};
static_assert(sizeof(tag_UrlQueryEx) == 56, "tag_UrlQueryEx is 56 bytes");
typedef int (*UrlQueryExFunc)(tag_UrlQueryEx* query);

constexpr wchar_t kMonitorModuleName[] = L"warder64.dll";

// One per process. Set up once; the fields change only through
// RegisterUrlQueryCallBack afterwards.
struct tag_UrlQueryContext {
  volatile LONG Loaded = 0;    // the monitor module was found, or a registration took place
  volatile LONG QueryOff = 0;  // non-zero: no queries at all
  UrlQueryFunc volatile QueryUrl = nullptr;
  UrlQueryExFunc volatile QueryUrlEx = nullptr;
  wchar_t MonitorModulePath[MAX_PATH] = {};
};

// The messaging clients, as the verdict functions and the block report name them.
enum ImUrlKind : uint32_t { kImKindQQ = 1, kImKindYY = 2, kImKindAli = 3, kImKindWeixin = 4 };

// Answers of the user question.
constexpr uint32_t kAnswerDoNotOpen = 1;
constexpr uint32_t kAnswerOpen = 2;
// ProcessImUrl's result when the module took the address over.
constexpr uint32_t kUrlTakenOver = 1;

tag_UrlQueryContext& GetUrlQueryContext();
// How far the context's first use got for the calling thread.
enum UrlContextReady { kContextReady, kContextMayNotWait, kContextNotYet };
// Sets the context up on first use, waiting up to waitMs for a set-up that
// another thread runs. The set-up's own thread (a module it loads calling
// back) and a thread that owns the loader lock never wait
// (kContextMayNotWait); both see the context as it stands.
UrlContextReady WaitForUrlQueryContext(DWORD waitMs);
// Sets a context up for a module at selfPath: the monitor module beside it
// is loaded and its query functions taken.
void SetUpUrlQueryContext(tag_UrlQueryContext& context, const wchar_t* selfPath);
// The body of RegisterUrlQueryCallBack for a context of a module at
// selfPath. 1 on success, 0 when no function was given and the monitor
// module is not there.
BOOL RegisterUrlQueryContextAt(tag_UrlQueryContext& context, const wchar_t* selfPath, uint32_t queryOff, void* function);
BOOL RegisterUrlQueryContext(uint32_t queryOff, void* function);

// The tag the verdict functions get for a kind (empty beyond the table).
const char* ImUrlKindTag(uint32_t kind);
// "ProductId" of the block report, or null.
const char* ImUrlKindProduct(uint32_t kind);

// Asks the suite about the address and acts on the answer: 1 when the
// module has taken the address over (the hooked call must not run), 2 when
// there is nothing to do, or, when synchronous, the user's answer.
uint32_t ProcessImUrl(const char address[kImUrlBufferSize], uint32_t kind, BOOL synchronous);
// WeChat's message links: 1 when the address must not be opened.
BOOL CheckWeixinUrl(const wchar_t* address);
// The same for a text of `length` characters with its terminator there.
BOOL CheckWeixinUrl(const wchar_t* address, size_t length);
// The tray's question about the address; the user's answer. A question
// that ends without a readable answer gives 1 (do not open) while the tray
// runs, and 2 only when no tray runs to ask; one that cannot be made (no
// memory) gives 1.
uint32_t AskUserAboutUrl(const char* address, uint32_t verdictClass, BOOL modal, HWND owner);
// The thread of an asynchronous question; owns its tag_UrlAskBlock.
DWORD WINAPI UrlAskThreadProc(LPVOID block);
struct tag_UrlAskBlock {
  char Url[kImUrlBufferSize];
  uint32_t Class;  // 0: taken over before the query; the thread queries first
  uint32_t Kind;   // ImUrlKind, for that query
};
// Sends the SaaS block report when the verdict is serious enough; the
// address loses its credential parameters in place.
void ReportSaasUrlBlock(std::string& address, uint32_t flags, uint32_t subType, uint32_t detail, uint32_t kind);
// The class for an address seen in WeChat's built-in browser (0 to 3).
uint32_t QueryWeixinWebUrl(const char* address);
// The same for the first `length` characters of address (up to a zero).
uint32_t QueryWeixinWebUrl(const char* address, size_t length);
