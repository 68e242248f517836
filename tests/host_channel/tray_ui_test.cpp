// The tray channel against a tray inside this process, so that each test can
// script exactly what the "tray" sends back, hostile answers included.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/suite_window.h"
#include "host_channel/tray_test_support.h"

namespace {

struct SeenRequest {
  DWORD dwData = 0;
  std::string tag;
  tag_PropertyList list;
  HWND answerWindow = nullptr;
  uint64_t object = 0;
};

// A window of the suite's monitor class on its own thread. Each request is
// recorded; the script then runs on a worker thread, or inside the
// WM_COPYDATA handler when `inHandler` is set (the sender stays blocked).
class FakeTray {
 public:
  using Script = std::function<void(const SeenRequest&)>;

  explicit FakeTray(Script script, bool inHandler = false) : script_(std::move(script)), inHandler_(inHandler) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, ready] { Run(ready); });
    WaitForSingleObject(ready, 10000);
    CloseHandle(ready);
  }
  ~FakeTray() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    for (std::thread& t : workers_) t.join();
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void JoinWorkers() {
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    FakeTray* self = reinterpret_cast<FakeTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
      self->OnRequest(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      return 1;
    }
    if (message == WM_CLOSE) {
      DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  void OnRequest(const COPYDATASTRUCT* data) {
    SeenRequest seen;
    seen.dwData = data->dwData;
    const char* bytes = static_cast<const char*>(data->lpData);
    if (data->cbData >= 4) {
      seen.tag.assign(bytes, 4);
      ParsePropertyList(seen.list, bytes + 4, data->cbData - 4);
    }
    uint32_t window = 0;
    FindItem(seen.list, "_msgwnd_64", PT_UINT32, &window, 4);
    seen.answerWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    FindItem(seen.list, "_obj_64", PT_UINT64, &seen.object, 8);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(seen);
    }
    if (!script_) return;
    if (inHandler_)
      script_(seen);
    else
      workers_.emplace_back(script_, seen);
  }
  void Run(HANDLE ready) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSuiteWindowClass;
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, kSuiteWindowClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  Script script_;
  bool inHandler_;
  HWND window_ = nullptr;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

tag_PropertyList Request() {
  tag_PropertyList list;
  AddPropertyAStr(list, "_type_", "urlquery");
  AddPropertyU32(list, "level", 2);
  return list;
}

BOOL SendOnce(uint32_t mode, uint32_t timeLimit, tag_PropertyList* answer) {
  CTrayUi* request = new CTrayUi;
  request->m_mode = mode;
  request->m_timeLimit = timeLimit;
  BOOL result = request->Send(Request(), answer);
  request->Release();
  return result;
}

class TrayUi : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTrayRunning(1);
    // This process's window stands in for the suite's.
    SetSuiteProcessTest([](DWORD processId) { return processId == GetCurrentProcessId(); });
  }
  void TearDown() override { SetSuiteProcessTest(nullptr); }
};

TEST_F(TrayUi, Mode1RequestEnvelopeAndAnswer) {
  FakeTray tray([](const SeenRequest& r) {
    tag_PropertyList answer;
    AddPropertyU64(answer, "_obj_64", r.object);
    AddPropertyU32(answer, "_msgwnd_64", 1);
    AddPropertyU32(answer, "_msgwnd_", 2);
    AddPropertyU32(answer, "userresp", 3);
    std::string bytes;
    SerializePropertyList(answer, bytes);
    SendCopyData(r.answerWindow, kTrayAnswerData, bytes);
  });
  tag_PropertyList answer;
  ASSERT_TRUE(SendOnce(1, kTrayNoTimeLimit, &answer));
  EXPECT_EQ(3u, FindU32(answer, "userresp"));
  EXPECT_EQ(nullptr, FindPropertyItem(answer, "_obj_64", PT_UINT64));
  EXPECT_EQ(nullptr, FindPropertyItem(answer, "_msgwnd_", PT_UINT32));
  EXPECT_NE(nullptr, FindPropertyItem(answer, "_msgwnd_64", PT_UINT32)) << "only the exact key \"_msgwnd_\" is removed";

  std::vector<SeenRequest> seen = tray.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(kSuiteMessageData, seen[0].dwData);
  EXPECT_EQ("IUGM", seen[0].tag);
  ASSERT_EQ(4u, seen[0].list.items.size());
  EXPECT_EQ("_type_", seen[0].list.items[0].Key);
  EXPECT_EQ("_msgwnd_64", seen[0].list.items[2].Key);
  EXPECT_EQ(static_cast<uint32_t>(PT_UINT32), seen[0].list.items[2].Type);
  EXPECT_EQ("_obj_64", seen[0].list.items[3].Key);
  EXPECT_EQ(static_cast<uint32_t>(PT_UINT64), seen[0].list.items[3].Type);
  EXPECT_NE(0u, seen[0].object);
}

