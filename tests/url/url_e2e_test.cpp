// Web addresses opened from messengers, end to end: the test host runs as
// QQ.exe (ShellExecuteExW) and DingTalk.exe (CreateProcessW) with the module
// injected, the stand-in "warder64.dll" beside the module gives the
// verdicts and logs the queries, tolmar-console.exe is the suite's window
// and tray, and a recorder is registered both as the user's browser and as
// the system's http handler, so the record shows who opened an address.
// Runs under the Windows personality that TOLMAR_WINVER names (win7 when unset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "e2e/e2e_support.h"
#include "host/product_type.h"
#include "host/suite_registry.h"

using namespace e2e;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

const wchar_t kUserChoice[] = L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
const wchar_t kProgId[] = L"TolmarUrlE2eBrowser";
const char kDangerRule[] = "bad.example result=1 category=4\n";  // class 3

std::wstring Personality() {
  std::wstring v = Env(L"TOLMAR_WINVER");
  return v.empty() ? L"win7" : v;
}

bool EndsWith(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && _wcsicmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c);
  return s;
}

// The recorder's arguments: who was started, and with what.
struct Opened {
  bool any = false;
  std::wstring program;
  std::string url;     // the last argument
  size_t arguments = 0;
};

// Windows 6.x opens the user's chosen browser with the address alone; later
// versions run the "htmlfile" command, whose own arguments stay.
bool IsUserChoicePersonality() { return Personality() == L"win7" || Personality() == L"vista"; }

