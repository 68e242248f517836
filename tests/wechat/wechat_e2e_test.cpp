// WeChat from real processes, through tolmar-inject.exe: the test client
// (WeChat.exe, Weixin.exe) with its test "WeChatWin.dll", and the built-in
// browser's main process (the test host as WeChatAppEx.exe, version
// 3.9.6.43) that loads its test "flue.dll" late and navigates. The stand-in
// "warder64.dll" beside the module gives the verdicts and logs the queries;
// tolmar-console.exe is the suite's window and tray; "chrmweb.dat" is made
// with tolmar-hookpoints.exe; warning addresses are opened with
// tolmar-warntoken.exe.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_support.h"
#include "wechat/wechat_support.h"

using namespace e2e;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The Windows version Wine reports to one program name while it lives.
class Personality {
 public:
  Personality(const wchar_t* exe, const wchar_t* version) {
    registry_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + exe).c_str(), L"Version", version);
  }

 private:
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

// Class 3 for the messenger's question and for the built-in browser.
const char kDangerRule[] = "bad.example result=1 category=4 flags=0x80000\n";

class WeChatWorld {
 public:
  explicit WeChatWorld(const std::wstring& trayOptions) : world_(trayOptions) {
    world_.MakeConsumerProduct();
    world_.TrustTestMaker();
    CopyFileW((BinDir() + L"\\host_channel\\warder64.dll").c_str(), (world_.ModuleDir() + L"\\warder64.dll").c_str(),
              FALSE);
    Rules(kDangerRule);
  }
  bool Ready() const { return world_.ConsoleReady(); }
  World& world() { return world_; }
  void Rules(const std::string& rules) { WriteFileBytes(world_.ModuleDir() + L"\\warder64.rules", rules); }
  std::vector<std::string> Queries() const { return Lines(ReadFileBytes(world_.ModuleDir() + L"\\warder64.log")); }

  // The client under a host name, beside its WeChatWin.dll.
  HostRun Client(const wchar_t* hostName, const std::wstring& ops, bool inject = true) {
    return Program(hostName, L"wechat_host.exe", L"WeChatWin.dll", ops, inject);
  }
  // The browser's main process, beside its flue.dll.
  HostRun Browser(const std::wstring& ops, bool inject = true, const wchar_t* hostName = L"WeChatAppEx.exe") {
    return Program(hostName, L"testhost_v3963.exe", L"flue.dll", ops, inject);
  }

 private:
  HostRun Program(const wchar_t* hostName, const wchar_t* program, const wchar_t* module, const std::wstring& ops,
                  bool inject) {
    DeleteFileW((world_.ModuleDir() + L"\\warder64.log").c_str());
    std::wstring host = world_.HostCopy(hostName, program);
    folder_ = host.substr(0, host.rfind(L'\\'));
    CopyFileW((BinDir() + L"\\wechat\\" + module).c_str(), (folder_ + L"\\" + module).c_str(), FALSE);
    std::wstring arguments = ops;
    for (size_t at; (at = arguments.find(L"%FOLDER%")) != std::wstring::npos;) arguments.replace(at, 8, folder_);
    return world_.RunProgram(host, arguments, inject);
  }

  World world_;
  std::wstring folder_;
};

std::vector<std::string> TrayRequests(const HostRun& run) {
  std::vector<std::string> out;
  for (const std::string& line : run.reports)
    if (Contains(line, "\"tag\":\"IUGM\"")) out.push_back(line);
  return out;
}

std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) != 0) out.push_back(line);
  return out;
}

// The clicks: a first release finds the text view's table, the second the
// message control's, and patches its entry 40 (32 to 39 are equal).
const std::wstring kFindTables = L"window , focus textview , click 0 x , focus message , click 0 x , hooks";