TEST_F(TrayUi, AnswerWindowIsMessageOnlyOfItsClass) {
  std::atomic<bool> checked{false};
  FakeTray tray([&](const SeenRequest& r) {
    wchar_t name[64] = {};
    GetClassNameW(r.answerWindow, name, 64);
    EXPECT_STREQ(kTrayAnswerWindowClass, name);
    EXPECT_EQ(r.answerWindow, FindWindowExW(HWND_MESSAGE, nullptr, kTrayAnswerWindowClass, nullptr))
        << "a message-only window";
    checked = true;
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 1));
  });
  EXPECT_TRUE(SendOnce(1, kTrayNoTimeLimit, nullptr)) << "a null answer is allowed";
  EXPECT_TRUE(checked);
}

TEST_F(TrayUi, HostileAnswersAndProgressAreIgnored) {
  FakeTray tray([](const SeenRequest& r) {
    HWND w = r.answerWindow;
    tag_PropertyList noObject;
    AddPropertyU32(noObject, "userresp", 100);
    std::string bytes;
    SerializePropertyList(noObject, bytes);
    SendCopyData(w, kTrayAnswerData, bytes);                              // no "_obj_64"
    SendCopyData(w, kTrayAnswerData, AnswerBytes(r.object + 16, 101));    // another request
    std::string good = AnswerBytes(r.object, 102);
    SendCopyData(w, kTrayAnswerData, good.substr(0, good.size() - 1));    // truncated
    SendCopyData(w, kTrayAnswerData, good + "trailing");                  // more than one list
    SendCopyData(w, kSuiteMessageData, good);                             // not an answer envelope
    SendCopyData(w, kTrayAnswerData, good.substr(0, 4));                  // four bytes
    std::string version2 = good;
    version2[0] = 2;
    SendCopyData(w, kTrayAnswerData, version2);
    tag_PropertyList wrongType;
    AddPropertyU32(wrongType, "_obj_64", static_cast<uint32_t>(r.object));
    SerializePropertyList(wrongType, bytes);
    SendCopyData(w, kTrayAnswerData, bytes);                              // "_obj_64" of the wrong type
    PostProgress(w, kTrayMsgFinished, r.object + 8);                      // finished, for another request
    PostProgress(w, kTrayMsgFinished, r.object ^ (1ull << 40));
    Sleep(300);
    SendCopyData(w, kTrayAnswerData, AnswerBytes(r.object, 7));
  });
  tag_PropertyList answer;
  ASSERT_TRUE(SendOnce(1, 10000, &answer));
  EXPECT_EQ(7u, FindU32(answer, "userresp"));
}

TEST_F(TrayUi, FirstAnswerWins) {
  FakeTray tray([](const SeenRequest& r) {
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 1));
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 2));
  }, true);
  tag_PropertyList answer;
  ASSERT_TRUE(SendOnce(1, kTrayNoTimeLimit, &answer));
  EXPECT_EQ(1u, FindU32(answer, "userresp"));
}

TEST_F(TrayUi, FinishedWithoutAnswerEndsMode1) {
  FakeTray tray([](const SeenRequest& r) { PostProgress(r.answerWindow, kTrayMsgFinished, r.object); });
  EXPECT_FALSE(SendOnce(1, kTrayNoTimeLimit, nullptr));
}

