// Files brought in through explorer and mail clients, seen from real host
// processes: explorer's copy engine copying from a share or a removable
// drive (Windows 7 personality), Outlook publishing dragged and copied
// attachments that explorer then creates in another process, Outlook saving
// attachments, and WhatsApp marking its downloads with a zone stream.
//
// The machine has no share and no removable drive. Wine maps a share path
// "\\server\share\..." to the folder dosdevices\unc\server\share of the
// prefix, so share copies are real copies; a removable drive is the test
// host's own answer to GetDriveTypeW for one drive letter (its "drive" op).
// Wine's FileOperation object answers E_NOTIMPL to Advise and CopyItems, so
// the copy tests register the copy engine of tests/e2e/fileop_standin.cpp
// for the FileOperation class while they run.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>

#include "e2e/e2e_support.h"

using namespace e2e;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

// The lines that begin with one of the prefixes, in order.
std::vector<std::string> Starting(const std::vector<std::string>& lines, std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    for (const char* p : prefixes)
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}

std::string Event(const std::wstring& file, const std::wstring& source, const char* thread) {
  return "event code=2 source=" + Utf8(source) + " file=" + Utf8(file) + " thread=" + thread;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The suite's window got one report per file (in any order: reports made on
// worker threads race), each with this host kind.
void ExpectReports(const HostRun& run, const std::vector<std::wstring>& files, uint32_t toolId) {
  ASSERT_EQ(files.size(), run.reports.size());
  std::vector<std::string> expected, seen;
  for (const std::wstring& file : files)
    expected.push_back("{\"key\":\"filepath\",\"type\":102,\"value\":\"" + JsonPath(file) + "\"}");
  for (const std::string& report : run.reports) {
    EXPECT_TRUE(Contains(report, "{\"key\":\"toolid\",\"type\":7,\"value\":" + std::to_string(toolId) + "}"))
        << report;
    const size_t at = report.find("{\"key\":\"filepath\"");
    seen.push_back(at == std::string::npos ? report : report.substr(at, report.find('}', at) + 1 - at));
  }
  EXPECT_EQ(Sorted(expected), Sorted(seen));
}

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(dir + L"\\" + name);
      else DeleteFileW((dir + L"\\" + name).c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

// Makes a new folder "<base>\<stem><process id>_<n>" (and base if need
// be) and answers its name after the stem, empty when it cannot. Process
// ids come round again in every Wine session, and a folder that a killed
// run left behind must not be taken.
std::wstring NewFolderIn(const std::wstring& base, const std::wstring& stem) {
  SHCreateDirectoryExW(nullptr, base.c_str(), nullptr);
  for (unsigned n = 0; n < 1000; ++n) {
    const std::wstring name = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(n);
    if (CreateDirectoryW((base + L"\\" + stem + name).c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return L"";
}

// A share of the machine: "\\tolmarsrv\shareN", which Wine keeps in the
// prefix's dosdevices\unc folder (made through drive Z:, the Unix root).
class Share {
 public:
  Share() {
    std::wstring prefix = Env(L"WINEPREFIX");
    std::replace(prefix.begin(), prefix.end(), L'/', L'\\');
    server_ = L"Z:" + prefix + L"\\dosdevices\\unc\\tolmarsrv";
    if (prefix.empty()) return;
    const std::wstring name = NewFolderIn(server_, L"share");
    if (name.empty()) return;
    local_ = server_ + L"\\share" + name;
    unc_ = L"\\\\tolmarsrv\\share" + name;
    ok_ = true;
  }
  ~Share() {
    if (!ok_) return;
    RemoveTree(local_);
    RemoveDirectoryW(server_.c_str());
  }
  bool ok() const { return ok_; }
  std::wstring Unc(const std::wstring& name) const { return unc_ + L"\\" + name; }
  std::wstring OnZ(const std::wstring& name) const { return local_ + L"\\" + name; }

 private:
  std::wstring server_, local_, unc_;
  bool ok_ = false;
};

// A folder on drive Z: outside the prefix (Wine's shell parses no path into
// the prefix's own folders through Z:), which the removable-drive cases
// declare a stick.
class Stick {
 public:
  Stick() {
    const std::wstring name = NewFolderIn(L"Z:\\tmp", L"tolmar_stick_");
    ok_ = !name.empty();
    path_ = L"Z:\\tmp\\tolmar_stick_" + name;
  }
  ~Stick() {
    if (ok_) RemoveTree(path_);
  }
  bool ok() const { return ok_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
  bool ok_ = false;
};

// A host run through the injector that goes on while the test starts others.
class Background {
 public:
  Background(World& world, const std::wstring& program, const std::wstring& args, const std::wstring& out)
      : out_(out) {
    started_ = child_.Start(Q(BinDir() + L"\\tolmar-inject.exe") + L" --dll " + Q(world.Module()) + L" -- " +
                                Q(program) + L" " + args,
                            out);
  }
  std::vector<std::string> Finish() {
    exitCode_ = child_.Wait(60000);
    return Lines(ReadFileBytes(out_));
  }
  bool started() const { return started_; }
  long exitCode() const { return exitCode_; }

 private:
  ChildProcess child_;
  std::wstring out_;
  bool started_ = false;
  long exitCode_ = -1;
};

// Which Windows version a host name sees.
class WindowsVersion {
 public:
  WindowsVersion(const wchar_t* exe, const wchar_t* version) {
    registry_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + exe).c_str(), L"Version", version);
  }

 private:
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

const wchar_t kFileOperationServer[] =
    L"Software\\Classes\\CLSID\\{3AD05575-8857-4850-9277-11B85BDB8E09}\\InprocServer32";

class ExplorerCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ConsoleReady());
    ASSERT_TRUE(share_.ok());
    ASSERT_TRUE(stick_.ok());
    for (const wchar_t* name : {L"a.doc", L"b.xls", L"c.pdf", L"m.doc"}) {
      WriteFileBytes(share_.OnZ(name), "data");
      WriteFileBytes(stick_ / name, "data");
    }
    CreateDirectoryW(share_.OnZ(L"sub").c_str(), nullptr);
    CreateDirectoryW((stick_ / L"sub").c_str(), nullptr);
    dest_ = world_.Dl(L"in");
    CreateDirectoryW(dest_.c_str(), nullptr);
  }
  void UseCopyEngine() { registry_.SetString(kFileOperationServer, L"", (BinDir() + L"\\fileop_standin.dll").c_str()); }
  // Every copy starts into an empty destination folder.
  void EmptyDestination() {
    RemoveTree(dest_);
    CreateDirectoryW(dest_.c_str(), nullptr);
  }
  std::wstring In(const std::wstring& name) const { return dest_ + L"\\" + name; }
  std::wstring CopyOps(const std::vector<std::wstring>& sources, const wchar_t* mode = L"copy",
                       const std::wstring& dest = L"") {
    std::wstring list;
    for (const std::wstring& s : sources) list += (list.empty() ? L"" : L"|") + s;
    return std::wstring(L"fileop ") + mode + L" " + Q(dest.empty() ? dest_ : dest) + L" " + Q(list);
  }

  World world_;
  Share share_;
  Stick stick_;
  std::wstring dest_;
  testutil::RegistryGuard registry_;
};

TEST_F(ExplorerCopies, CopiesFromAShareAreReportedOnWindows7) {
  UseCopyEngine();
  const std::wstring ops = CopyOps({share_.Unc(L"a.doc"), share_.Unc(L"b.xls"), share_.Unc(L"c.pdf"),
                                    share_.Unc(L"sub"), share_.Unc(L"missing.doc")});
  HostRun plain = world_.Run(L"explorer.exe", ops, false);
  EmptyDestination();
  HostRun hooked = world_.Run(L"explorer.exe", ops, true);
  EXPECT_EQ(0, hooked.exitCode);
  EXPECT_EQ(plain.host, hooked.host) << "the module changed what explorer saw";
  EXPECT_TRUE(plain.reports.empty());
  // Three files from one CopyItems; the folder and the failed copy are not reported.
  EXPECT_EQ((std::vector<std::string>{"postcopy a.doc hr=0x00000000", "postcopy b.xls hr=0x00000000",
                                      "postcopy c.pdf hr=0x00000000", "postcopy sub hr=0x00000000",
                                      "postcopy missing.doc hr=0x80070002"}),
            Starting(hooked.host, {"postcopy"}));
  ExpectReports(hooked, {In(L"a.doc"), In(L"b.xls"), In(L"c.pdf")}, 39);
  EXPECT_EQ(std::vector<std::string>(5, "engine sink result=0x00000000 error=4660"), Starting(hooked.host, {"engine"}));

  // A registered monitor sees event code 2 and the source tag.
  EmptyDestination();
  HostRun monitored = world_.Run(L"explorer.exe", L"monitor , " + CopyOps({share_.Unc(L"a.doc")}));
  EXPECT_EQ(std::vector<std::string>{Event(In(L"a.doc"), L"explorer_net_share", "main")},
            Starting(monitored.host, {"event"}));
  EXPECT_TRUE(monitored.reports.empty());

  // A move reports once the engine says the moved item needs nothing more.
  HostRun moved = world_.Run(L"explorer.exe", L"monitor , " + CopyOps({share_.Unc(L"m.doc")}, L"move"));
  EXPECT_EQ((std::vector<std::string>{"postmove m.doc hr=0x00270008",
                                      Event(In(L"m.doc"), L"explorer_net_share", "main"),
                                      "engine sink result=0x00000001 error=4661"}),
            Starting(moved.host, {"postmove", "event", "engine"}));
}

TEST_F(ExplorerCopies, RemovableSourcesSwitchesAndTheDesktopTool) {
  UseCopyEngine();
  testutil::RegistryGuard switches;
  const std::wstring removable = L"drive Z: 2 , ";
  struct Case {
    const char* what;
    const wchar_t* host;
    std::wstring ops;
    const wchar_t* chkRemoveDriver;  // value of the switch, or null: missing
    const wchar_t* chkNetShare;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"from a stick", L"explorer.exe", removable + CopyOps({stick_ / L"a.doc", stick_ / L"b.xls"}), nullptr,
       nullptr,
       {Event(In(L"a.doc"), L"explorer_removeable_driver", "main"),
        Event(In(L"b.xls"), L"explorer_removeable_driver", "main")}},
      {"one shell item from a stick", L"explorer.exe", removable + CopyOps({stick_ / L"c.pdf"}, L"copyitem"),
       nullptr, nullptr, {Event(In(L"c.pdf"), L"explorer_removeable_driver", "main")}},
      {"to a stick", L"explorer.exe", removable + CopyOps({world_.Dl(L"local.doc")}, L"copy", stick_ / L"sub"),
       nullptr, nullptr, {}},
      {"removable drives switched off", L"explorer.exe", removable + CopyOps({stick_ / L"a.doc"}), L"0", nullptr,
       {}},
      {"shares switched off", L"explorer.exe", CopyOps({share_.Unc(L"a.doc")}), nullptr, L"0", {}},
      {"shares still on when only removable drives are off", L"explorer.exe", CopyOps({share_.Unc(L"a.doc")}), L"0",
       L"1", {Event(In(L"a.doc"), L"explorer_net_share", "main")}},
      {"the desktop tool", L"Vodira64.exe",
       removable + CopyOps({share_.Unc(L"a.doc"), stick_ / L"b.xls", world_.Dl(L"local.doc")}), nullptr, nullptr,
       {Event(In(L"a.doc"), L"explorer_net_share", "main"), Event(In(L"b.xls"), L"explorer_removeable_driver", "main")}},
  };
  WriteFileBytes(world_.Dl(L"local.doc"), "l");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto sw : {std::make_pair(L"dl_ChkRemoveDriver", c.chkRemoveDriver), std::make_pair(L"dl_ChkNetShare", c.chkNetShare)}) {
      if (sw.second) switches.SetDword(testutil::kWarder32, sw.first, static_cast<DWORD>(_wtoi(sw.second)));
      else switches.Delete(testutil::kWarder32, sw.first);
    }
    EmptyDestination();
    HostRun run = world_.Run(c.host, L"monitor , " + c.ops);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(c.events, Starting(run.host, {"event"}));
    EXPECT_FALSE(Starting(run.host, {"postcopy"}).empty());
  }
}