TEST(WeChatE2e, ABlockedLinkSwallowsTheClick) {
  WeChatWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  HostRun run = w.Client(L"WeChat.exe", L"window , focus textview , click 0 http://bad.example/a , hooks , "
                                        L"focus message , click 0 \"see http://bad.example/a now\" , hooks , "
                                        L"click 3 http://bad.example/b , click 0 http://bad.example/abcdefghij 10 , "
                                        L"click 1 http://bad.example/c");
  ASSERT_EQ(13u, run.host.size()) << run.exitCode;
  EXPECT_EQ("window WeChatMainWndForPC atom=1 window=1", run.host[0]);
  EXPECT_EQ("click value=0 base result=0x0", run.host[1]);  // the text view's own entry
  EXPECT_EQ("hooks window=1 method=0", run.host[3]);        // one table is not enough
  // The link is blocked: the method does not run and the caller finds every
  // register, the result register and the flags as it set them.
  EXPECT_TRUE(Contains(run.host[4], "click value=0 ran=0 entry=- after=same ")) << run.host[4];
  EXPECT_TRUE(Contains(run.host[4], " error=0x2bad ")) << run.host[4];
  EXPECT_EQ("hooks window=1 method=1", run.host[6]);
  // Value 3 and a length field that does not fit the text pass unchecked.
  EXPECT_EQ("click value=3 ran=1 entry=same after=same result=0x4d53475400000003 error=0x600d text=http://bad.example/b",
            run.host[7]);
  EXPECT_EQ("click value=0 ran=1 entry=same after=same result=0x4d53475400000000 error=0x600d "
            "text=http://bad.example/abcdefghij",
            run.host[9]);
  EXPECT_TRUE(Contains(run.host[11], "click value=1 ran=0 entry=- after=same ")) << run.host[11];
  EXPECT_EQ((std::vector<std::string>{"warder_118\tim_wx\thttp://bad.example/a", "warder_118\tim_wx\thttp://bad.example/c"}),
            w.Queries());
  std::vector<std::string> requests = TrayRequests(run);
  ASSERT_EQ(2u, requests.size());
  EXPECT_TRUE(Contains(requests[0], "{\"key\":\"url\",\"type\":101,\"value\":\"http://bad.example/a\"},"
                                    "{\"key\":\"class\",\"type\":7,\"value\":3}"))
      << requests[0];
  EXPECT_EQ(0, run.exitCode);
}

TEST(WeChatE2e, AnAllowedLinkRunsTheMethodAsWithoutTheModule) {
  const std::wstring ops = L"window , focus textview , click 0 x , focus message , click 0 http://bad.example/a , "
                           L"click 2 \"http://bad.example/a b\" , click 0 http://good.example/";
  // The user's "open anyway". (A running tray that ends the question
  // without an answer keeps the link closed: see the URL tests.)
  for (const wchar_t* tray : {L"--tray-answer 2"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(tray)));
    WeChatWorld w(tray);
    ASSERT_TRUE(w.Ready());
    HostRun plain = w.Client(L"WeChat.exe", ops, false);
    HostRun hooked = w.Client(L"WeChat.exe", ops, true);
    EXPECT_EQ(plain.host, hooked.host) << "exit codes " << plain.exitCode << " " << hooked.exitCode;
    ASSERT_EQ(9u, hooked.host.size());
    EXPECT_TRUE(Contains(hooked.host[5], "ran=1 entry=same after=same")) << hooked.host[5];
    EXPECT_EQ((std::vector<std::string>{"warder_118\tim_wx\thttp://bad.example/a",
                                        "warder_118\tim_wx\thttp://bad.example/a",
                                        "warder_118\tim_wx\thttp://good.example/"}),
              w.Queries());
    EXPECT_EQ(2u, TrayRequests(hooked).size());
  }
}