// The suite registered its own query function, so the monitor module is not
// loaded: the suite's window alone says whether the tray runs. The wait is
// never what loads the module.
TEST_F(TrayUi, WithoutTheMonitorModuleTheSuitesWindowDecides) {
  while (HMODULE warder = GetModuleHandleW(WarderPath().c_str())) FreeLibrary(warder);
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    // An answer after the wait's first ticks.
    FakeTray tray([](const SeenRequest& r) {
      Sleep(1200);
      SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 4));
    });
    tag_PropertyList answer;
    ASSERT_TRUE(SendOnce(mode, kTrayNoTimeLimit, &answer)) << "the tray was not asked, or not waited for";
    EXPECT_EQ(4u, FindU32(answer, "userresp"));
    EXPECT_EQ(1u, tray.Requests().size());
  }
  // A silent tray: the wait goes on until the suite's window goes away.
  auto tray = std::make_unique<FakeTray>(nullptr);
  std::thread closer([&] {
    for (int i = 0; i < 100 && tray->Requests().empty(); ++i) Sleep(50);
    Sleep(1200);
    tray.reset();
  });
  CTrayUi* request = new CTrayUi;
  const DWORD start = GetTickCount();
  EXPECT_FALSE(request->Send(Request(), nullptr));
  EXPECT_GE(GetTickCount() - start, 1200u) << "the wait ended while the suite's window was there";
  closer.join();
  EXPECT_FALSE(request->TrayStillRunning()) << "no suite window: no tray";
  request->Release();
  EXPECT_EQ(nullptr, GetModuleHandleW(WarderPath().c_str()));
}

// "_obj_64" carries a random value, not the request's address: an answer
// or a progress message that names the address is no message at all.
TEST_F(TrayUi, RequestsAreNamedByARandomValue) {
  std::vector<uint64_t> addresses;
  for (int i = 0; i < 2; ++i) {
    CTrayUi* request = new CTrayUi;
    request->m_timeLimit = 10000;
    const uint64_t address = reinterpret_cast<uintptr_t>(request);
    addresses.push_back(address);
    FakeTray tray([address](const SeenRequest& r) {
      SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(address, 2));
      PostProgress(r.answerWindow, kTrayMsgFinished, address);
      Sleep(700);  // past a wait tick
      SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 1));
    });
    tag_PropertyList answer;
    EXPECT_TRUE(request->Send(Request(), &answer));
    request->Release();
    EXPECT_EQ(1u, FindU32(answer, "userresp"));
    tray.JoinWorkers();
    ASSERT_EQ(1u, tray.Requests().size());
    const uint64_t token = tray.Requests()[0].object;
    EXPECT_NE(address, token);
    EXPECT_NE(0u, token);
    addresses.push_back(token);
  }
  EXPECT_NE(addresses[1], addresses[3]) << "two requests, two values";
}

// A suite window that does not take the request within one send's limit
// gets it again; the question is answered once the window takes messages.
TEST_F(TrayUi, ARequestTheWindowDidNotTakeIsSentAgain) {
  std::atomic<int> seen{0};
  FakeTray tray([&](const SeenRequest& r) {
    if (seen++ == 0) {
      Sleep(kTraySendLimitMs + 1000);  // the sender's send runs out meanwhile
      return;
    }
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 3));
  }, true);
  tag_PropertyList answer;
  ASSERT_TRUE(SendOnce(1, 20000, &answer));
  EXPECT_EQ(3u, FindU32(answer, "userresp"));
  std::vector<SeenRequest> requests = tray.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(requests[0].object, requests[1].object) << "the same request, sent again";
}

// The sender thread's reference keeps the request alive for an answer that
// arrives after the waiter gave up.
class ObservedTrayUi : public CTrayUi {
 public:
  explicit ObservedTrayUi(std::atomic<LONG>* answeredAtDeath) : answeredAtDeath_(answeredAtDeath) {}
  ~ObservedTrayUi() override { *answeredAtDeath_ = m_answered; }

 private:
  std::atomic<LONG>* answeredAtDeath_;
};

