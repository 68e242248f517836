#include "url/url_query.h"

#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "hook/framework/no_throw.h"
#include "host/global_info.h"
#include "base/module.h"
#include "host/product_type.h"
#include "host/property_list.h"
#include "host/tray_ui.h"
#include "runtime/once_guard.h"
#include "runtime/safe_load.h"
#include "url/browser_launch.h"
#include "url/url_scan.h"
#include "url/url_text.h"

namespace {

struct tag_ImUrlKindRow {
  const char* Tag;
  const char* Product;  // "ProductId" of the block report, or null
};

// Indexed by ImUrlKind; kinds beyond the table have no tag.
const tag_ImUrlKindRow kImUrlKinds[5] = {
    {"im_qq", nullptr}, {"im_qq", "QQ"}, {"im_yy", "YY"}, {"im_ali", "ALI"}, {"im_wx", "WX"},
};

constexpr char kWeixinWebSource[] = "weixin_webmon";
constexpr uint32_t kSaasComponentBit = 0x4;
constexpr char kBlockReportTag[4] = {'B', 'V', 'R', 'S'};
// The modal question's limits. A running tray reports a request received
// at once; one that has not within 5 s (the system's own hung-window time)
// dropped it or cannot show it, and the user sees nothing while the
// client's window stays disabled. Once the tray shows the question, the
// user gets two minutes from its last progress message to decide; a tray
// that stops running ends the wait at the next 500 ms tick either way.
constexpr DWORD kModalAckLimitMs = 5000;
constexpr DWORD kModalQuestionLimitMs = 120000;
// How long the registration waits for another thread's set-up of the
// context (a file test and one module load).
constexpr DWORD kUrlSetUpWaitMs = 2000;
// A synchronous point waits for another thread's set-up as long as the
// modal question waits for a sign of life; the ask thread of an address
// taken over before the set-up was done, as long as a question may take.
constexpr DWORD kSyncSetUpWaitMs = kModalAckLimitMs;
constexpr DWORD kAskThreadSetUpWaitMs = kModalQuestionLimitMs;

// The monitor module's path for a module at selfPath: its own folder.
bool MonitorModulePathFor(const wchar_t* selfPath, wchar_t (&path)[MAX_PATH]) {
  path[0] = 0;
  if (!selfPath || !selfPath[0]) return false;
  lstrcpynW(path, selfPath, MAX_PATH);
  // ".." takes the module's own file name away.
  if (!PathAppendW(path, L"..\\warder64.dll")) path[0] = 0;
  return path[0] != 0;
}

// keepRegistered: a function that the suite registered meanwhile (the
// monitor module's DllMain may register one while the set-up loads it)
// stays the query.
void TakeMonitorExports(tag_UrlQueryContext& context, HMODULE monitor, bool keepRegistered) {
  void* query = reinterpret_cast<void*>(GetProcAddress(monitor, "warder_118"));
  if (keepRegistered)
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&context.QueryUrl), query, nullptr);
  else
    context.QueryUrl = reinterpret_cast<UrlQueryFunc>(query);
  context.QueryUrlEx =
      reinterpret_cast<UrlQueryExFunc>(reinterpret_cast<void*>(GetProcAddress(monitor, "warder_119")));
}

// This module's full path (the program's when the code runs in a test program).
void SelfPath(wchar_t (&path)[MAX_PATH + 1]) {
  DWORD n = GetModuleFileNameW(GetModuleHandleSelf(), path, MAX_PATH);
  path[n < MAX_PATH ? n : MAX_PATH] = 0;
}

// Whether the suite's SaaS management component is installed; asked once.
bool SaasComponentInstalled() {
  static volatile LONG s_probe = static_cast<LONG>(0xFFFFFFFF);
  LONG probe = s_probe;
  if (probe == static_cast<LONG>(0xFFFFFFFF)) {
    probe = static_cast<LONG>(ProbeConsumerProduct(GetModuleHandleSelf()) & kSaasComponentBit);
    InterlockedExchange(&s_probe, probe);
  }
  return probe != 0;
}

bool QueriesAllowed(const tag_UrlQueryContext& context) {
  return IsImUrlProcEnabled() && context.Loaded == 1 && context.QueryOff == 0;
}