TEST(WeChatE2e, OnlyReleasesInTheMainWindowClassStartTheSearch) {
  WeChatWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  // A class name that differs in letter case or by one more character.
  for (const wchar_t* name : {L"wechatmainwndforpc", L"WeChatMainWndForPCX"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    HostRun run = w.Client(L"WeChat.exe", L"window " + std::wstring(name) +
                                              L" , focus textview , click 0 x , focus message , click 0 http://bad.example/ , hooks");
    ASSERT_EQ(6u, run.host.size());
    EXPECT_EQ("hooks window=0 method=0", run.host.back());
    EXPECT_TRUE(Contains(run.host[3], "ran=1")) << run.host[3];
    EXPECT_TRUE(w.Queries().empty());
  }
  // Right-button and left-button-down messages, and releases in another
  // window class of the same procedure, find nothing; the next releases in
  // the main window find both tables.
  HostRun run = w.Client(L"WeChat.exe", L"window , other , focus textview , click-other 0 x , send WM_RBUTTONUP , "
                                        L"send WM_LBUTTONDOWN , focus message , click-other 0 x , send WM_RBUTTONUP , "
                                        L"send WM_RBUTTONDOWN , hooks , click 0 x , hooks , focus textview , click 0 x , hooks");
  std::vector<std::string> hooks;
  for (const std::string& line : run.host)
    if (line.rfind("hooks", 0) == 0) hooks.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"hooks window=1 method=0", "hooks window=1 method=0", "hooks window=1 method=1"}),
            hooks);
  // Weixin.exe gets no window-class monitor: nothing is patched or asked.
  HostRun weixin = w.Client(L"Weixin.exe", kFindTables + L" , click 0 http://bad.example/");
  ASSERT_EQ(8u, weixin.host.size());
  EXPECT_EQ("hooks window=0 method=0", weixin.host[5]);
  EXPECT_TRUE(Contains(weixin.host[6], "ran=1")) << weixin.host[6];
  EXPECT_TRUE(w.Queries().empty());
}

// --- WeChat's built-in browser ---------------------------------------------