// A world for the messenger tests: the e2e world with the stand-in monitor
// module, the recorders, the browser registration and the host personality.
class UrlWorld {
 public:
  explicit UrlWorld(const std::wstring& trayOptions) : world_(trayOptions) {
    CopyFileW((BinDir() + L"\\host_channel\\warder64.dll").c_str(), Warder().c_str(), FALSE);
    world_.TrustTestMaker();
    browser_ = Recorder(L"browser");
    handler_ = Recorder(L"handler");
    record_ = world_.Root() + L"\\record.bin";
    SetEnvironmentVariableW(L"TOLMAR_RECORD_FILE", record_.c_str());
    const std::wstring browse = Q(browser_) + L" \"%1\"", handle = Q(handler_) + L" \"%1\"";
    hkcu_.SetString(kUserChoice, L"Progid", kProgId);
    hkcr_.SetString((std::wstring(kProgId) + L"\\shell\\open\\command").c_str(), L"", browse.c_str());
    hkcr_.SetString(L"htmlfile\\shell\\open\\command", L"", (Q(browser_) + L" --htmlfile \"%1\"").c_str());
    hkcr_.SetString(L"http\\shell\\open\\command", L"", handle.c_str());
    hkcr_.SetString(L"https\\shell\\open\\command", L"", handle.c_str());
    for (const wchar_t* host : {L"QQ.exe", L"DingTalk.exe", L"WeChat.exe"})
      hkcu_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + host).c_str(), L"Version",
                      Personality().c_str());
    hklm_.Delete(kWarderKey, L"IMUrlProc");  // a host may switch it off; it comes back afterwards
    Rules(kDangerRule);
  }

  bool Ready() const { return world_.ConsoleReady(); }
  World& world() { return world_; }
  std::wstring Warder() const { return world_.ModuleDir() + L"\\warder64.dll"; }
  const std::wstring& Record() const { return record_; }
  const std::wstring& Handler() const { return handler_; }
  const std::wstring& Browser() const { return browser_; }
  testutil::RegistryGuard& Hklm() { return hklm_; }

  // False when the file could not be written (the stand-in may be reading
  // it at that moment: the write shares nothing).
  bool Rules(const std::string& rules) { return WriteFileBytes(world_.ModuleDir() + L"\\warder64.rules", rules); }
  // What the stand-in was asked, one "FUNCTION\tTAG\tADDRESS" line each.
  std::vector<std::string> Queries() const {
    return Lines(ReadFileBytes(world_.ModuleDir() + L"\\warder64.log"));
  }

  // Runs the host; the queries and the record are fresh for each run.
  HostRun Run(const wchar_t* host, const std::wstring& operations, bool inject = true) {
    DeleteFileW((world_.ModuleDir() + L"\\warder64.log").c_str());
    DeleteFileW(record_.c_str());
    return world_.Run(host, operations, inject);
  }

  Opened WhatWasOpened() const {
    Opened opened;
    std::string bytes = ReadFileBytes(record_);
    if (bytes.empty()) return opened;
    std::wstring all(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    std::vector<std::wstring> args;
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(L'\0', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    opened.any = true;
    opened.program = args.empty() ? L"" : args[0];
    opened.url = args.size() > 1 ? Narrow(args.back()) : "";
    opened.arguments = args.size();
    return opened;
  }
  bool OpenedByBrowser(const std::string& url) const {
    Opened o = WhatWasOpened();
    return o.any && EndsWith(o.program, L"\\browser.exe") && o.url == url &&
           o.arguments == (IsUserChoicePersonality() ? 2u : 3u);
  }
  bool OpenedByHandler(const std::string& url) const {
    Opened o = WhatWasOpened();
    return o.any && EndsWith(o.program, L"\\handler.exe") && o.url == url;
  }

 private:
  std::wstring Recorder(const wchar_t* name) {
    std::wstring dir = world_.Root() + L"\\" + name;
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring path = dir + L"\\" + name + L".exe";
    CopyFileW((BinDir() + L"\\browser_recorder.exe").c_str(), path.c_str(), FALSE);
    return path;
  }

  testutil::RegistryGuard hklm_;
  testutil::RegistryGuard hkcu_{HKEY_CURRENT_USER};
  testutil::RegistryGuard hkcr_{HKEY_CLASSES_ROOT};
  World world_;
  std::wstring browser_, handler_, record_;
};

// The tray requests among the console's lines.
std::vector<std::string> TrayRequests(const HostRun& run) {
  std::vector<std::string> out;
  for (const std::string& line : run.reports)
    if (Contains(line, "\"tag\":\"IUGM\"")) out.push_back(line);
  return out;
}

std::string ImUrlItems(const std::string& url, uint32_t cls) {
  return "{\"key\":\"_type_\",\"type\":101,\"value\":\"imurl\"},{\"key\":\"url\",\"type\":101,\"value\":\"" + url +
         "\"},{\"key\":\"class\",\"type\":7,\"value\":" + std::to_string(cls) + "}";
}

// A click in each messenger: the operations, and what the host prints.
struct Click {
  const wchar_t* host;
  const char* tag;
  std::wstring Ops(const UrlWorld& w, const std::string& url) const {
    std::wstring wide(url.begin(), url.end());
    if (std::wstring(host) == L"QQ.exe") return L"shell " + Q(wide);
    return L"spawn " + Q(Q(w.Handler()) + L" " + wide);
  }
  std::string Line(const char* result) const {
    return std::string(std::wstring(host) == L"QQ.exe" ? "shell" : "spawn") + " result=" + result;
  }
  // The outputs of a stopped call: success, and no process handles.
  std::string StoppedOutputs() const {
    return std::wstring(host) == L"QQ.exe" ? "shell outputs inst=ok process=none"
                                           : "spawn outputs process=none thread=none";
  }
};
const Click kClicks[] = {{L"QQ.exe", "im_qq"}, {L"DingTalk.exe", "im_ali"}};

TEST(UrlE2e, DangerousAddressIsStoppedAndTheAnswerDecides) {
  struct Case {
    const char* what;
    std::wstring tray;
    std::string extraRules;
    bool opens;
  } cases[] = {
      {"answer 1", L"--tray-answer 1", "", false},
      {"answer 2", L"--tray-answer 2", "", true},
      {"another answer", L"--tray-answer 7", "", false},
      {"tray not running", L"--tray-silent", "tray-running=0\n", true},
      // A running tray that ends the question without a readable answer
      // keeps the dangerous address closed.
      {"tray finishes without answer", L"--tray-no-answer", "", false},
      {"garbage answers", L"--tray-garbage --tray-answer 2", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UrlWorld w(c.tray);
    ASSERT_TRUE(w.Ready());
    w.Rules(kDangerRule + c.extraRules);
    for (const Click& click : kClicks) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(click.host)));
      const std::string url = "http://bad.example/x?n=1";
      std::wstring then = c.opens ? L"wait " + Q(w.Record()) + L" 20000" : L"sleep 1500";
      HostRun run = w.Run(click.host, L"lasterror 1234 , " + click.Ops(w, url) + L" , " + then);
      ASSERT_LE(2u, run.host.size());
      // The call returns success at once, with the caller's last-error value.
      EXPECT_EQ(click.Line("1") + " error=1234", run.host[0]);
      EXPECT_EQ(click.StoppedOutputs(), run.host[1]);
      EXPECT_EQ(std::vector<std::string>{"warder_118\t" + std::string(click.tag) + "\t" + url}, w.Queries());
      std::vector<std::string> requests = TrayRequests(run);
      ASSERT_EQ(1u, requests.size());
      EXPECT_TRUE(Contains(requests[0], ImUrlItems(url, 3))) << requests[0];
      if (c.opens)
        EXPECT_TRUE(w.OpenedByBrowser(url)) << Narrow(w.WhatWasOpened().program);
      else
        EXPECT_FALSE(w.WhatWasOpened().any);
    }
  }
}

// The host's real call failed because Wine ended the process it started
// before its program ran.
bool WineEndedAStart(const HostRun& run) {
  for (const std::string& line : run.host)
    if (Contains(line, "result=0 error=1359")) return true;
  return false;
}