// Addresses this long at most are decoded on the stack: every address an
// IM client hands over, with the scheme and root slash added.
constexpr size_t kStackDecodeBytes = kImUrlBufferSize + 16;
static_assert(kStackDecodeBytes >= kImUrlBufferSize + kImUrlNormalizeRoom, "a normalized address fits");

// `room` when `bytes` fit in it, else `store` made that long.
char* RoomFor(size_t bytes, char (&room)[kStackDecodeBytes], std::string& store) {
  if (bytes <= sizeof room) return room;
  store.resize(bytes);
  return &store[0];
}

// The address of `length` characters as the query receives it:
// percent-decoded (in `room` or `store`), or as it stands when decoding
// fails or it has no escape.
const char* DecodedAddress(const char* url, size_t length, char (&room)[kStackDecodeBytes], std::string& store) {
  if (urlscan::FindByte(url, length, '%') == length) return url;
  char* copy = RoomFor(length + 1, room, store);
  memcpy(copy, url, length + 1);
  return PercentDecodeInPlace(copy) ? copy : url;
}

// ReportSaasUrlBlock for an address in a buffer, which gets the cleaned
// address (never longer). Only a reported block copies it.
void ReportSaasUrlBlockInPlace(char* url, const tag_UrlVerdict& verdict, uint32_t kind) {
  if (!IsReportedBlock(verdict)) return;
  std::string address(url);
  ReportSaasUrlBlock(address, verdict.Flags, verdict.SubType, verdict.Detail, kind);
  memcpy(url, address.c_str(), address.size() + 1);
}

// Asynchronous questions under way at one time. Each holds two threads
// until it ends, and one without a time limit waits for its answer as long
// as the tray runs; past this many, a burst of clicks while the tray stalls
// or ignores them gets no question, and its addresses stay closed.
constexpr LONG kMaxAsyncQuestions = 32;
volatile LONG g_AsyncQuestions = 0;

DWORD WINAPI CountedAskThreadProc(LPVOID block) {
  UrlAskThreadProc(block);
  InterlockedDecrement(&g_AsyncQuestions);
  return 0;
}

// Hands the address to an ask thread (verdictClass 0: not queried yet; the
// ask thread does that). The hooked call is stopped either way: an address
// that could not be handed over (too many questions under way, no memory,
// no thread) stays closed.
void AskAsynchronously(const char* url, uint32_t kind, uint32_t verdictClass) {
  if (InterlockedIncrement(&g_AsyncQuestions) <= kMaxAsyncQuestions) {
    if (tag_UrlAskBlock* block = new (std::nothrow) tag_UrlAskBlock) {
      lstrcpynA(block->Url, url, kImUrlBufferSize);
      block->Class = verdictClass;
      block->Kind = kind;
      if (HANDLE thread = StartModuleThread(CountedAskThreadProc, block)) {
        CloseHandle(thread);
        return;
      }
      delete block;
    }
  }
  InterlockedDecrement(&g_AsyncQuestions);
}

tag_UrlQueryContext g_UrlQueryContext;
volatile LONG g_UrlContextState = 0;
volatile DWORD g_UrlContextRunner = 0;

// The class the suite's verdict on the address calls for (0: nothing to
// do). The block report goes out on the way; it cleans the address, and
// the question and the browser get it cleaned.
uint32_t QueryImUrlClass(char (&url)[kStackDecodeBytes], size_t length, uint32_t kind) {
  char decodedRoom[kStackDecodeBytes];
  std::string decodedStore;  // never used: the address fits the room
  const char* decoded = DecodedAddress(url, length, decodedRoom, decodedStore);
  tag_UrlQueryContext& context = g_UrlQueryContext;
  UrlQueryFunc query = context.QueryUrl;
  if (!QueriesAllowed(context) || !query) return 0;
  tag_UrlVerdict verdict;
  uint32_t reserved = 0;
  // The monitor module gets the tag in a buffer of its own, as it may write.
  char kindTag[kImUrlKindTagBytes] = {};
  const char* tag = ImUrlKindTag(kind);  // the table's tags are shorter than the buffer
  for (size_t i = 0; i + 1 < sizeof kindTag && tag[i]; ++i) kindTag[i] = tag[i];
  if (!query(decoded, kindTag, &verdict.Flags, &verdict.Category, &verdict.SubType,
             &verdict.Extra, &reserved, 0, 0, &verdict.Detail))
    return 0;
  if (SaasComponentInstalled()) ReportSaasUrlBlockInPlace(url, verdict, kind);
  return ImUrlClass(verdict);
}