TEST_F(ExplorerCopies, ThePlatformsObjectIsPatchedOnWindows6xOnly) {
  // Wine's own FileOperation object: its methods are patched, and what they
  // answer (E_NOTIMPL) reaches explorer unchanged. It copies nothing and calls
  // no sink, so there is no report to look for here; what a copy reports is
  // shown with the stand-in copy engine above.
  HostRun hooks = world_.Run(L"explorer.exe", L"fileop-hooks");
  EXPECT_EQ((std::vector<std::string>{"hook fileop!Advise=1", "hook fileop!Unadvise=1", "hook fileop!MoveItems=1",
                                      "hook fileop!CopyItems=1"}),
            Starting(hooks.host, {"hook"}));
  const std::wstring ops = CopyOps({share_.Unc(L"a.doc")});
  HostRun plain = world_.Run(L"explorer.exe", ops, false);
  HostRun hooked = world_.Run(L"explorer.exe", ops, true);
  EXPECT_EQ(plain.host, hooked.host);
  EXPECT_TRUE(Contains(hooked.host.at(1), "advise result=2147500033")) << hooked.host.at(1);  // E_NOTIMPL

  WindowsVersion win10(L"explorer.exe", L"win10");
  HostRun later = world_.Run(L"explorer.exe", L"fileop-hooks");
  EXPECT_EQ((std::vector<std::string>{"hook fileop!Advise=0", "hook fileop!Unadvise=0", "hook fileop!MoveItems=0",
                                      "hook fileop!CopyItems=0"}),
            Starting(later.host, {"hook"}));
}

class MailAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ConsoleReady());
    ASSERT_TRUE(stick_.ok());
    outlook_ = world_.HostCopy(L"Outlook.exe");
    explorer_ = world_.HostCopy(L"explorer.exe");
  }

  // Outlook publishes, then explorer (started first, waiting for it) does
  // its file calls while Outlook still runs and holds the drag-out list.
  std::vector<std::string> OutlookThenExplorer(const std::wstring& outlookOps, const std::wstring& explorerOps,
                                               std::vector<std::string>* outlookLines = nullptr) {
    const std::wstring n = std::to_wstring(++rounds_);
    const std::wstring go = temp_ / (L"go" + n), done = temp_ / (L"done" + n);
    Background explorer(world_, explorer_, L"waitfile " + Q(go) + L" , " + explorerOps + L" , sleep 1000",
                        temp_ / (L"explorer" + n + L".out"));
    Background outlook(world_, outlook_, outlookOps + L" , touch " + Q(go) + L" , waitfile " + Q(done),
                       temp_ / (L"outlook" + n + L".out"));
    EXPECT_TRUE(explorer.started() && outlook.started());
    std::vector<std::string> lines = explorer.Finish();
    WriteFileBytes(done, "");
    std::vector<std::string> published = outlook.Finish();
    EXPECT_EQ(0, explorer.exitCode());
    EXPECT_EQ(0, outlook.exitCode());
    if (outlookLines) *outlookLines = published;
    return lines;
  }

  World world_;
  Stick stick_;
  TempDir temp_{L"mail"};
  std::wstring outlook_, explorer_;
  int rounds_ = 0;
};