TEST(UrlE2e, HarmlessAndVendorAddressesRunTheRealCall) {
  UrlWorld w(L"--tray-answer 2");
  ASSERT_TRUE(w.Ready());
  struct Case {
    std::string url;
    bool queried;
  } cases[] = {{"http://harmless.example/h", true}, {"https://im.qq.com/v?x=bad.example", false}};
  for (const Click& click : kClicks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(click.host)) + " " + c.url);
      std::wstring ops = L"lasterror 77 , " + click.Ops(w, c.url) + L" , wait " + Q(w.Record()) + L" 20000";
      // Now and then Wine ends a new process during its start-up and the
      // real call fails with error 1359 (see test_support.h): the host's
      // program never ran, so the pair is run again, twice at most. Any
      // other difference between the runs still fails.
      HostRun plain, hooked;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        plain = w.Run(click.host, ops, false);
        hooked = w.Run(click.host, ops, true);
        if (!WineEndedAStart(plain) && !WineEndedAStart(hooked)) break;
        fprintf(stderr, "Wine ended a start (error 1359); running the pair again\n");
      }
      EXPECT_EQ(plain.host, hooked.host) << "exit codes " << plain.exitCode << " " << hooked.exitCode;
      EXPECT_EQ("wait found=1", hooked.host.back());
      EXPECT_TRUE(w.OpenedByHandler(c.url)) << Narrow(w.WhatWasOpened().program);
      std::vector<std::string> expected;
      if (c.queried) expected.push_back("warder_118\t" + std::string(click.tag) + "\t" + c.url);
      EXPECT_EQ(expected, w.Queries());
      EXPECT_TRUE(TrayRequests(hooked).empty());
    }
  }
  // A command line without an address is not queried.
  HostRun run = w.Run(L"DingTalk.exe", L"spawn " + Q(Q(w.Handler()) + L" --flag -x"));
  EXPECT_EQ((std::vector<std::string>{"spawn result=1 error=0", "spawn outputs process=handle thread=handle"}),
            run.host);
  EXPECT_TRUE(w.Queries().empty());
  EXPECT_EQ("-x", w.WhatWasOpened().url);
}

TEST(UrlE2e, SwitchOffTakesEffectWithoutARestart) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  for (const Click& click : kClicks) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(click.host)));
    w.Hklm().SetDword(kWarderKey, L"IMUrlProc", 1);
    const std::string url = "http://bad.example/switch";
    HostRun run = w.Run(click.host, click.Ops(w, url) + L" , sleep 1000 , setdword " + Q(kWarderKey) +
                                        L" IMUrlProc 0 , sleep 1000 , " + click.Ops(w, url) + L" , wait " + Q(w.Record()) +
                                        L" 20000");
    ASSERT_EQ(6u, run.host.size());
    EXPECT_EQ(click.Line("1") + " error=0", run.host[0]);
    EXPECT_EQ(1u, w.Queries().size());        // only the first click was asked about
    EXPECT_EQ(1u, TrayRequests(run).size());
    // The second one ran the real call.
    EXPECT_TRUE(w.OpenedByHandler(url)) << "the host printed " << testing::PrintToString(run.host);
  }
}

TEST(UrlE2e, BlockReportGoesToTheSaasComponentWithoutCredentials) {
  UrlWorld w(L"--tray-answer 2");
  ASSERT_TRUE(w.Ready());
  // The module belongs to the consumer product with the SaaS component.
  std::wstring appPaths =
      std::wstring(L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + kSuiteProducts.ConsumerExe;
  w.Hklm().SetString(appPaths.c_str(), L"Path", (w.world().ModuleDir() + L"\\").c_str());
  for (int marker : {6, 7}) WriteFileBytes(w.world().ModuleDir() + L"\\" + kSuiteProducts.Markers[marker], "m");
  w.world().InstallSuiteInModuleFolder();
  ASSERT_TRUE(w.world().ConsoleReady());
  w.Rules("level50 result=1 flags=0x432 subtype=10 detail=7\nlevel30 result=1 flags=0x41e category=4\n");
  struct Case {
    const wchar_t* host;
    const char* product;
  } hosts[] = {{L"QQ.exe", "QQ"}, {L"DingTalk.exe", "ALI"}};
  for (const Case& h : hosts) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(h.host)));
    const Click& click = h.host == std::wstring(L"QQ.exe") ? kClicks[0] : kClicks[1];
    HostRun run = w.Run(h.host, click.Ops(w, "http://level50.example/p?id=7&token=secret") + L" , wait " +
                                    Q(w.Record()) + L" 20000");
    std::vector<std::string> reports;
    for (const std::string& line : run.reports)
      if (Contains(line, "\"tag\":\"BVRS\"")) reports.push_back(line);
    ASSERT_EQ(1u, reports.size());
    const std::string& r = reports[0];
    EXPECT_TRUE(Contains(r, "\"class\":\"QVornWarderClass\",\"dwData\":\"0x4d47534d\"")) << r;
    EXPECT_TRUE(Contains(r, "\"items\":[{\"key\":\"_type_\",\"type\":101,\"value\":\"SaasUrlBlock\"},"
                            "{\"key\":\"ProcessPath\",\"type\":102,\"value\":\"")) << r;
    EXPECT_TRUE(Contains(r, "\\\\" + Narrow(h.host) + "\"},{\"key\":\"Url\",\"type\":102,\"value\":"
                            "\"http://level50.example/p?id=7\"},{\"key\":\"ProductId\",\"type\":102,\"value\":\"" +
                            h.product + "\"},{\"key\":\"Level\",\"type\":102,\"value\":\"50.10.7\"},"
                            "{\"key\":\"Pid\",\"type\":7,\"value\":")) << r;
    // The tray and the browser get the cleaned address too.
    ASSERT_EQ(1u, TrayRequests(run).size());
    EXPECT_TRUE(Contains(TrayRequests(run)[0], ImUrlItems("http://level50.example/p?id=7", 2)));
    EXPECT_TRUE(w.OpenedByBrowser("http://level50.example/p?id=7"));

    // Below the report's level nothing is reported or removed.
    const std::string kept = "http://level30.example/p?id=7&token=secret";
    run = w.Run(h.host, click.Ops(w, kept) + L" , wait " + Q(w.Record()) + L" 20000");
    for (const std::string& line : run.reports) EXPECT_FALSE(Contains(line, "\"tag\":\"BVRS\"")) << line;
    ASSERT_EQ(1u, TrayRequests(run).size());
    EXPECT_TRUE(Contains(TrayRequests(run)[0], ImUrlItems(kept, 3)));
    EXPECT_TRUE(w.OpenedByBrowser(kept));
  }
}