// The work on an address of `length` characters (at most 2047, terminated)
// in a buffer with room for the scheme and the root slash.
uint32_t ProcessImUrlInPlace(char (&url)[kStackDecodeBytes], size_t length, uint32_t kind, BOOL synchronous) {
  length = NormalizeImUrlInPlace(url, length);
  if (IsVendorHost(url)) return kAnswerOpen;
  // Before the context is set up: an asynchronous point takes the address
  // over and its ask thread waits for the set-up; a synchronous one waits
  // here, and keeps the address closed when the wait runs out. A thread
  // that may not wait goes on with the context as it stands.
  const UrlContextReady ready = WaitForUrlQueryContext(synchronous ? kSyncSetUpWaitMs : 0);
  if (ready == kContextNotYet && synchronous) return kAnswerDoNotOpen;
  if (ready == kContextNotYet) {
    AskAsynchronously(url, kind, 0);
    return kUrlTakenOver;
  }

  const uint32_t verdictClass = QueryImUrlClass(url, length, kind);
  if (verdictClass == 0) return kAnswerOpen;
  if (synchronous) return AskUserAboutUrl(url, verdictClass, TRUE, GetActiveWindow());
  AskAsynchronously(url, kind, verdictClass);
  return kUrlTakenOver;
}

void SetUpThisModulesContext() {
  wchar_t self[MAX_PATH + 1];
  SelfPath(self);
  SetUpUrlQueryContext(g_UrlQueryContext, self);
}

// Drops the requester's reference however the question ends.
struct tag_TrayRequestRef {
  CTrayUi* request;
  ~tag_TrayRequestRef() { request->Release(); }
};

}  // namespace

const char* ImUrlKindTag(uint32_t kind) { return kind < 5 ? kImUrlKinds[kind].Tag : ""; }

const char* ImUrlKindProduct(uint32_t kind) { return kind < 5 ? kImUrlKinds[kind].Product : nullptr; }

// Finds the monitor module beside selfPath and takes its exports (the
// library stays loaded for the life of the process); false when it is not
// there. It decides every verdict, so it is loaded only when it carries the
// maker's signature (held from the check to the load, as the DLP engine
// is); a file that fails gives no exports, hence no verdict.
static bool LoadMonitorModule(tag_UrlQueryContext& context, const wchar_t* selfPath, bool takeQuery) {
  if (!MonitorModulePathFor(selfPath, context.MonitorModulePath) || !PathFileExistsW(context.MonitorModulePath))
    return false;
  if (HMODULE monitor = LoadSignedModule(context.MonitorModulePath))
    TakeMonitorExports(context, monitor, takeQuery);
  else if (!takeQuery)
    context.QueryUrl = nullptr;  // a registration without a function gets none
  return true;
}

void SetUpUrlQueryContext(tag_UrlQueryContext& context, const wchar_t* selfPath) {
  if (LoadMonitorModule(context, selfPath, true)) InterlockedExchange(&context.Loaded, 1);
}

UrlContextReady WaitForUrlQueryContext(DWORD waitMs) {
  if (RunOnceWithoutCycle(&g_UrlContextState, &g_UrlContextRunner, 0, SetUpThisModulesContext)) return kContextReady;
  if (g_UrlContextRunner == GetCurrentThreadId() || threadblock::OwnsLoaderLock()) return kContextMayNotWait;
  if (waitMs == 0) return kContextNotYet;
  return RunOnceWithoutCycle(&g_UrlContextState, &g_UrlContextRunner, waitMs, SetUpThisModulesContext)
             ? kContextReady
             : kContextNotYet;
}

tag_UrlQueryContext& GetUrlQueryContext() {
  // A caller that does not wait sees the context as it stands: not loaded
  // yet, so nothing is queried.
  WaitForUrlQueryContext(kUrlSetUpWaitMs);
  return g_UrlQueryContext;
}