class BrowserWorld : public WeChatWorld {
 public:
  BrowserWorld() : WeChatWorld(L"--tray-answer 2") {
    // The test warning service: its key and salt.
    const std::wstring keys = BinDir() + L"\\warnkey";
    auto text = [&](const wchar_t* name) { return Wide(ReadFileBytes(keys + L"\\" + name)); };
    registry_.SetString(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"PublicKey", text(L"service.pub").c_str());
    registry_.SetDword(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"KeyId", 1);
    registry_.SetString(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"SignSalt", text(L"sign.salt").c_str());
    HMODULE flue = LoadLibraryExW((BinDir() + L"\\wechat\\flue.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    rva_ = flue ? wechat::SectionRva(flue, wechat::kFlueSection) : 0;
    if (flue) FreeLibrary(flue);
  }
  uint32_t Rva() const { return rva_; }
  std::wstring HookPoints() { return world().ModuleDir() + L"\\chrmweb.dat"; }

  // chrmweb.dat from a description, made by the tool.
  bool WriteHookPoints(const std::string& description) {
    const std::wstring desc = world().Root() + L"\\chrmweb.txt";
    WriteFileBytes(desc, description);
    return RunTool(L"build " + Q(desc) + L" " + Q(HookPoints())).first == 0;
  }
  std::pair<long, std::string> RunTool(const std::wstring& arguments) {
    const std::wstring out = world().Root() + L"\\tool.out";
    ChildProcess tool;
    if (!tool.Start(Q(BinDir() + L"\\tolmar-hookpoints.exe") + L" " + arguments, out)) return {-1, ""};
    long code = tool.Wait(30000);
    return {code, ReadFileBytes(out)};
  }
  // What tolmar-warntoken.exe reads out of a warning address.
  std::string OpenWarning(const std::string& url) {
    const std::wstring file = world().Root() + L"\\warning.txt", out = world().Root() + L"\\warning.out";
    WriteFileBytes(file, url);
    const std::wstring keys = BinDir() + L"\\warnkey";
    ChildProcess tool;
    if (!tool.Start(Q(BinDir() + L"\\tolmar-warntoken.exe") + L" --key " + Q(keys + L"\\service.key") + L" --salt " +
                        Q(keys + L"\\sign.salt") + L" --file " + Q(file),
                    out))
      return "";
    tool.Wait(30000);
    return ReadFileBytes(out);
  }

 private:
  testutil::RegistryGuard registry_;
  uint32_t rva_ = 0;
};

// The browser's operations: a late load of "FLUE.DLL" by its full path (in
// upper case), its first bytes, then navigations.
HostRun Navigate(BrowserWorld& w, const std::vector<std::pair<std::wstring, std::wstring>>& navigations,
                 bool inject = true, const wchar_t* hostName = L"WeChatAppEx.exe") {
  std::wstring ops = L"load \"%FOLDER%\\FLUE.DLL\" , call flue.dll FlueEntryBytes x x";
  for (const auto& n : navigations) ops += L" , call flue.dll FlueNavigate " + n.first + L" " + Q(n.second);
  return w.Browser(ops, inject, hostName);
}

// The lines of one navigation: what the function saw, the object afterwards.
struct Navigation {
  std::string navigate, after;
};
std::vector<Navigation> Navigations(const HostRun& run) {
  std::vector<Navigation> out;
  for (size_t i = 0; i < run.host.size(); ++i)
    if (run.host[i].rfind("navigate ", 0) == 0)
      out.push_back({run.host[i], i + 1 < run.host.size() && run.host[i + 1].rfind("after ", 0) == 0 ? run.host[i + 1] : ""});
  return out;
}

std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

TEST(WeChatE2e, TheBrowserNavigatesToTheWarningPageInstead) {
  BrowserWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_NE(0u, w.Rva());
  ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
  const std::string bad = "http://bad.example/", badLong = "http://bad.example/" + std::string(40, 'l');
  HostRun run = Navigate(w, {{L"inline", Wide(bad)}, {L"long", Wide(badLong)}, {L"roomy", Wide(badLong)}});
  EXPECT_EQ(0, run.exitCode);
  ASSERT_FALSE(run.host.empty());
  EXPECT_EQ("load result=1 error=0", run.host[0]);
  EXPECT_EQ(0u, run.host[1].find("entry bytes=e9")) << run.host[1];  // patched at the late load
  std::vector<Navigation> navs = Navigations(run);
  ASSERT_EQ(3u, navs.size());
  EXPECT_EQ((std::vector<std::string>{"warder_119\tweixin_webmon\t" + bad, "warder_119\tweixin_webmon\t" + badLong,
                                      "warder_119\tweixin_webmon\t" + badLong}),
            w.Queries());
  // Inline and long without room: a new buffer for the call, and the
  // object's own text back afterwards.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string seen = Field(navs[i].navigate, "seen");
    EXPECT_EQ(0u, seen.find("https://warn.vornsafe.com/warn/?")) << navs[i].navigate;
    EXPECT_TRUE(Contains(navs[i].navigate, " args=same ")) << navs[i].navigate;
    EXPECT_EQ("https|warn.vornsafe.com|/warn/|" + seen.substr(seen.find('?') + 1), Field(navs[i].navigate, "parts"));
    EXPECT_EQ("navigate result=" + std::to_string(1000 + seen.size()) + " error=0xf1e",
              navs[i].navigate.substr(0, navs[i].navigate.find(" args=")));
    const std::string shown = w.OpenWarning(seen);
    for (const char* line : {"digest: ok", "  from = weixin_webmon", "  type = 3", "  ver = 3.9.6.43", ": equal"})
      EXPECT_TRUE(Contains(shown, line)) << line << "\n" << shown;
    EXPECT_TRUE(Contains(shown, i == 0 ? "  url = http%3A%2F%2Fbad%2Eexample%2F\r" : "  url = http%3A%2F%2Fbad%2Eexample%2Fllll"))
        << shown;
  }
  EXPECT_EQ("after form=inline text=" + bad + " parts=http|bad.example|/|-", navs[0].after);
  EXPECT_EQ("after form=long buffer=own text=" + badLong + " parts=http|bad.example|/" + std::string(40, 'l') + "|-",
            navs[1].after);
  // Long with room: the object keeps the warning address.
  EXPECT_EQ("after form=long buffer=own text=" + Field(navs[2].navigate, "seen") + " parts=" +
                Field(navs[2].navigate, "parts"),
            navs[2].after);
}

// A navigation function that moves the warning address out of its object
// and keeps it: the object stays empty as the function left it, and the
// text the browser holds is not freed under it (blocks of the same size
// made after the call do not overwrite it). Under both Windows versions.
TEST(WeChatE2e, TheBrowserKeepsAWarningAddressItTookFromTheObject) {
  for (const wchar_t* version : {L"win7", L"win10"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(version)));
    Personality personality(L"WeChatAppEx.exe", version);
    BrowserWorld w;
    ASSERT_TRUE(w.Ready());
    ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
    HostRun run = Navigate(w, {{L"take", L"http://bad.example/"}, {L"inline", L"http://bad.example/"}});
    EXPECT_EQ(0, run.exitCode);
    std::vector<Navigation> navs = Navigations(run);
    ASSERT_EQ(2u, navs.size());
    const std::string seen = Field(navs[0].navigate, "seen");
    EXPECT_EQ(0u, seen.find("https://warn.vornsafe.com/warn/?")) << navs[0].navigate;
    EXPECT_EQ("after form=inline text= parts=?|?|?|?", navs[0].after);
    auto taken = std::find_if(run.host.begin(), run.host.end(),
                              [](const std::string& l) { return l.rfind("taken ", 0) == 0; });
    ASSERT_NE(run.host.end(), taken);
    EXPECT_EQ("taken before=" + seen + " now=" + seen, *taken);
    // The monitor goes on as before.
    EXPECT_EQ(0u, Field(navs[1].navigate, "seen").find("https://warn.vornsafe.com/warn/?")) << navs[1].navigate;
    EXPECT_EQ("after form=inline text=http://bad.example/ parts=http|bad.example|/|-", navs[1].after);
  }
}