TEST(UrlE2e, RegisteredVerdictFunctionFromAProgramThatLoadsTheModule) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  std::wstring client = w.world().HostCopy(L"QQ.exe", L"url_client.exe");
  const std::wstring bad = L"http://bad.example/r";
  auto run = [&](const std::wstring& module, const std::wstring& steps) {
    return w.world().RunProgram(client, Q(module) + L" " + steps, false);
  };
  // A non-zero first argument stops every query; 0 with a function makes it the verdict.
  DeleteFileW((w.world().ModuleDir() + L"\\warder64.log").c_str());
  HostRun own = run(w.world().Module(), L"reg 1 own shell " + bad + L" sleep 500 reg 0 own shell " + bad +
                                            L" sleep 1500");
  std::vector<std::string> expected = {"load=1",
                                       "init=1",
                                       "register=1",
                                       own.host.size() > 3 ? own.host[3] : "",  // the real call's own result
                                       "register=1",
                                       "query im_qq " + Narrow(bad),
                                       "shell result=1 error=0"};
  EXPECT_EQ(expected, own.host);
  EXPECT_TRUE(Contains(expected[3], "shell result=1"));
  EXPECT_TRUE(w.Queries().empty());  // the monitor module's function was replaced
  EXPECT_EQ(1u, TrayRequests(own).size());

  // No function: the monitor module's function is the verdict again.
  HostRun module = run(w.world().Module(), L"reg 0 null shell " + bad + L" sleep 1500");
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "register=1", "shell result=1 error=0"}), module.host);
  EXPECT_EQ(std::vector<std::string>{"warder_118\tim_qq\t" + Narrow(bad)}, w.Queries());

  // No function and no monitor module beside the module: 0, and nothing is queried.
  std::wstring bare = w.world().Root() + L"\\bare";
  CreateDirectoryW(bare.c_str(), nullptr);
  CopyFileW(w.world().Module().c_str(), (bare + L"\\Tolmar64.dll").c_str(), FALSE);
  HostRun none = run(bare + L"\\Tolmar64.dll", L"reg 0 null");
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "register=0"}), none.host);
}