BOOL RegisterUrlQueryContextAt(tag_UrlQueryContext& context, const wchar_t* selfPath, uint32_t queryOff, void* function) {
  // The function changes in one store: a query on another thread meanwhile
  // finds the old function or the new one, never none (and the address
  // unqueried) while the monitor module's signature is checked.
  if (function) {
    context.QueryUrl = reinterpret_cast<UrlQueryFunc>(function);
  } else if (!LoadMonitorModule(context, selfPath, false)) {
    context.QueryUrl = nullptr;
    return FALSE;
  }
  InterlockedExchange(&context.QueryOff, static_cast<LONG>(queryOff));
  InterlockedExchange(&context.Loaded, 1);
  return TRUE;
}

BOOL RegisterUrlQueryContext(uint32_t queryOff, void* function) {
  tag_UrlQueryContext& context = GetUrlQueryContext();
  wchar_t self[MAX_PATH + 1];
  SelfPath(self);
  return RegisterUrlQueryContextAt(context, self, queryOff, function);
}

uint32_t ProcessImUrl(const char address[kImUrlBufferSize], uint32_t kind, BOOL synchronous) {
  if (!address) return kAnswerOpen;
  return NoThrow(kAnswerOpen, [&] {
    // At most 2047 characters, with the scheme and the root slash: on the stack.
    char url[kStackDecodeBytes];
    return ProcessImUrlInPlace(url, CopyUrlText(url, address, kImUrlBufferSize - 1), kind, synchronous);
  });
}

BOOL CheckWeixinUrl(const wchar_t* address) {
  char url[kImUrlBufferSize];
  ExtractImUrl(address, url);  // no address goes on as an empty one
  return ProcessImUrl(url, kImKindWeixin, TRUE) == kUrlTakenOver;
}

BOOL CheckWeixinUrl(const wchar_t* address, size_t length) {
  // Extracted where the work goes on (at most 2047 characters, terminated).
  char url[kStackDecodeBytes];
  size_t urlLength = 0;
  ExtractImUrl(address, length, url, &urlLength);  // no address goes on as an empty one
  return NoThrow(kAnswerOpen, [&] { return ProcessImUrlInPlace(url, urlLength, kImKindWeixin, TRUE); }) ==
         kUrlTakenOver;
}

uint32_t AskUserAboutUrl(const char* address, uint32_t verdictClass, BOOL modal, HWND owner) {
  // A question that cannot be made (no memory) keeps the address closed.
  return NoThrow(kAnswerDoNotOpen, [&]() -> uint32_t {
    tag_PropertyList request;
    AddPropertyAStr(request, "_type_", "imurl");
    AddPropertyAStr(request, "url", address ? address : "");
    AddPropertyU32(request, "class", verdictClass);
    CTrayUi* tray = new (std::nothrow) CTrayUi;
    if (!tray) return kAnswerDoNotOpen;
    tag_TrayRequestRef ref{tray};
    tray->m_mode = modal ? 2 : 1;
    tray->m_owner = modal ? owner : nullptr;
    tray->m_sendWait = 1000;
    // The modal question disables the client's window while it waits.
    tray->m_timeLimit = modal ? kModalQuestionLimitMs : kTrayNoTimeLimit;
    tray->m_ackLimit = modal ? kModalAckLimitMs : kTrayNoTimeLimit;
    tag_PropertyList answer;
    uint32_t userresp = 0;
    if (tray->Send(request, &answer) && FindItem(answer, "userresp", PT_UINT32, &userresp, sizeof(userresp)))
      return userresp;
    // Every address that is asked about is dangerous: a question that ended
    // without an answer opens it only when no tray runs to ask.
    return tray->TrayStillRunning() ? kAnswerDoNotOpen : kAnswerOpen;
  });
}

// What becomes of an asynchronous question's address: kAnswerOpen opens it.
static uint32_t AnswerForTakenOverUrl(char (&url)[kStackDecodeBytes], uint32_t kind, uint32_t verdictClass) {
  if (verdictClass == 0) {
    // Taken over before the set-up was done: this thread holds nothing and
    // may wait. A set-up that never ends keeps the address closed.
    if (WaitForUrlQueryContext(kAskThreadSetUpWaitMs) != kContextReady) return kAnswerDoNotOpen;
    verdictClass = QueryImUrlClass(url, strnlen(url, sizeof url - 1), kind);
    if (verdictClass == 0) return kAnswerOpen;
  }
  return AskUserAboutUrl(url, verdictClass, FALSE, nullptr);
}