TEST_F(MailAttachments, OutlookDropsReachExplorerAcrossProcesses) {
  const std::wstring dl = world_.Downloads();
  CreateDirectoryW((dl + L"\\sub").c_str(), nullptr);
  auto create = [&](const std::wstring& name, int disposition) {
    return L"ntcreate " + Q(dl + L"\\" + name) + L" " + std::to_wstring(disposition) + L" x";
  };
  std::wstring twelve;
  for (int i = 0; i < 12; ++i) twelve += (i ? L"|w" : L"w") + std::to_wstring(i) + L".pdf";
  WriteFileBytes(world_.Dl(L"moving.tmp"), "m");
  struct Round {
    const char* what;
    std::wstring publish, explorer;
    std::vector<std::wstring> reported;
  };
  const Round rounds[] = {
      {"three names on the clipboard; the second file of a name is not matched",
       L"publish clip wide \"a.pdf|b.docx|c.txt\"", create(L"a.pdf", 2) + L" , " + create(L"sub\\a.pdf", 2),
       {dl + L"\\a.pdf"}},
      {"a narrow descriptor of two names in a drag", L"publish drag narrow \"n1.txt|n2.txt\"", create(L"n2.txt", 2),
       {dl + L"\\n2.txt"}},
      {"twelve names publish ten", L"publish clip wide " + Q(twelve),
       create(L"w9.pdf", 2) + L" , " + create(L"w10.pdf", 2), {dl + L"\\w9.pdf"}},
      {"three seconds later: a move matches, a create does not, an overwriting create does, a stick is not tracked",
       L"publish clip wide \"old.pdf|moved.pdf|stick.pdf\"",
       L"sleep 3000 , movex " + Q(world_.Dl(L"moving.tmp")) + L" " + Q(world_.Dl(L"moved.pdf")) + L" 0 , " +
           create(L"old.pdf", 2) + L" , " + create(L"old.pdf", 5) + L" , drive Z: 2 , ntcreate " +
           Q(stick_ / L"stick.pdf") + L" 2 x",
       {world_.Dl(L"moved.pdf"), dl + L"\\old.pdf"}},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> lines = OutlookThenExplorer(r.publish, L"monitor , " + r.explorer);
    std::vector<std::string> expected;
    for (const std::wstring& file : r.reported) expected.push_back(Event(file, outlook_, "worker"));
    EXPECT_EQ(Sorted(expected), Sorted(Starting(lines, {"event"})));
    EXPECT_EQ("waitfile found=1", lines.at(0));
  }

  // Without a monitor the suite's window gets the report, with explorer's kind.
  world_.Drain();
  std::vector<std::string> lines = OutlookThenExplorer(L"publish drag wide " + Q(L"report.pdf"), create(L"report.pdf", 5));
  HostRun reports;
  reports.reports = world_.Drain();
  ExpectReports(reports, {dl + L"\\report.pdf"}, 37);

  // What Outlook's drag and clipboard calls answer is the same with the module.
  const std::wstring publish = L"publish drag wide a.pdf , publish clip narrow b.pdf , publish drag narrow c.pdf";
  HostRun plain = world_.RunProgram(outlook_, publish, false);
  HostRun hooked = world_.RunProgram(outlook_, publish, true);
  EXPECT_EQ(plain.host, hooked.host);
  EXPECT_EQ(3u, hooked.host.size());
}