TEST(WeChatE2e, TheBrowserAsksOnlyAboutPlainWebAddresses) {
  BrowserWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
  // A byte above 127, another scheme, the vendor's own pages, harmless
  // addresses (two of them name a vendor page in their query or fragment,
  // which exempts nothing): the function runs as without the module.
  const std::vector<std::pair<std::wstring, std::wstring>> navigations = {
      {L"long", L"http://bad.example/\u00e9t\u00e9"},
      {L"inline", L"ftp://bad.example/"},
      {L"long", L"https://mp.weixin.qq.com/s?u=http://bad.example/"},
      {L"long", L"http://good.example/page"},
      {L"long", L"https://evil.example/login?next=//mp.weixin.qq.com/"},
      {L"long", L"https://evil.example/a#//res.wx.qq.com/"},
  };
  HostRun plain = Navigate(w, navigations, false);
  HostRun hooked = Navigate(w, navigations, true);
  EXPECT_EQ(Without(plain.host, "entry bytes"), Without(hooked.host, "entry bytes"));
  EXPECT_EQ((std::vector<std::string>{"warder_119\tweixin_webmon\thttp://good.example/page",
                                      "warder_119\tweixin_webmon\thttps://evil.example/login?next=//mp.weixin.qq.com/",
                                      "warder_119\tweixin_webmon\thttps://evil.example/a#//res.wx.qq.com/"}),
            w.Queries());
}