TEST(UrlE2e, WarningAddressOpensWithTheServiceTool) {
  testutil::RegistryGuard registry;
  const std::wstring keys = BinDir() + L"\\warnkey";
  auto text = [&](const wchar_t* name) {
    std::string t = ReadFileBytes(keys + L"\\" + name);
    return std::wstring(t.begin(), t.end());
  };
  registry.SetString(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"PublicKey", text(L"service.pub").c_str());
  registry.SetDword(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"KeyId", 1);
  registry.SetString(L"SOFTWARE\\VornSafe\\warder\\WarnPage", L"SignSalt", text(L"sign.salt").c_str());
  TempDir dir{L"warnurl"};
  struct Case {
    const wchar_t* mid;  // null: no machine identifier
    const char* midLine;
  } cases[] = {{L"e2e-machine-7", "  mid = e2e-machine-7\n"}, {nullptr, "  mid = \n"}};
  for (const Case& c : cases) {
    if (c.mid)
      registry.SetString(L"SOFTWARE\\Wow6432Node\\VornSafe\\Veravo", L"mid", c.mid);
    else
      registry.Delete(L"SOFTWARE\\Wow6432Node\\VornSafe\\Veravo", L"mid");
    ChildProcess probe;
    ASSERT_TRUE(probe.Start(Q(BinDir() + L"\\warnurl_probe.exe") + L" \"http://bad.example/ phish?a=1\" 3 "
                                L"weixin_webmon 3.9.6.42",
                            dir / L"url.txt"));
    ASSERT_EQ(0, probe.Wait(30000));
    std::string url = ReadFileBytes(dir / L"url.txt");
    EXPECT_EQ(0u, url.find("https://warn.vornsafe.com/warn/?")) << url;
    ChildProcess tool;
    ASSERT_TRUE(tool.Start(Q(BinDir() + L"\\tolmar-warntoken.exe") + L" --key " + Q(keys + L"\\service.key") +
                               L" --salt " + Q(keys + L"\\sign.salt") + L" --file " + Q(dir / L"url.txt"),
                           dir / L"tool.txt"));
    EXPECT_EQ(0, tool.Wait(30000));
    std::string shown = ReadFileBytes(dir / L"tool.txt");
    for (const char* line : {"digest: ok\r\n", "  from = weixin_webmon\r\n", "  type = 3\r\n",
                             "  url = http%3A%2F%2Fbad%2Eexample%2F+phish%3Fa%3D1\r\n", "  ver = 3.9.6.42\r\n",
                             "  refer = \r\n", "  method = 0\r\n", "  pid = Vornsafe\r\n", "  pur = 0\r\n",
                             "  ucode = ", "  Vornsafeparam = ", ": equal\r\n"})
      EXPECT_TRUE(Contains(shown, line)) << line << "\n" << shown;
    std::string mid = c.midLine;
    mid.insert(mid.size() - 1, "\r");
    EXPECT_TRUE(Contains(shown, mid)) << shown;
  }
}

TEST(UrlE2e, BadInputNeverBreaksTheClick) {
  UrlWorld w(L"--tray-answer 2");
  ASSERT_TRUE(w.Ready());
  // Long and odd addresses: the question and the browser get the cut,
  // decoded address; the query gets it decoded once more.
  struct Case {
    std::string url;
    std::string queried, opened;
  } odd[] = {
      {"http://bad.example/" + std::string(10000 - 19, 'x'), "", "http://bad.example/" + std::string(2047 - 19, 'x')},
      {"http://bad.example/" + std::string(2048 - 19, 'y'), "", "http://bad.example/" + std::string(2047 - 19, 'y')},
      {"http://bad.example/" + std::string(2047 - 19, 'z'), "", "http://bad.example/" + std::string(2047 - 19, 'z')},
      {"http://bad.example/%00tail", "http://bad.example/", "http://bad.example/"},
      {"http://bad.example/%zz%41", "http://bad.example/%zz%41", "http://bad.example/%zz%41"},
  };
  for (const Case& c : odd) {
    SCOPED_TRACE(c.url.substr(0, 40) + "... (" + std::to_string(c.url.size()) + ")");
    HostRun run = w.Run(L"QQ.exe", kClicks[0].Ops(w, c.url) + L" , wait " + Q(w.Record()) + L" 20000");
    ASSERT_FALSE(run.host.empty());
    EXPECT_EQ("shell result=1 error=0", run.host[0]);
    EXPECT_EQ(std::vector<std::string>{"warder_118\tim_qq\t" + (c.queried.empty() ? c.opened : c.queried)},
              w.Queries());
    EXPECT_TRUE(w.OpenedByBrowser(c.opened)) << w.WhatWasOpened().url.size();
  }

  // A monitor module that is missing, does not load, lacks the exports or
  // answers nonsense: the click proceeds as if nothing were there.
  const std::wstring warder = BinDir() + L"\\host_channel\\warder64.dll";
  const std::wstring garbage = w.world().Root() + L"\\garbage.dll";
  WriteFileBytes(garbage, std::string(3000, 'Z'));
  struct Monitor {
    const char* what;
    std::wstring file;  // empty: none
    std::string rules;
  } monitors[] = {
      {"missing", L"", ""},
      {"not a module", garbage, ""},
      {"without the exports", BinDir() + L"\\Downloader.dll", ""},
      {"nonsense outputs", warder, "* result=1 flags=0xffffffff category=0xffffffff subtype=0xffffffff extra=0xffffffff\n"},
      {"unknown category", warder, "* result=-5 category=77\n"},
  };
  const std::string url = "http://bad.example/m";
  for (const Monitor& m : monitors) {
    SCOPED_TRACE(m.what);
    DeleteFileW(w.Warder().c_str());
    if (!m.file.empty()) CopyFileW(m.file.c_str(), w.Warder().c_str(), FALSE);
    w.Rules(m.rules);
    for (const Click& click : kClicks) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(click.host)));
      std::wstring ops = L"lasterror 5 , " + click.Ops(w, url) + L" , wait " + Q(w.Record()) + L" 20000";
      HostRun plain = w.Run(click.host, ops, false);
      HostRun hooked = w.Run(click.host, ops, true);
      EXPECT_EQ(0, hooked.exitCode);
      EXPECT_EQ(plain.host, hooked.host) << "exit codes " << plain.exitCode << " " << hooked.exitCode;
      EXPECT_TRUE(w.OpenedByHandler(url));
      EXPECT_TRUE(TrayRequests(hooked).empty());
    }
  }
}