DWORD WINAPI UrlAskThreadProc(LPVOID param) {
  tag_UrlAskBlock* block = static_cast<tag_UrlAskBlock*>(param);
  if (!block) return 0;
  NoThrow([&] {
    char url[kStackDecodeBytes];
    CopyUrlText(url, block->Url, kImUrlBufferSize - 1);
    const uint32_t answer = AnswerForTakenOverUrl(url, block->Kind, block->Class);
    // The hooked call was stopped: a user who continues gets the page here.
    if (answer == kAnswerOpen && CGlobalInfo::Get().ToolId != kToolIdWeChat) OpenUrlInBrowser(url);
  });
  delete block;
  return 0;
}

void ReportSaasUrlBlock(std::string& address, uint32_t flags, uint32_t subType, uint32_t detail, uint32_t kind) {
  tag_UrlVerdict verdict;
  verdict.Flags = flags;
  verdict.SubType = subType;
  verdict.Detail = detail;
  if (!IsReportedBlock(verdict)) return;
  NoThrow([&] {
    char level[40];
    snprintf(level, sizeof(level), "%d.%d.%d", static_cast<int>(verdict.Level()), static_cast<int>(subType),
             static_cast<int>(detail));
    wchar_t host[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(nullptr, host, MAX_PATH);
    host[n < MAX_PATH ? n : MAX_PATH] = 0;
    StripUrlCredentials(address);

    tag_PropertyList list;
    AddPropertyAStr(list, "_type_", "SaasUrlBlock");
    AddPropertyWStr(list, "ProcessPath", host);
    AddPropertyWStr(list, "Url", MultiToWide(CP_THREAD_ACP, address.c_str()).c_str());
    if (const char* product = ImUrlKindProduct(kind))
      AddPropertyWStr(list, "ProductId", MultiToWide(CP_THREAD_ACP, product).c_str());
    AddPropertyWStr(list, "Level", MultiToWide(CP_THREAD_ACP, level).c_str());
    AddPropertyU32(list, "Pid", GetCurrentProcessId());
    std::string message = BuildTaggedMessage(kBlockReportTag, list);
    SendToSuiteWindow(message.data(), static_cast<DWORD>(message.size()), kSuiteMessageData, nullptr);
  });
}

uint32_t QueryWeixinWebUrl(const char* address) {
  if (!address) return 0;
  return QueryWeixinWebUrl(address, strlen(address));
}

uint32_t QueryWeixinWebUrl(const char* address, size_t length) {
  if (!address) return 0;
  return NoThrow(0u, [&]() -> uint32_t {
    // The address (up to a zero) with its root slash, and its decoded
    // form: on the stack when they fit, else on the heap.
    char room[kStackDecodeBytes], decodedRoom[kStackDecodeBytes];
    std::string store, decodedStore;
    length = urlscan::FindByte(address, length, '\0');
    char* url = RoomFor(length + 2, room, store);
    memcpy(url, address, length);
    url[length] = '\0';
    length = AddRootSlashInPlace(url, length);
    if (IsVendorHost(url)) return 0;
    const char* decoded = DecodedAddress(url, length, decodedRoom, decodedStore);

    // The navigation waits for another thread's set-up as a synchronous
    // point does; an address that could not be queried gets no warning.
    if (WaitForUrlQueryContext(kSyncSetUpWaitMs) == kContextNotYet) return 0;
    tag_UrlQueryContext& context = g_UrlQueryContext;
    UrlQueryExFunc query = context.QueryUrlEx;
    if (!QueriesAllowed(context) || !query) return 0;
    tag_UrlQueryEx record = {};
    record.Url = decoded;
    record.Source = kWeixinWebSource;
    if (!query(&record)) return 0;
    tag_UrlVerdict verdict;
    verdict.Flags = record.Flags;
    verdict.SubType = record.SubType;
    verdict.Extra = record.Extra;
    verdict.Detail = record.Detail;
    verdict.Status = record.Status;
    if (SaasComponentInstalled()) ReportSaasUrlBlockInPlace(url, verdict, kImKindWeixin);
    return WeixinWebClass(verdict);
  });
}