TEST(WeChatE2e, AFaultMakesTheMonitorStandDown) {
  BrowserWorld w;
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
  const std::wstring bad = L"http://bad.example/";
  // A URL object on a page that is not mapped; then a function that faults
  // while it navigates to the warning page.
  for (const wchar_t* first : {L"unmapped", L"fault"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(first)));
    HostRun run = Navigate(w, {{first, bad}, {L"inline", bad}, {L"long", bad}});
    EXPECT_EQ(0, run.exitCode);
    std::vector<Navigation> navs = Navigations(run);
    ASSERT_EQ(3u, navs.size());
    if (std::wstring(first) == L"fault") {
      // The call ended with 0; the object keeps the buffer it was given.
      EXPECT_EQ(0u, navs[0].navigate.find("navigate result=0 ")) << navs[0].navigate;
      EXPECT_EQ(0u, Field(navs[0].navigate, "seen").find("https://warn.vornsafe.com/warn/?"));
      EXPECT_TRUE(Contains(navs[0].after, "after form=long buffer=other text=https://warn.vornsafe.com/warn/?"))
          << navs[0].after;
      EXPECT_EQ(std::vector<std::string>{"warder_119\tweixin_webmon\thttp://bad.example/"}, w.Queries());
    } else {
      EXPECT_EQ("navigate result=1000 error=0xf1e args=same", navs[0].navigate);
      EXPECT_TRUE(w.Queries().empty());
    }
    // Every later call is only forwarded.
    EXPECT_EQ("navigate result=1019 error=0xf1e args=same seen=http://bad.example/ parts=http|bad.example|/|-",
              navs[1].navigate);
    EXPECT_EQ("after form=long buffer=own text=http://bad.example/ parts=http|bad.example|/|-", navs[2].after);
  }
}