TEST(UrlE2e, TheContextsFirstUseNeverWaitsInACycle) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  std::wstring client = w.world().HostCopy(L"QQ.exe", L"url_client.exe");
  const std::wstring module = Q(w.world().Module());
  // One thread's set-up waits for the loader lock that another owns while it
  // registers: that one goes on without waiting, and both end.
  HostRun race = w.world().RunProgram(client, module + L" race-reg", false);
  EXPECT_EQ(0, race.exitCode) << "-1: the host never ended";
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "race locked=1 thread=1 ended=1"}), race.host);

  // The monitor module registers a function from its DllMain while the
  // set-up loads it: the set-up goes on, and the registered function stays
  // the query.
  w.Rules(std::string(kDangerRule) + "register-at-load=1\n");
  DeleteFileW((w.world().ModuleDir() + L"\\warder64.log").c_str());
  HostRun reentry = w.world().RunProgram(client, module + L" shell http://bad.example/r sleep 1500", false);
  EXPECT_EQ(0, reentry.exitCode) << "-1: the host never ended";
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "shell result=1 error=0"}), reentry.host);
  EXPECT_EQ(std::vector<std::string>{"registered_118\tim_qq\thttp://bad.example/r"}, w.Queries());
  EXPECT_EQ(1u, TrayRequests(reentry).size());
}

TEST(UrlE2e, TheModuleStaysLoadedOnceItHasHooked) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  std::wstring client = w.world().HostCopy(L"QQ.exe", L"url_client.exe");
  // The suite frees the module after start-up; the hooked call still runs.
  HostRun run = w.world().RunProgram(client, Q(w.world().Module()) + L" free shell http://harmless.example/p", false);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "free loaded=1", "shell result=1 error=0"}), run.host);
  EXPECT_EQ(std::vector<std::string>{"warder_118\tim_qq\thttp://harmless.example/p"}, w.Queries());
}

// WeChat's message links ask the tray on the client's own window thread, in
// a modal dialog that disables the client's active window until it ends.
// The test client runs as WeChat.exe beside its test "WeChatWin.dll".
struct ModalRun {
  HostRun run;
  std::vector<std::string> lines;  // the client's lines after its clicks
};

// `before` runs just before the click into the message.
ModalRun ClickInWeChat(UrlWorld& w, const std::string& url, const std::wstring& before = L"") {
  w.world().MakeConsumerProduct();  // WeChat's links are watched for the consumer product
  std::wstring client = w.world().HostCopy(L"WeChat.exe", L"wechat_host.exe");
  CopyFileW((BinDir() + L"\\wechat\\WeChatWin.dll").c_str(),
            (client.substr(0, client.rfind(L'\\')) + L"\\WeChatWin.dll").c_str(), FALSE);
  DeleteFileW((w.world().ModuleDir() + L"\\warder64.log").c_str());
  // The first release finds the text view's table, the second patches the
  // message control's method; the click into the message asks.
  ModalRun r;
  r.run = w.world().RunProgram(client, L"window , owner , focus textview , click 0 x , focus message , " + before +
                                           L"click 0 " + std::wstring(url.begin(), url.end()) + L" , enabled", true);
  for (const std::string& line : r.run.host)
    if (line.rfind("click value=0 ran", 0) == 0 || line.rfind("owner", 0) == 0) r.lines.push_back(line);
  return r;
}

