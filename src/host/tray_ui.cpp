#include "host/tray_ui.h"

#include <bcrypt.h>

#include <cstring>
#include <new>
#include <string>

#include "base/module.h"
#include "host/suite_window.h"
#include "hook/framework/no_throw.h"

namespace {

constexpr UINT_PTR kDialogTimerId = 1;
constexpr INT_PTR kDialogClosedResult = 7;

// The suite's monitor window, which takes the requests and stands for the
// tray: only a window the suite's own process runs.
HWND SuiteWindow() { return FindVerifiedSuiteWindow(kSuiteWindowClass); }

bool IsTrayProgressMessage(UINT message) {
  return message == kTrayMsgReceived || message == kTrayMsgInProgress || message == kTrayMsgFinished;
}

bool IsTrayAnswer(UINT message, LPARAM lParam) {
  if (message != WM_COPYDATA) return false;
  const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  return data && data->dwData == kTrayAnswerData;
}

void RemoveEnvelopeItems(tag_PropertyList& answer) {
  auto& items = answer.items;
  for (size_t i = items.size(); i-- > 0;)
    if (items[i].Key == kTrayItemObject || items[i].Key == "_msgwnd_") items.erase(items.begin() + i);
}

// "warder64.dll" in the module's own folder, only when it is already loaded.
IsTrayRunningFn FindIsTrayRunning() {
  wchar_t path[MAX_PATH + 16] = {};
  DWORD n = GetModuleFileNameW(GetModuleHandleSelf(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash) return nullptr;
  wcscpy(slash + 1, L"warder64.dll");
  HMODULE warder = GetModuleHandleW(path);
  if (!warder) return nullptr;
  return reinterpret_cast<IsTrayRunningFn>(GetProcAddress(warder, "IsTraystupidRealRunning"));
}

bool CreateAnswerWindow(CTrayUi* request) {
  HINSTANCE instance = TrayResourceInstance();
  WNDCLASSW wc = {};
  wc.lpfnWndProc = AnswerWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kTrayAnswerWindowClass;
  RegisterClassW(&wc);  // already registered by an earlier request: fine
  HWND window = CreateWindowExW(0, kTrayAnswerWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window) return false;
  // The window serves exactly this request; the answers it accepts must name it.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(request));
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&request->m_window), window);
  return true;
}

void AddReplyItems(CTrayUi* request) {
  AddPropertyU32(request->m_message, kTrayItemWindow,
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->m_window)));
  AddPropertyU64(request->m_message, kTrayItemObject, request->m_token);
}

// True when the window took the request within the send's limit.
bool SendPayload(HWND suite, std::string& payload) {
  COPYDATASTRUCT data;
  data.dwData = kSuiteMessageData;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = &payload[0];
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(suite, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, kTraySendLimitMs,
                             &result) != 0;
}

// A request that expects no answer: one send. True when there was a window.
bool SendOnce(std::string& payload) {
  HWND suite = SuiteWindow();
  if (suite) SendPayload(suite, payload);
  return suite != nullptr;
}

// A request that expects an answer: sent again while the requester waits
// (at most kTrayDeliveryLimitMs), at most one attempt per wait tick. True
// once a send went through.
bool DeliverRequest(const CTrayUi* request, std::string& payload) {
  const DWORD first = GetTickCount();
  for (;;) {
    const DWORD attempt = GetTickCount();
    HWND suite = SuiteWindow();
    if (!suite) return false;
    if (SendPayload(suite, payload)) return true;
    if (!request->StillWaiting() || GetTickCount() - first >= kTrayDeliveryLimitMs) return false;
    const DWORD spent = GetTickCount() - attempt;
    if (spent < kTrayWaitTickMs) Sleep(kTrayWaitTickMs - spent);
    if (!request->StillWaiting()) return false;
  }
}

void PumpUntilQuit() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void RunSender(CTrayUi* request) {
  const bool mode1 = request->m_mode == 1;
  const bool expectsAnswer = mode1 || request->m_mode == 2;
  if (mode1 && !CreateAnswerWindow(request)) return;
  // The window is published before this test and the requester sets the
  // flag before it looks for the window: either it posts WM_QUIT to the
  // window, or this thread sees that the wait is over.
  if (mode1 && !request->StillWaiting()) return;
  if (expectsAnswer) AddReplyItems(request);
  std::string payload = BuildTaggedMessage(kTrayRequestTag, request->m_message);
  const bool sent = expectsAnswer ? DeliverRequest(request, payload) : SendOnce(payload);
  if (sent && mode1) PumpUntilQuit();
  // Nothing was delivered: no answer can come to the dialog (unless it
  // has ended already).
  if (!sent && request->m_mode == 2 && request->StillWaiting()) PostMessageW(request->m_window, WM_CLOSE, 0, 0);
}

}  // namespace

bool NewTrayToken(uint64_t* token) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(token), sizeof(*token), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        0)
      return false;
    if (*token != 0) return true;
  }
  return false;
}

HINSTANCE TrayResourceInstance() {
  HMODULE self = GetModuleHandleSelf();
  return self ? self : GetModuleHandleW(nullptr);
}