TEST_F(TrayUi, LateAnswerIsNotTaken) {
  FakeTray tray([](const SeenRequest& r) {
    Sleep(1800);  // the sender stays blocked in its send meanwhile
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 5));
  }, true);
  std::atomic<LONG> answeredAtDeath{-1};
  CTrayUi* request = new ObservedTrayUi(&answeredAtDeath);
  request->m_timeLimit = 1000;
  tag_PropertyList answer;
  EXPECT_FALSE(request->Send(Request(), &answer));
  EXPECT_TRUE(answer.items.empty());
  request->Release();
  for (int i = 0; i < 100 && answeredAtDeath == -1; ++i) Sleep(100);
  EXPECT_EQ(kTrayNoAnswer, answeredAtDeath.load()) << "freed by the sender thread; nobody waited for the answer";
}

TEST_F(TrayUi, SendingModesWithoutAnswer) {
  struct Case {
    uint32_t mode;
    BOOL result;
  } cases[] = {{3, TRUE}, {4, TRUE}, {5, FALSE}, {0, FALSE}};
  for (const Case& c : cases) {
    FakeTray tray(nullptr);
    EXPECT_EQ(c.result, SendOnce(c.mode, kTrayNoTimeLimit, nullptr)) << c.mode;
    for (int i = 0; i < 50 && tray.Requests().empty(); ++i) Sleep(100);
    std::vector<SeenRequest> seen = tray.Requests();
    ASSERT_EQ(1u, seen.size()) << c.mode;
    EXPECT_EQ(2u, seen[0].list.items.size()) << "no answer is expected: no envelope items";
  }
  FakeTray slow([](const SeenRequest&) { Sleep(2500); }, true);
  EXPECT_FALSE(SendOnce(3, kTrayNoTimeLimit, nullptr)) << "mode 3 waits 1000 ms for the sender";
}

TEST_F(TrayUi, Mode2HostileThenAnswer) {
  FakeTray tray([](const SeenRequest& r) {
    wchar_t name[64] = {};
    GetClassNameW(r.answerWindow, name, 64);
    EXPECT_STREQ(L"#32770", name) << "the answer window is the dialog";
    PostProgress(r.answerWindow, kTrayMsgFinished, r.object + 8);
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object + 8, 1));
    Sleep(200);
    SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 4));
  });
  tag_PropertyList answer;
  ASSERT_TRUE(SendOnce(2, 10000, &answer));
  EXPECT_EQ(4u, FindU32(answer, "userresp"));
}

// Tells when a request object is freed, that is when every thread that held
// it (the sender's included) has let go.
class FreedTrayUi : public CTrayUi {
 public:
  explicit FreedTrayUi(HANDLE freed) : freed_(freed) {}
  ~FreedTrayUi() override { SetEvent(freed_); }

 private:
  HANDLE freed_;
};

// The answer window's class registered first by the test: its creation
// takes longer than the wait's first 500 ms.
LRESULT CALLBACK SlowAnswerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) Sleep(1500);
  return AnswerWndProc(window, message, wParam, lParam);
}

TEST_F(TrayUi, TheSenderEndsWhenTheWaitStopsBeforeItsWindowExists) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = SlowAnswerWndProc;
  wc.hInstance = TrayResourceInstance();
  wc.lpszClassName = kTrayAnswerWindowClass;
  UnregisterClassW(kTrayAnswerWindowClass, wc.hInstance);  // an earlier request's
  ASSERT_NE(0, RegisterClassW(&wc));
  FakeTray tray(nullptr);
  SetTrayRunning(0);  // the first time-out ends the wait
  HANDLE freed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CTrayUi* request = new FreedTrayUi(freed);
  EXPECT_FALSE(request->Send(Request(), nullptr));
  request->Release();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(freed, 20000)) << "the sender thread still holds the request";
  EXPECT_TRUE(tray.Requests().empty()) << "nothing is sent once the wait is over";
  CloseHandle(freed);
  UnregisterClassW(kTrayAnswerWindowClass, wc.hInstance);
}