TEST(UrlE2e, AModalQuestionNobodyAnswersGivesTheClientBack) {
  struct Case {
    const char* what;
    std::wstring tray;
    std::string rules;
    bool asked;          // a request reached the suite's window
    DWORD stopTrayAfter;  // nonzero: the tray stops running this long after the query
    bool opens;          // the link opens (the client's method runs)
  } cases[] = {
      // Checked before asking: the client's window is never disabled.
      {"tray not running", L"--tray-silent", "tray-running=0\n", false, 0, true},
      // The tray drops the request: no sign of life within the first limit,
      // from a tray that still runs: the link stays closed.
      {"tray drops the request", L"--tray-silent", "", true, 0, false},
      {"tray finishes without answer", L"--tray-no-answer --tray-progress 200", "", true, 0, false},
      // The tray says it received the request and then stops running: only
      // the running test can end this wait within the client's run.
      {"tray stops running while the question is up", L"--tray-progress 30000", "", true, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UrlWorld w(c.tray);
    ASSERT_TRUE(w.Ready());
    w.Rules(kDangerRule + c.rules);
    std::thread stopper;
    if (c.stopTrayAfter)
      stopper = std::thread([&] {
        // The query comes just before the question.
        for (int i = 0; i < 600 && w.Queries().empty(); ++i) Sleep(50);
        Sleep(c.stopTrayAfter);
        // The module reads the rules at every tick of the question's wait.
        for (int i = 0; i < 250 && !w.Rules(std::string(kDangerRule) + "tray-running=0\n"); ++i) Sleep(20);
      });
    ModalRun r = ClickInWeChat(w, "http://bad.example/q");
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(0, r.run.exitCode) << "-1: the client's thread never came back";
    ASSERT_EQ(3u, r.lines.size()) << testing::PrintToString(r.run.host);
    EXPECT_EQ("owner window=1 active=1", r.lines[0]);
    // No answer: the link opens (answer 2) only when the tray is gone, and
    // the owner is enabled again.
    EXPECT_TRUE(Contains(r.lines[1], std::string("click value=0 ran=") + (c.opens ? "1 " : "0 "))) << r.lines[1];
    EXPECT_EQ(std::string("owner enabled=1 disabled=") + (c.asked ? "1" : "0"), r.lines[2]);
    EXPECT_EQ(std::vector<std::string>{"warder_118\tim_wx\thttp://bad.example/q"}, w.Queries());
    EXPECT_EQ(c.asked ? 1u : 0u, TrayRequests(r.run).size());
  }
}

}  // namespace

namespace {

// The value of the first "_obj_64" item the console printed in `line`.
uint64_t EchoedValue(const std::string& line) {
  const std::string key = "{\"key\":\"_obj_64\",\"type\":8,\"value\":";
  size_t at = line.find(key);
  return at == std::string::npos ? 0 : _strtoui64(line.c_str() + at + key.size(), nullptr, 10);
}

// The "IUGM" requests for the address url + "?c=I", I from 1 to n: how many
// arrived for each.
std::vector<int> RequestsPerClick(const HostRun& run, const std::string& url, int n) {
  std::vector<int> seen(n, 0);
  for (const std::string& line : TrayRequests(run))
    for (int i = 1; i <= n; ++i)
      if (Contains(line, "\"value\":\"" + url + "?c=" + std::to_string(i) + "\"}")) ++seen[i - 1];
  return seen;
}

}  // namespace

// Under Wine a request object lies at the same address in every run of the
// same host, and "_obj_64" used to carry it. A bystander that answers "open
// anyway" for every value near the one seen in an earlier run must not open
// a dangerous address while the tray has not answered.
TEST(UrlE2e, ABystanderAnsweringForGuessedRequestsOpensNothing) {
  UrlWorld w(L"--tray-silent");
  ASSERT_TRUE(w.Ready());
  const std::string url = "http://bad.example/guess";
  const std::wstring ops = kClicks[0].Ops(w, url) + L" , wait " + Q(w.Record()) + L" 4000";
  HostRun seen = w.Run(L"QQ.exe", ops);
  ASSERT_EQ(1u, TrayRequests(seen).size());
  const uint64_t earlier = EchoedValue(TrayRequests(seen)[0]);
  ASSERT_NE(0u, earlier);
  EXPECT_FALSE(w.WhatWasOpened().any);

  ChildProcess bystander;
  const std::wstring out = w.world().Root() + L"\\bystander.out";
  ASSERT_TRUE(bystander.Start(Q(BinDir() + L"\\tray_bystander.exe") + L" " + std::to_wstring(earlier) + L" 0x10000 5000",
                              out));
  HostRun run = w.Run(L"QQ.exe", ops);
  EXPECT_EQ(0, bystander.Wait(30000));
  const std::string said = ReadFileBytes(out);
  EXPECT_TRUE(Contains(said, "bystander windows=")) << said;
  EXPECT_FALSE(Contains(said, "bystander windows=0 ")) << "the bystander never saw the answer window";
  EXPECT_EQ(std::vector<std::string>{"warder_118\tim_qq\t" + url}, w.Queries());
  ASSERT_EQ(1u, TrayRequests(run).size());
  EXPECT_NE(earlier, EchoedValue(TrayRequests(run)[0]));
  EXPECT_FALSE(w.WhatWasOpened().any) << "a guessed answer opened the address";
}