bool ParseTrayAnswer(const COPYDATASTRUCT* data, uint64_t token, tag_PropertyList& answer) {
  if (token == 0 || !data || data->dwData != kTrayAnswerData || !data->lpData) return false;
  if (data->cbData <= 4 || data->cbData > kTrayMaxAnswerBytes) return false;
  answer = tag_PropertyList();
  if (!ParsePropertyList(answer, data->lpData, data->cbData)) return false;
  // The payload must be exactly one list: trailing bytes mean it is not an answer.
  std::string again;
  SerializePropertyList(answer, again);
  if (again.size() != data->cbData) return false;
  uint64_t echoed = 0;
  return FindItem(answer, kTrayItemObject, PT_UINT64, &echoed, sizeof(echoed)) && echoed == token;
}

bool IsProgressFor(UINT message, WPARAM wParam, LPARAM lParam, uint64_t token) {
  if (token == 0 || !IsTrayProgressMessage(message)) return false;
  // wParam carries the high half of the token, lParam the low half.
  uint64_t named = (static_cast<uint64_t>(wParam) << 32) | (static_cast<uint64_t>(lParam) & 0xFFFFFFFFu);
  return named == token;
}

CTrayUi::~CTrayUi() {
  if (m_event) CloseHandle(m_event);
}

void CTrayUi::AddRef() { InterlockedIncrement(&m_refs); }

void CTrayUi::Release() {
  if (InterlockedDecrement(&m_refs) == 0) delete this;
}

void CTrayUi::StoreAnswer(tag_PropertyList& answer) {
  RemoveEnvelopeItems(answer);
  if (m_answered == kTrayNoAnswer) {
    m_message = std::move(answer);
    InterlockedExchange(&m_answered, kTrayAnswerStored);
  }
  if (m_event) SetEvent(m_event);
}

void CTrayUi::OnProgress(UINT message) {
  if (message == kTrayMsgReceived) {
    InterlockedCompareExchange(&m_trayState, kTrayStateReceived, kTrayStateNone);
  } else if (message == kTrayMsgInProgress) {
    InterlockedCompareExchange(&m_trayState, kTrayStateInProgress, kTrayStateNone);
    InterlockedCompareExchange(&m_trayState, kTrayStateInProgress, kTrayStateReceived);
  } else if (message == kTrayMsgFinished) {
    InterlockedExchange(&m_trayState, kTrayStateFinished);
  }
  if (m_event) SetEvent(m_event);
}

bool CTrayUi::TimeLimitPassed(DWORD start) const {
  DWORD limit = m_timeLimit;
  if (m_trayState == kTrayStateNone && m_ackLimit < limit) limit = m_ackLimit;
  if (limit == kTrayNoTimeLimit) return false;
  DWORD now = GetTickCount();
  return now < start || now - start >= limit;
}

BOOL CTrayUi::Send(const tag_PropertyList& request, tag_PropertyList* answer) {
  if (InterlockedCompareExchange(&m_sent, 1, 0) != 0) return FALSE;
  if (!NewTrayToken(&m_token)) return FALSE;
  try {
    m_message = request;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  if (m_mode == 2) return RunDialog(answer);
  if (m_mode == 1) {
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_event) return FALSE;
  }
  BOOL result = StartSender(answer);
  QuitAnswerWindow();
  return result;
}

BOOL CTrayUi::StartSender(tag_PropertyList* answer) {
  AddRef();
  HANDLE thread = StartModuleThread(TraySenderThread, this, true);
  if (!thread) {
    Release();
    return FALSE;
  }
  BOOL result = WaitForSender(thread, answer);
  CloseHandle(thread);
  return result;
}

BOOL CTrayUi::WaitForSender(HANDLE thread, tag_PropertyList* answer) {
  switch (m_mode) {
    case 1: return WaitForAnswer(thread, answer);
    case 3: return WaitForSingleObject(thread, m_sendWait) == WAIT_OBJECT_0;
    case 4: return TRUE;
    default: return FALSE;
  }
}

BOOL CTrayUi::WaitForAnswer(HANDLE thread, tag_PropertyList* answer) {
  HANDLE handles[2] = {m_event, thread};
  DWORD start = GetTickCount();
  for (;;) {
    DWORD woke = WaitForMultipleObjects(2, handles, FALSE, kTrayWaitTickMs);
    if (woke == WAIT_OBJECT_0) {
      if (m_answered == kTrayAnswerStored || m_trayState == kTrayStateFinished) break;
      if (m_trayState == kTrayStateReceived || m_trayState == kTrayStateInProgress) start = GetTickCount();
      continue;
    }
    if (woke != WAIT_TIMEOUT) break;  // the sender ended, or the wait failed
    if (TimeLimitPassed(start) || !TrayStillRunning()) break;
  }
  return HandOutAnswer(answer);
}

bool CTrayUi::TrayStillRunning() {
  if (!SuiteWindow()) return false;
  if (!m_isTrayRunningFound) {
    m_isTrayRunning = FindIsTrayRunning();
    m_isTrayRunningFound = m_isTrayRunning != nullptr;
  }
  return !m_isTrayRunning || m_isTrayRunning() != 0;
}