// Mode 2 on a thread of its own, so that a dialog that never ends fails
// the test instead of holding it.
struct ModalSend {
  explicit ModalSend(CTrayUi* request) : request_(request) {
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  // True when Send came back within 30 s.
  bool Ended() { return WaitForSingleObject(thread_, 30000) == WAIT_OBJECT_0; }
  static DWORD WINAPI Run(LPVOID param) {
    ModalSend* self = static_cast<ModalSend*>(param);
    self->result = self->request_->Send(Request(), &self->answer);
    self->request_->Release();
    return 0;
  }
  CTrayUi* request_;
  HANDLE thread_;
  BOOL result = -1;
  tag_PropertyList answer;
};

TEST_F(TrayUi, Mode2EndsWithTheTrayAndWithoutASignOfLife) {
  struct Case {
    const char* what;
    int runningBefore;      // what IsTraystupidRealRunning answers before the request
    bool stopOnRequest;     // the tray stops running once the request arrived
    bool progressAndAnswer; // 1316 at once, the answer 1500 ms later
    uint32_t ackLimit;
    size_t requests;
    BOOL result;
  } cases[] = {
      {"tray not running: nothing is asked", 0, false, false, kTrayNoTimeLimit, 0, FALSE},
      {"tray stops running while waiting", 1, true, false, kTrayNoTimeLimit, 1, FALSE},
      {"no sign of life within the first limit", 1, false, false, 500, 1, FALSE},
      {"the first limit ends with the first progress message", 1, false, true, 500, 1, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTrayRunning(c.runningBefore);
    FakeTray tray([&](const SeenRequest& r) {
      if (c.stopOnRequest) SetTrayRunning(0);
      if (!c.progressAndAnswer) return;
      PostProgress(r.answerWindow, kTrayMsgInProgress, r.object);
      Sleep(1500);
      SendCopyData(r.answerWindow, kTrayAnswerData, AnswerBytes(r.object, 9));
    });
    CTrayUi* request = new CTrayUi;
    request->m_mode = 2;
    request->m_ackLimit = c.ackLimit;
    ModalSend send(request);
    ASSERT_TRUE(send.Ended()) << "the dialog never ended";
    EXPECT_EQ(c.result, send.result);
    if (c.result) {
      EXPECT_EQ(9u, FindU32(send.answer, "userresp"));
    }
    tray.JoinWorkers();
    EXPECT_EQ(c.requests, tray.Requests().size());
  }
}

TEST_F(TrayUi, Mode2DialogIsInvisibleAndEndsAtTheLimit) {
  RECT rect = {};
  FakeTray tray([&](const SeenRequest& r) { GetWindowRect(r.answerWindow, &rect); }, true);
  DWORD start = GetTickCount();
  EXPECT_FALSE(SendOnce(2, 1000, nullptr));
  EXPECT_GE(GetTickCount() - start, 1000u);
  ASSERT_EQ(1u, tray.Requests().size()) << "the request never reached the tray";
  EXPECT_EQ(-200, rect.left);
  EXPECT_EQ(-200, rect.top);
  EXPECT_EQ(1, rect.right - rect.left);
  EXPECT_EQ(1, rect.bottom - rect.top);
}

}  // namespace

namespace {

BOOL CALLBACK CountName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST(TrayDialogResource, TheModulesOneDialogTemplate) {
  HMODULE dll = LoadLibraryExW((ExeDir() + L"\\..\\Tolmar64.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, dll);
  int dialogs = 0;
  EnumResourceNamesW(dll, RT_DIALOG, CountName, reinterpret_cast<LONG_PTR>(&dialogs));
  EXPECT_EQ(1, dialogs);
  HRSRC found = FindResourceExW(dll, RT_DIALOG, MAKEINTRESOURCEW(kTrayDialogId), 2052);
  ASSERT_NE(nullptr, found);
  const unsigned char* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(dll, found)));
  // DLGTEMPLATEEX: version 1, signature 0xFFFF, help id 0, extended style 0,
  // style 0x80000040, no items, (0, 0) 9 x 9, no menu, no class, no title,
  // 9 point, weight 400, not italic, character set 134, "SimSun".
  const unsigned char expected[] = {
      0x01, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x90, 0x01, 0x00, 0x86,
      'S', 0, 'i', 0, 'm', 0, 'S', 0, 'u', 0, 'n', 0, 0, 0};
  ASSERT_EQ(sizeof(expected), SizeofResource(dll, found));
  EXPECT_EQ(0, memcmp(expected, bytes, sizeof(expected)));
  FreeLibrary(dll);
}

}  // namespace