// The tray's window stops taking messages while QQ keeps clicking on
// dangerous addresses: each question's request is sent again until the
// window takes it, every question is answered once the tray is back, and
// the host ends up with the threads it had before. The longer stall runs
// under one personality only.
TEST(UrlE2e, AStalledTrayLosesNoQuestionAndLeavesNoThread) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  std::vector<DWORD> stalls = {8000};
  if (Personality() == L"win7") stalls.push_back(30000);
  const int clicks = 12;
  const std::string url = "http://bad.example/stall";
  for (DWORD stall : stalls) {
    SCOPED_TRACE(stall);
    HostRun run = w.Run(L"QQ.exe", L"sleep 300 , threads , post QVornWarderClass 0x805A " + std::to_wstring(stall) +
                                       L" , sleep 200 , clicks " + std::to_wstring(clicks) + L" 150 " +
                                       std::wstring(url.begin(), url.end()) + L" , threads-back " +
                                       std::to_wstring(stall + 15000));
    ASSERT_EQ(4u, run.host.size()) << testing::PrintToString(run.host);
    EXPECT_EQ(0u, run.host[1].find("post result=1 ")) << run.host[1];
    EXPECT_EQ("clicks n=12 ok=12", run.host[2]);
    EXPECT_TRUE(Contains(run.host[3], "threads back=1 ")) << run.host[0] << " / " << run.host[3];
    EXPECT_EQ(std::vector<int>(clicks, 1), RequestsPerClick(run, url, clicks)) << "a request lost or sent twice";
    EXPECT_EQ(static_cast<size_t>(clicks), w.Queries().size());
    EXPECT_FALSE(w.WhatWasOpened().any);
  }
}

// The first click runs the context's set-up, which takes longer than the
// old 2 s wait (the monitor module's DllMain is slow); a second click
// meanwhile is taken over and asked about once the set-up is done, never
// let through unqueried.
TEST(UrlE2e, AClickDuringASlowSetUpIsTakenOverAndAsked) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.Rules(std::string(kDangerRule) + "load-delay=3000\n"));
  HostRun run = w.Run(L"QQ.exe", L"shell-bg http://bad.example/first , sleep 300 , shell http://bad.example/second , "
                                 L"sleep 4500");
  std::vector<std::string> lines;
  for (const std::string& line : run.host)
    if (line.rfind("shell ", 0) == 0 || line.rfind("shell-bg ", 0) == 0) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ((std::vector<std::string>{"shell outputs inst=ok process=none", "shell result=1 error=0",
                                      "shell-bg result=1"}),
            lines);
  std::vector<std::string> queries = w.Queries();
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ((std::vector<std::string>{"warder_118\tim_qq\thttp://bad.example/first",
                                      "warder_118\tim_qq\thttp://bad.example/second"}),
            queries);
  EXPECT_EQ(2u, TrayRequests(run).size());
  EXPECT_FALSE(w.WhatWasOpened().any) << Narrow(w.WhatWasOpened().program);
}

// A WeChat link clicked while another thread sets the address context up
// (the monitor module's DllMain is slow): the client's thread waits for the
// set-up and asks, and the link is never let through unqueried.
TEST(UrlE2e, AWeChatLinkDuringASlowSetUpWaitsForIt) {
  UrlWorld w(L"--tray-answer 1");
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.Rules(std::string(kDangerRule) + "load-delay=3000\n"));
  ModalRun r = ClickInWeChat(w, "http://bad.example/slow", L"register-bg , sleep 300 , ");
  EXPECT_EQ(0, r.run.exitCode);
  ASSERT_EQ(3u, r.lines.size()) << testing::PrintToString(r.run.host);
  EXPECT_TRUE(Contains(r.lines[1], "click value=0 ran=0 ")) << r.lines[1];
  EXPECT_EQ(std::vector<std::string>{"warder_118\tim_wx\thttp://bad.example/slow"}, w.Queries());
  EXPECT_EQ(1u, TrayRequests(r.run).size());
}

// The suite registered its own query function, so "warder64.dll" is not
// beside the module and "IsTraystupidRealRunning" cannot be found: the
// suite's window stands for the tray, which is asked and waited for.
TEST(UrlE2e, WithoutTheMonitorModuleTheTrayIsStillAsked) {
  UrlWorld w(L"--tray-answer 1 --tray-progress 700");
  ASSERT_TRUE(w.Ready());
  std::wstring client = w.world().HostCopy(L"QQ.exe", L"url_client.exe");
  std::wstring bare = w.world().Root() + L"\\bare";
  CreateDirectoryW(bare.c_str(), nullptr);
  CopyFileW(w.world().Module().c_str(), (bare + L"\\Tolmar64.dll").c_str(), FALSE);
  DeleteFileW(w.Record().c_str());
  HostRun run = w.world().RunProgram(client, Q(bare + L"\\Tolmar64.dll") + L" reg 0 own shell http://bad.example/own"
                                                                           L" sleep 3000", false);
  EXPECT_EQ((std::vector<std::string>{"load=1", "init=1", "register=1", "query im_qq http://bad.example/own",
                                      "shell result=1 error=0"}),
            run.host);
  ASSERT_EQ(1u, TrayRequests(run).size());
  bool answered = false;
  for (const std::string& line : run.reports) answered = answered || Contains(line, "\"tray\":\"answered\"");
  EXPECT_TRUE(answered);
  EXPECT_FALSE(w.WhatWasOpened().any) << "the question ended before the tray's answer";
}