BOOL CTrayUi::HandOutAnswer(tag_PropertyList* answer) {
  if (m_answered != kTrayAnswerStored) return FALSE;
  try {
    if (answer) *answer = m_message;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  InterlockedCompareExchange(&m_answered, kTrayAnswerHandedOut, kTrayAnswerStored);
  return TRUE;
}

void CTrayUi::QuitAnswerWindow() {
  InterlockedExchange(&m_waitOver, 1);
  HWND window = m_window;
  if (window && IsWindow(window)) PostMessageW(window, WM_QUIT, 0, 0);
}

BOOL CTrayUi::RunDialog(tag_PropertyList* answer) {
  // The dialog disables its owner until it ends: nothing is asked of a
  // suite that could not answer.
  if (!TrayStillRunning()) return FALSE;
  CTrayUiMsgDlg dialog(this);
  dialog.DoModal(TrayResourceInstance(), m_owner);
  BOOL result = HandOutAnswer(answer);
  QuitAnswerWindow();
  return result;
}

DWORD WINAPI TraySenderThread(LPVOID param) {
  CTrayUi* request = static_cast<CTrayUi*>(param);
  NoThrow([&] { RunSender(request); });
  // In mode 2 the window is the dialog, which belongs to the waiting thread.
  if (request->m_mode == 1) {
    HWND window = static_cast<HWND>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&request->m_window), nullptr));
    if (window) DestroyWindow(window);
  }
  request->Release();
  return 0;
}

LRESULT CALLBACK AnswerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CTrayUi* request = reinterpret_cast<CTrayUi*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Once the requester stopped waiting, nothing more is taken for it.
  if (request && !request->StillWaiting()) request = nullptr;
  if (request && IsTrayAnswer(message, lParam)) {
    NoThrow([&] {
      tag_PropertyList answer;
      if (ParseTrayAnswer(reinterpret_cast<const COPYDATASTRUCT*>(lParam), request->m_token, answer))
        request->StoreAnswer(answer);
    });
  } else if (request && IsProgressFor(message, wParam, lParam, request->m_token)) {
    request->OnProgress(message);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

INT_PTR CTrayUiMsgDlg::DoModal(HINSTANCE instance, HWND owner) {
  return DialogBoxParamW(instance, MAKEINTRESOURCEW(kTrayDialogId), owner, GetDialogProc(),
                         reinterpret_cast<LPARAM>(this));
}

DLGPROC CTrayUiMsgDlg::GetDialogProc() { return DialogProc; }

void CTrayUiMsgDlg::OnFinalMessage(HWND) {}

void CTrayUiMsgDlg::CloseDialog() { EndDialog(m_hWnd, kDialogClosedResult); }

INT_PTR CALLBACK CTrayUiMsgDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    reinterpret_cast<CTrayUiMsgDlg*>(lParam)->m_hWnd = window;
  }
  CTrayUiMsgDlg* dialog = reinterpret_cast<CTrayUiMsgDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  if (!dialog) return FALSE;
  // A message whose handling failed counts as not handled.
  return NoThrow<INT_PTR>(FALSE, [&]() -> INT_PTR {
    LRESULT result = 0;
    BOOL handled = dialog->ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_NCDESTROY) dialog->OnFinalMessage(window);
    return handled ? (message == WM_INITDIALOG ? result : TRUE) : FALSE;
  });
}

BOOL CTrayUiMsgDlg::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      result = TRUE;
      return TRUE;
    case WM_TIMER:
      if (wParam == kDialogTimerId && (m_request->TimeLimitPassed(m_start) || !m_request->TrayStillRunning()))
        PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
      return TRUE;
    case WM_COPYDATA:
      if (IsTrayAnswer(message, lParam)) OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      return TRUE;
    case WM_CLOSE:
      CloseDialog();
      return TRUE;
    default:
      break;
  }
  if (!IsProgressFor(message, wParam, lParam, m_request->m_token)) return FALSE;
  m_request->OnProgress(message);
  if (message == kTrayMsgFinished)
    PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
  else
    m_start = GetTickCount();  // the tray is working on it: the wait starts again
  return TRUE;
}

void CTrayUiMsgDlg::OnInitDialog() {
  // Out of sight before the sender names the dialog to the tray.
  SetWindowPos(m_hWnd, nullptr, -200, -200, 1, 1, SWP_NOZORDER | SWP_NOACTIVATE);
  m_request->m_window = m_hWnd;
  m_request->AddRef();
  HANDLE thread = StartModuleThread(TraySenderThread, m_request, true);
  if (thread)
    CloseHandle(thread);
  else
    m_request->Release();
  m_start = GetTickCount();
  SetTimer(m_hWnd, kDialogTimerId, kTrayWaitTickMs, nullptr);
}

void CTrayUiMsgDlg::OnCopyData(const COPYDATASTRUCT* data) {
  tag_PropertyList answer;
  if (!ParseTrayAnswer(data, m_request->m_token, answer)) return;
  m_request->StoreAnswer(answer);
  PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
}
