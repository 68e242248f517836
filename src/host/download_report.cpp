#include "host/download_report.h"

#include <shlwapi.h>
#include <cwctype>
#include <map>
#include <vector>

#include "hook/framework/no_throw.h"
#include "host/global_info.h"

namespace {

constexpr DWORD kEnterpriseReportData = 0x44534647;  // "GFSD"
const char kReportTag[4] = {'G', 'F', 'S', 'D'};

std::wstring Lowered(const wchar_t* text) {
  std::wstring s = text ? text : L"";
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

class CDownloadTaskMap {
 public:
  CDownloadTaskMap() { InitializeCriticalSection(&m_cs); }
  ~CDownloadTaskMap() { DeleteCriticalSection(&m_cs); }

  void Remember(const tag_DownloadTask& task) {
    std::wstring key = Lowered(task.path.c_str());
    EnterCriticalSection(&m_cs);
    try {
      m_tasks.emplace(key, tag_DownloadTask{task.address, task.referrer, key});
    } catch (...) {
    }
    LeaveCriticalSection(&m_cs);
  }

  bool Take(const wchar_t* path, tag_DownloadTask& out) {
    std::wstring key = Lowered(path);
    bool found = false;
    EnterCriticalSection(&m_cs);
    auto it = m_tasks.find(key);
    if (it != m_tasks.end()) {
      out = std::move(it->second);
      m_tasks.erase(it);
      found = true;
    }
    LeaveCriticalSection(&m_cs);
    return found;
  }

  void Clear() {
    EnterCriticalSection(&m_cs);
    m_tasks.clear();
    LeaveCriticalSection(&m_cs);
  }

 private:
  CRITICAL_SECTION m_cs;
  std::map<std::wstring, tag_DownloadTask> m_tasks;
};

CDownloadTaskMap& Tasks() {
  static CDownloadTaskMap map;
  return map;
}

bool HasText(const wchar_t* s) { return s && s[0]; }

}  // namespace

bool BuildDownloadReport(tag_PropertyList& list, const wchar_t* filePath, const wchar_t* downloadUrl,
                         const wchar_t* referrerUrl, uint32_t toolId, bool enterprise) {
  if (!HasText(filePath)) return false;
  const CGlobalInfo& info = CGlobalInfo::Get();
  if (toolId == 0) toolId = info.ToolId;
  if (toolId == 0) return false;
  list.items.clear();
  AddPropertyAStr(list, "_type_", enterprise ? "download" : "downloadscan");
  AddPropertyU32(list, "extflag", 0);
  const unsigned char callsd = 0;
  AddProperty(list, "callsd", PT_BYTE, &callsd, 1);
  AddPropertyU32(list, "toolid", toolId);
  if (HasText(downloadUrl)) AddPropertyWStr(list, "downloadurl", downloadUrl);
  if (HasText(referrerUrl)) AddPropertyWStr(list, "parenturl", referrerUrl);
  AddPropertyWStr(list, "filepath", filePath);
  AddPropertyU32(list, enterprise ? "pid" : "procid", GetCurrentProcessId());
  AddPropertyWStr(list, "toolpath", info.HostImagePath);
  return true;
}

bool BuildDownloadReportMessage(const wchar_t* filePath, const wchar_t* downloadUrl, const wchar_t* referrerUrl,
                                uint32_t toolId, tag_SuiteMessage& out) {
  const bool enterprise = CGlobalInfo::Get().IsEnterpriseSuite != 0;
  return NoThrow(false, [&] {
    tag_PropertyList list;
    if (!BuildDownloadReport(list, filePath, downloadUrl, referrerUrl, toolId, enterprise)) return false;
    out.Bytes = BuildTaggedMessage(kReportTag, list);
    out.Data = enterprise ? kEnterpriseReportData : kSuiteMessageData;
    out.WindowClass = enterprise ? kEnterpriseWindowClass : kSuiteWindowClass;
    return true;
  });
}

int32_t SendDownloadReport(const wchar_t* filePath, const wchar_t* downloadUrl, const wchar_t* referrerUrl,
                           uint32_t toolId) {
  tag_SuiteMessage message;
  if (!BuildDownloadReportMessage(filePath, downloadUrl, referrerUrl, toolId, message)) return -1;
  SendToSuiteWindow(message.Bytes.data(), static_cast<DWORD>(message.Bytes.size()), message.Data,
                    message.WindowClass);
  return 0;
}

void RememberDownloadTask(const tag_DownloadTask& task) { Tasks().Remember(task); }

BOOL TakeDownloadTask(const wchar_t* path, tag_DownloadTask& out) {
  if (!path) return FALSE;
  return Tasks().Take(path, out) ? TRUE : FALSE;
}

void ClearDownloadTasks() { Tasks().Clear(); }

namespace {

constexpr DWORD kTaskValueChars = 4096;
constexpr size_t kTargetChars = 512;
constexpr int kMaxNumberedName = 5000;

bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// The first free name of the numbered series "base(n).ext" for a target
// that exists; empty when every candidate below the limit is taken. The
// extension is the file name's: a dot in a folder name does not count.
std::wstring FirstFreeNumberedName(const std::wstring& target) {
  size_t name = target.find_last_of(L"\\/");
  name = name == std::wstring::npos ? 0 : name + 1;
  size_t dot = target.rfind(L'.');
  if (dot != std::wstring::npos && dot < name) dot = std::wstring::npos;
  std::wstring base = dot == std::wstring::npos ? target : target.substr(0, dot);
  std::wstring ext = dot == std::wstring::npos ? L"" : target.substr(dot + 1);
  wchar_t candidate[kTargetChars];
  for (int n = 1; n < kMaxNumberedName; ++n) {
    if (dot == std::wstring::npos)
      _snwprintf(candidate, kTargetChars, L"%s(%d)", base.c_str(), n);
    else
      _snwprintf(candidate, kTargetChars, L"%s(%d).%s", base.c_str(), n, ext.c_str());
    candidate[kTargetChars - 1] = 0;
    if (!Exists(candidate)) return candidate;
  }
  return std::wstring();
}

}  // namespace

void CaptureTaskIni(GetPrivateProfileStringW_t real, const wchar_t* section, const wchar_t* key, const wchar_t* file) {
  if (!real || !section || !key || !file) return;
  if (StrCmpIW(section, L"task") != 0 || StrCmpIW(key, L"url") != 0) return;
  std::vector<wchar_t> url(kTaskValueChars), referer(kTaskValueChars), savePath(kTaskValueChars),
      fileName(kTaskValueChars);
  if (real(L"task", L"url", L"", url.data(), kTaskValueChars, file) == 0 || url[0] == 0) return;
  real(L"task", L"referer", L"", referer.data(), kTaskValueChars, file);
  if (real(L"task", L"savePath", L"", savePath.data(), kTaskValueChars, file) == 0) return;
  real(L"task", L"fileName", L"", fileName.data(), kTaskValueChars, file);

  std::wstring target = savePath.data();
  if (target.empty() || target.back() != L'\\') target += L'\\';
  target += fileName.data();
  // A joined path that does not fit the 512-character target is not a path
  // the browser can create; record nothing rather than a cut name.
  if (target.size() >= kTargetChars) return;

  if (Exists(target.c_str())) {
    target = FirstFreeNumberedName(target);
    if (target.empty()) return;
  }
  RememberDownloadTask(tag_DownloadTask{url.data(), referer.data(), target});
}