TEST_F(MailAttachments, OutlookSavedAttachments) {
  wchar_t local[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, local, CSIDL_LOCAL_APPDATA, FALSE));
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE));
  const std::wstring quarantine = std::wstring(local) + L"\\..\\Roaming\\VornSafe\\OutlookRiskFile";
  SHCreateDirectoryExW(nullptr, quarantine.c_str(), nullptr);
  const std::wstring cache = world_.Dl(L"cache.msg"), saved = world_.Dl(L"saved.doc");
  WriteFileBytes(cache, "attachment");
  const std::wstring ops = L"copy " + Q(cache) + L" " + Q(saved) + L" , copy " + Q(cache) + L" " +
                           Q(quarantine + L"\\risk.doc") + L" , load " + Q(BinDir() + L"\\DirOzar.dll") +
                           L" , call DirOzar.dll CopyThroughModule " + Q(cache) + L" " + Q(world_.Dl(L"suite.doc")) +
                           L" , copy " + Q(cache) + L" " + Q(std::wstring(appData) + L"\\excluded.doc") +
                           L" , copy " + Q(world_.Dl(L"missing.msg")) + L" " + Q(world_.Dl(L"never.doc"));
  HostRun plain = world_.RunProgram(outlook_, ops, false);
  HostRun hooked = world_.RunProgram(outlook_, ops, true);
  EXPECT_EQ(plain.host, hooked.host);
  EXPECT_EQ("copy result=0 error=2", hooked.host.back());
  ExpectReports(hooked, {saved}, 29);
  HostRun monitored = world_.RunProgram(outlook_, L"monitor , " + ops, true);
  EXPECT_EQ(std::vector<std::string>{Event(saved, outlook_, "main")}, Starting(monitored.host, {"event"}));
  DeleteFileW((quarantine + L"\\risk.doc").c_str());
  RemoveDirectoryW(quarantine.c_str());
  RemoveDirectoryW((std::wstring(appData) + L"\\VornSafe").c_str());
  DeleteFileW((std::wstring(appData) + L"\\excluded.doc").c_str());
}

TEST_F(MailAttachments, WhatsAppDownloadsAreReportedByTheirZoneStream) {
  const std::wstring whatsapp = world_.HostCopy(L"WhatsApp.exe");
  const std::wstring ops = L"write " + Q(world_.Dl(L"f.pdf:Zone.Identifier")) + L" z , write " +
                           Q(world_.Dl(L"nodir\\g.pdf:Zone.Identifier")) + L" z , write " +
                           Q(L"\\\\?\\" + world_.Dl(L"h.pdf:Zone.Identifier")) + L" z , write " +
                           Q(world_.Dl(L"i.pdf:zone.identifier")) + L" z , sleep 1000";
  auto reset = [&] {
    for (const wchar_t* name : {L"f.pdf:Zone.Identifier", L"h.pdf:Zone.Identifier", L"i.pdf:zone.identifier"})
      DeleteFileW(world_.Dl(name).c_str());
  };
  reset();
  HostRun plain = world_.RunProgram(whatsapp, ops, false);
  reset();
  HostRun hooked = world_.RunProgram(whatsapp, ops, true);
  EXPECT_EQ(plain.host, hooked.host);
  // The second open fails (no such folder): its file is reported all the same.
  EXPECT_TRUE(Contains(hooked.host.at(2), "create result=0 error=3")) << hooked.host.at(2);
  ExpectReports(hooked, {world_.Dl(L"f.pdf"), world_.Dl(L"nodir\\g.pdf")}, 1005);
  HostRun monitored = world_.RunProgram(whatsapp, L"monitor , " + ops, true);
  EXPECT_EQ(Sorted({Event(world_.Dl(L"f.pdf"), whatsapp, "worker"), Event(world_.Dl(L"nodir\\g.pdf"), whatsapp, "worker")}),
            Sorted(Starting(monitored.host, {"event"})));
}

}  // namespace
