#include "url/url_query.h"

#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "hook/framework/no_throw.h"
#include "host/global_info.h"
#include "host/module.h"
#include "host/product_type.h"
#include "host/property_list.h"
#include "host/tray_ui.h"
#include "runtime/once_guard.h"
#include "runtime/safe_load.h"
#include "url/browser_launch.h"
#include "url/url_text.h"

namespace {

struct ImUrlKindRow {
  const char* Tag;
  const char* Product;  // "ProductId" of the block report, or null
};

// Indexed by ImUrlKind; kinds beyond the table have no tag.
const ImUrlKindRow kImUrlKinds[5] = {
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
// How long a host thread waits for another thread's set-up of the context
// (a file test and one module load).
constexpr DWORD kUrlSetUpWaitMs = 2000;
constexpr DWORD kModalQuestionLimitMs = 120000;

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
void TakeMonitorExports(UrlQueryContext& context, HMODULE monitor, bool keepRegistered) {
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

bool QueriesAllowed(const UrlQueryContext& context) {
  return IsImUrlProcEnabled() && context.Loaded == 1 && context.QueryOff == 0;
}

// The address as the query receives it: percent-decoded, or as it stands
// when decoding fails.
std::string DecodedCopy(const std::string& url) {
  if (url.empty()) return url;
  std::string decoded = url;
  if (!PercentDecodeInPlace(&decoded[0])) decoded = url;
  decoded.resize(strlen(decoded.c_str()));  // a decoded zero byte ends the address
  return decoded;
}

bool AskAsynchronously(const std::string& url, uint32_t verdictClass) {
  tag_UrlAskBlock* block = new (std::nothrow) tag_UrlAskBlock;
  if (!block) return false;
  lstrcpynA(block->Url, url.c_str(), kImUrlBufferSize);
  block->Class = verdictClass;
  HANDLE thread = StartModuleThread(UrlAskThreadProc, block);
  if (!thread) {
    delete block;
    return false;
  }
  CloseHandle(thread);
  return true;
}

uint32_t ProcessImUrlWork(const char* address, uint32_t kind, BOOL synchronous) {
  std::string url(address, strnlen(address, kImUrlBufferSize - 1));
  NormalizeImUrl(url);
  if (IsVendorHost(url.c_str())) return kAnswerOpen;
  const std::string decoded = DecodedCopy(url);

  UrlQueryContext& context = GetUrlQueryContext();
  UrlQueryFunc query = context.QueryUrl;
  if (!QueriesAllowed(context) || !query) return kAnswerOpen;
  tag_UrlVerdict verdict;
  uint32_t reserved = 0;
  // The monitor module gets the tag in a buffer of its own, as it may write.
  char kindTag[kImUrlKindTagBytes] = {};
  lstrcpynA(kindTag, ImUrlKindTag(kind), sizeof kindTag);
  if (!query(decoded.c_str(), kindTag, &verdict.Flags, &verdict.Category, &verdict.SubType,
             &verdict.Extra, &reserved, 0, 0, &verdict.Detail))
    return kAnswerOpen;

  // The report cleans the address; the question and the browser get it cleaned.
  if (SaasComponentInstalled()) ReportSaasUrlBlock(url, verdict.Flags, verdict.SubType, verdict.Detail, kind);
  const uint32_t verdictClass = ImUrlClass(verdict);
  if (verdictClass == 0) return kAnswerOpen;
  if (synchronous) return AskUserAboutUrl(url.c_str(), verdictClass, TRUE, GetActiveWindow());
  return AskAsynchronously(url, verdictClass) ? kUrlTakenOver : kAnswerOpen;
}

// Drops the requester's reference however the question ends.
struct TrayRequestRef {
  CTrayUi* request;
  ~TrayRequestRef() { request->Release(); }
};

}  // namespace

const char* ImUrlKindTag(uint32_t kind) { return kind < 5 ? kImUrlKinds[kind].Tag : ""; }

const char* ImUrlKindProduct(uint32_t kind) { return kind < 5 ? kImUrlKinds[kind].Product : nullptr; }

// Finds the monitor module beside selfPath and takes its exports (the
// library stays loaded for the life of the process); false when it is not
// there.
static bool LoadMonitorModule(UrlQueryContext& context, const wchar_t* selfPath, bool takeQuery) {
  if (!MonitorModulePathFor(selfPath, context.MonitorModulePath) || !PathFileExistsW(context.MonitorModulePath))
    return false;
  if (HMODULE monitor = LoadWithSystemSearch(context.MonitorModulePath)) TakeMonitorExports(context, monitor, takeQuery);
  return true;
}

void SetUpUrlQueryContext(UrlQueryContext& context, const wchar_t* selfPath) {
  if (LoadMonitorModule(context, selfPath, true)) InterlockedExchange(&context.Loaded, 1);
}

UrlQueryContext& GetUrlQueryContext() {
  static UrlQueryContext s_context;
  static volatile LONG s_state = 0;
  static volatile DWORD s_runner = 0;
  // A caller that does not wait sees the context as it stands: not loaded
  // yet, so nothing is queried.
  RunOnceWithoutCycle(&s_state, &s_runner, kUrlSetUpWaitMs, [] {
    wchar_t self[MAX_PATH + 1];
    SelfPath(self);
    SetUpUrlQueryContext(s_context, self);
  });
  return s_context;
}

BOOL RegisterUrlQueryContextAt(UrlQueryContext& context, const wchar_t* selfPath, uint32_t queryOff, void* function) {
  context.QueryUrl = reinterpret_cast<UrlQueryFunc>(function);
  if (!function && !LoadMonitorModule(context, selfPath, false)) return FALSE;
  InterlockedExchange(&context.QueryOff, static_cast<LONG>(queryOff));
  InterlockedExchange(&context.Loaded, 1);
  return TRUE;
}

BOOL RegisterUrlQueryContext(uint32_t queryOff, void* function) {
  UrlQueryContext& context = GetUrlQueryContext();
  wchar_t self[MAX_PATH + 1];
  SelfPath(self);
  return RegisterUrlQueryContextAt(context, self, queryOff, function);
}

uint32_t ProcessImUrl(const char address[kImUrlBufferSize], uint32_t kind, BOOL synchronous) {
  if (!address) return kAnswerOpen;
  return NoThrow(kAnswerOpen, [&] { return ProcessImUrlWork(address, kind, synchronous); });
}

BOOL CheckWeixinUrl(const wchar_t* address) {
  char url[kImUrlBufferSize];
  ExtractImUrl(address, url);  // no address goes on as an empty one
  return ProcessImUrl(url, kImKindWeixin, TRUE) == kUrlTakenOver;
}

uint32_t AskUserAboutUrl(const char* address, uint32_t verdictClass, BOOL modal, HWND owner) {
  return NoThrow(kAnswerOpen, [&]() -> uint32_t {
    PropertyList request;
    AddPropertyAStr(request, "_type_", "imurl");
    AddPropertyAStr(request, "url", address ? address : "");
    AddPropertyU32(request, "class", verdictClass);
    CTrayUi* tray = new (std::nothrow) CTrayUi;
    if (!tray) return kAnswerOpen;
    TrayRequestRef ref{tray};
    tray->m_mode = modal ? 2 : 1;
    tray->m_owner = modal ? owner : nullptr;
    tray->m_sendWait = 1000;
    // The modal question disables the client's window while it waits.
    tray->m_timeLimit = modal ? kModalQuestionLimitMs : kTrayNoTimeLimit;
    tray->m_ackLimit = modal ? kModalAckLimitMs : kTrayNoTimeLimit;
    PropertyList answer;
    if (!tray->Send(request, &answer)) return kAnswerOpen;
    uint32_t userresp = 0;
    return FindItem(answer, "userresp", PT_UINT32, &userresp, sizeof(userresp)) ? userresp : kAnswerOpen;
  });
}

DWORD WINAPI UrlAskThreadProc(LPVOID param) {
  tag_UrlAskBlock* block = static_cast<tag_UrlAskBlock*>(param);
  if (!block) return 0;
  NoThrow([&] {
    uint32_t answer = AskUserAboutUrl(block->Url, block->Class, FALSE, nullptr);
    // The hooked call was stopped: a user who continues gets the page here.
    if (answer == kAnswerOpen && CGlobalInfo::Get().ToolId != kToolIdWeChat) OpenUrlInBrowser(block->Url);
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

    PropertyList list;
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
  return NoThrow(0u, [&]() -> uint32_t {
    std::string url = address;
    AddRootSlash(url);
    if (IsVendorHost(url.c_str())) return 0;
    const std::string decoded = DecodedCopy(url);

    UrlQueryContext& context = GetUrlQueryContext();
    UrlQueryExFunc query = context.QueryUrlEx;
    if (!QueriesAllowed(context) || !query) return 0;
    tag_UrlQueryEx record = {};
    record.Url = decoded.c_str();
    record.Source = kWeixinWebSource;
    if (!query(&record)) return 0;
    if (SaasComponentInstalled()) ReportSaasUrlBlock(url, record.Flags, record.SubType, record.Detail, kImKindWeixin);
    tag_UrlVerdict verdict;
    verdict.Flags = record.Flags;
    verdict.SubType = record.SubType;
    verdict.Extra = record.Extra;
    verdict.Detail = record.Detail;
    verdict.Status = record.Status;
    return WeixinWebClass(verdict);
  });
}