TEST(WeChatE2e, TheHookPointFileDecidesWhatIsPatched) {
  BrowserWorld w;
  ASSERT_TRUE(w.Ready());
  const std::wstring bad = L"http://bad.example/";
  const std::string untouched = "entry bytes=0f1f440000e9";
  struct Case {
    const char* what;
    std::string description;  // empty: no file
    const wchar_t* host;
    bool patched;
  } cases[] = {
      {"the host's version", wechat::FlueDescription(w.Rva(), "3.9.6.43"), L"WeChatAppEx.exe", true},
      {"a pattern that does not match", wechat::FlueDescription(w.Rva(), "3.9.6.43", "0f1f440000e9cccccccce9f6ff00"),
       L"WeChatAppEx.exe", false},
      {"only the earlier range entry covers the version", wechat::FlueDescription(w.Rva(), "3.9.6.44"),
       L"WeChatAppEx.exe", false},
      {"no file", "", L"WeChatAppEx.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(w.HookPoints().c_str());
    if (!c.description.empty()) {
      ASSERT_TRUE(w.WriteHookPoints(c.description));
    }
    HostRun run = w.Browser(L"hooks , load \"%FOLDER%\\flue.dll\" , call flue.dll FlueEntryBytes x x , "
                            L"call flue.dll FlueNavigate inline " + Q(bad));
    ASSERT_LE(4u, run.host.size());
    // The MoveFileExW monitor is there whatever the file says.
    EXPECT_TRUE(std::find(run.host.begin(), run.host.end(), "hook kernel32.dll!MoveFileExW=1") != run.host.end());
    const std::string bytes = *std::find_if(run.host.begin(), run.host.end(),
                                            [](const std::string& l) { return l.rfind("entry bytes=", 0) == 0; });
    EXPECT_EQ(c.patched, bytes.rfind(untouched, 0) != 0) << bytes;
    EXPECT_EQ(c.patched ? 1u : 0u, w.Queries().size());
  }
  // A child process of the browser gets nothing.
  ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
  HostRun child = w.Browser(L"--type=renderer load \"%FOLDER%\\flue.dll\" , call flue.dll FlueEntryBytes x x , "
                            L"call flue.dll FlueNavigate inline " + Q(bad));
  EXPECT_EQ(0u, child.host[1].find(untouched)) << child.host[1];
  EXPECT_TRUE(w.Queries().empty());
  // Another product's jump over the first instruction: the pattern still
  // matches and the address is replaced.
  SetEnvironmentVariableW(L"FLUE_OTHER_PRODUCT", L"1");
  HostRun other = Navigate(w, {{L"inline", bad}});
  SetEnvironmentVariableW(L"FLUE_OTHER_PRODUCT", nullptr);
  std::vector<Navigation> navs = Navigations(other);
  ASSERT_EQ(1u, navs.size());
  EXPECT_EQ(0u, Field(navs[0].navigate, "seen").find("https://warn.vornsafe.com/warn/?")) << navs[0].navigate;
  EXPECT_EQ("after form=inline text=http://bad.example/ parts=http|bad.example|/|-", navs[0].after);
}

TEST(WeChatE2e, TheToolExplainsTheFile) {
  BrowserWorld w;
  ASSERT_TRUE(w.WriteHookPoints(wechat::FlueDescription(w.Rva(), "3.9.6.43")));
  const std::wstring file = Q(w.HookPoints()), flue = Q(BinDir() + L"\\wechat\\flue.dll");
  auto check = w.RunTool(L"check " + file);
  EXPECT_EQ(0, check.first);
  EXPECT_TRUE(Contains(check.second, "section 2: versions from 3.0.0.0 to 4.0.0.0, 2 entries")) << check.second;
  auto exact = w.RunTool(L"check " + file + L" 3.9.6.43");
  EXPECT_EQ(0, exact.first);
  EXPECT_TRUE(Contains(exact.second, "entry 1 wins: from 3.9.6.43 to none")) << exact.second;
  EXPECT_TRUE(Contains(exact.second, "URL object at +24")) << exact.second;
  auto outside = w.RunTool(L"check " + file + L" 4.0.0.1");
  EXPECT_EQ(2, outside.first);
  EXPECT_TRUE(Contains(outside.second, "refused: the host version is above the section's maximum")) << outside.second;
  auto dump = w.RunTool(L"dump " + file);
  EXPECT_EQ(0, dump.first);
  EXPECT_TRUE(Contains(dump.second, "pattern 0f1f440000e9cccccccce9f6ffff (N 7)")) << dump.second;
  // The exact entry's target carries the pattern; the range entry's target
  // lies past the end of the function's code section.
  auto match = w.RunTool(L"match " + file + L" 3.9.6.43 " + flue);
  EXPECT_EQ(0, match.first) << match.second;
  EXPECT_TRUE(Contains(match.second, "pattern matches")) << match.second;
  auto beyond = w.RunTool(L"match " + file + L" 3.9.6.42 " + flue);
  EXPECT_EQ(2, beyond.first) << beyond.second;
  EXPECT_TRUE(Contains(beyond.second, "refused: the target or the pattern lies outside the module's code section"))
      << beyond.second;
  auto mismatch = w.RunTool(L"match " + file + L" 3.9.6.43 " + Q(BinDir() + L"\\Tolmar64.dll"));
  EXPECT_EQ(3, mismatch.first) << mismatch.second;
  EXPECT_TRUE(Contains(mismatch.second, "pattern does not match")) << mismatch.second;

  // A record without a pattern is refused, wherever its target lies; one
  // with a pattern is matched only where flue.dll's code holds it.
  const std::string planted = "magic HKDW\nsection kind=1\nsection kind=2\nentry from=3.9.6.43 type=1\n";
  ASSERT_TRUE(w.WriteHookPoints(planted + "record target=0x7ffffff0\n"));
  auto bare = w.RunTool(L"check " + file + L" 3.9.6.43");
  EXPECT_EQ(2, bare.first) << bare.second;
  EXPECT_TRUE(Contains(bare.second, "target 0x7ffffff0, pattern none")) << bare.second;
  EXPECT_TRUE(Contains(bare.second, "refused: the record has no pattern")) << bare.second;
  ASSERT_TRUE(w.WriteHookPoints(planted + "record target=0x7ffffff0 pattern=" + wechat::kFluePattern + "\n"));
  auto distant = w.RunTool(L"match " + file + L" 3.9.6.43 " + flue);
  EXPECT_EQ(2, distant.first) << distant.second;
  EXPECT_TRUE(Contains(distant.second, "refused: the target or the pattern lies outside the module's image")) << distant.second;
}

}  // namespace
