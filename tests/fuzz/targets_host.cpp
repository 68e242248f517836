// Targets over the shared drag-out list and "wd.ini": its [general]
// switches, its [DownloadRule] patterns and the pattern matcher.
#include <shlwapi.h>

#include <cwchar>

#include "files/excluded_paths.h"
#include "fuzz/fuzz.h"
#include "host/drag_out_list.h"
#include "host/ini_settings.h"

namespace {

const wchar_t* Wide(const uint8_t* data) { return reinterpret_cast<const wchar_t*>(data); }

std::string WideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

wchar_t FlipAsciiCase(wchar_t c) {
  if (c >= L'a' && c <= L'z') return wchar_t(c - 32);
  if (c >= L'A' && c <= L'Z') return wchar_t(c + 32);
  return c;
}

std::wstring AsciiUpper(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'a' && c <= L'z') c = wchar_t(c - 32);
  return s;
}

// The first 260 characters of an entry, up to its terminator.
std::wstring EntryText(const wchar_t* entry) {
  size_t n = 0;
  while (n < 260 && entry[n]) ++n;
  return std::wstring(entry, n);
}

// ---- the drag-out list ------------------------------------------------------------

// Bytes of Reserved2 that choose how the input is used.
constexpr size_t kSelector = offsetof(tag_DragOutList, Stamp) + 4;

// The explorer path the input asks about: a listed name under a folder (in
// another letter case, or cut at 260 characters, when asked), no name at
// all, or a text of its own.
std::wstring DragOutPath(const tag_DragOutList& list, const uint8_t* data) {
  uint8_t selector = data[kSelector], caseBits = data[kSelector + 1];
  size_t k = selector & 0x0F, room = selector & 0x40 ? 260 : 261;
  if (k < kDragOutMaxNames || k == 12) {
    std::wstring name;
    for (size_t i = 0; i < room && list.Names[k % kDragOutMaxNames][i]; ++i) {
      wchar_t c = list.Names[k % kDragOutMaxNames][i];
      name += (caseBits >> (i % 8)) & 1 ? FlipAsciiCase(c) : c;
    }
    return k == 12 ? name : L"C:\\In\\" + name;
  }
  if (k == 10) return L"";
  if (k == 11) return L"C:\\In\\";
  const wchar_t* text = Wide(data + kSelector + 4);
  size_t n = 0;
  while (n < 600 && text[n]) ++n;
  return std::wstring(text, n);
}

// The parser's part of a match: every entry is taken as its writer's (the
// writer's confirmation reads another process and is tested on its own).
bool TakeListed(volatile tag_DragOutList* list, uint32_t, const wchar_t*, wchar_t sourceApp[261]) {
  size_t i = 0;
  for (; i < 260 && list->SourceApp[i]; ++i) sourceApp[i] = list->SourceApp[i];
  sourceApp[i] = 0;
  return true;
}

}  // namespace

void DragOutListCorpus(FuzzCorpus& c) {
  tag_DragOutList list = {};
  list.Count = 3;
  wcscpy(list.SourceApp, L"C:\\Program Files\\Mail\\HxOutlook.exe");
  wcscpy(list.Names[0], L"report.pdf");
  wcscpy(list.Names[1], L"Photo 1.JPG");
  wcscpy(list.Names[2], L"a");
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&list);
  for (uint8_t selector : {0x00, 0x01, 0x12, 0x22, 0x03, 0x0A, 0x0B, 0x0C, 0x0F}) {
    bytes[kSelector] = selector;
    bytes[kSelector + 1] = 0x55;
    c.Seed(&list, sizeof list);
  }
  // Full-length entries: 260 characters and no terminator before the next field.
  for (size_t i = 0; i < 261; ++i) list.SourceApp[i] = list.Names[9][i] = wchar_t(L'a' + i % 26);
  list.Count = 10;
  bytes[kSelector] = 0x09;
  c.Seed(&list, sizeof list);
  bytes[kSelector] = 0x49;
  c.Seed(&list, sizeof list);
  c.Token(WideBytes(L"report.pdf"));
  c.Token(WideBytes(L"\\"));
  c.Token(std::string("\x0a\x00\x00\x00", 4));
}

bool FuzzDragOutList(uint8_t* data, size_t size, std::string& why) {
  tag_DragOutList& list = *reinterpret_cast<tag_DragOutList*>(data);
  uint8_t selector = data[kSelector];
  BOOL ageLimit = (selector & 0x10) != 0;
  // Ages of 8, 24, 40 ... ms: never within a tick of the 2000 ms limit.
  if (selector & 0x20) list.Stamp = GetTickCount() - (DWORD(data[kSelector + 1]) * 16 + 8);
  std::wstring path = DragOutPath(list, data);
  const std::string before(reinterpret_cast<const char*>(data), size);
  const tag_DragOutList& old = *reinterpret_cast<const tag_DragOutList*>(before.data());

  // What the reader must do, from the list's description.
  int match = -1;
  DWORD now = GetTickCount();
  bool tooOld = ageLimit && old.Stamp != 0 && old.Stamp < now && now - old.Stamp > kDragOutMaxAgeMs;
  std::wstring name = AsciiUpper(EntryText(PathFindFileNameW(path.c_str())));
  if (old.Count >= 1 && old.Count <= kDragOutMaxNames && !tooOld && !name.empty())
    for (uint32_t i = 0; i < old.Count && match < 0; ++i)
      if (AsciiUpper(EntryText(old.Names[i])) == name) match = int(i);

  wchar_t source[262];
  wmemset(source, 0x5A5A, 262);
  BOOL got = MatchDragOutListIn(&list, path.c_str(), ageLimit, source, TakeListed);
  if (!!got != (match >= 0)) {
    why = FuzzFormat("path \"%s\" %s", FuzzShow(path.data(), path.size()).c_str(),
                     got ? "matched although no entry names it" : "did not match its entry");
    return false;
  }
  std::string want = before;
  if (match >= 0) {
    memset(&want[offsetof(tag_DragOutList, Names) + size_t(match) * 261 * sizeof(wchar_t)], 0, 260 * sizeof(wchar_t));
    std::wstring app = EntryText(old.SourceApp);
    if (std::wstring(source) != app || source[261] != 0x5A5A) {
      why = "the source application is not copied out as listed";
      return false;
    }
  } else if (source[0] != 0x5A5A) {
    why = "a failed match wrote the source application";
    return false;
  }
  if (want != std::string(reinterpret_cast<const char*>(data), size)) {
    why = match >= 0 ? "the match changed more than its own entry" : "a failed match changed the list";
    return false;
  }
  return true;
}

// ---- "wd.ini" [general] ---------------------------------------------------------------

namespace {

struct SwitchName {
  const wchar_t* key;
  uint32_t tag_IniSwitches::*field;
};
const SwitchName kSwitchNames[] = {
    {L"enable_hook_hxoutlook", &tag_IniSwitches::HookHxOutlook},
    {L"enable_hook_explorer_dragdrop", &tag_IniSwitches::HookExplorerDrag},
    {L"enable_hook_outlookx64", &tag_IniSwitches::HookOutlookX64},
    {L"enable_hook_whatsapp", &tag_IniSwitches::HookWhatsApp},
    {L"enable_wxul", &tag_IniSwitches::WeChatWindowHook},
};
constexpr uint32_t kUntouched = 7;

tag_IniSwitches Untouched() {
  tag_IniSwitches s;
  for (const SwitchName& n : kSwitchNames) s.*n.field = kUntouched;
  return s;
}

}  // namespace

void WdGeneralCorpus(FuzzCorpus& c) {
  c.Seed(FuzzLiteral(L"enable_hook_hxoutlook=0\0enable_wxul=1\0\0"));
  c.Seed(FuzzLiteral(L"ENABLE_HOOK_WHATSAPP= 0x10\0enable_hook_outlookx64=-1\0=1\0enable_wxul\0\0"));
  c.Seed(FuzzLiteral(L"enable_hook_explorer_dragdrop=0\0enable_hook_explorer_dragdrop=1"));
  for (const SwitchName& n : kSwitchNames) c.Token(std::wstring(n.key) + L"=");
  c.Token(FuzzLiteral(L"0\0"));
  c.Token(FuzzLiteral(L"1\0"));
  c.Token(L"99999999999999999999");
}

// The section text with an explicit length: nothing after it may be read.
bool FuzzWdGeneral(uint8_t* data, size_t size, std::string& why) {
  size_t length = size / sizeof(wchar_t);
  tag_IniSwitches got = Untouched(), want = Untouched();
  ApplyGeneralEntries(Wide(data), length, got);
  std::wstring text(Wide(data), length);
  for (size_t at = 0; at < length;) {
    size_t end = text.find(L'\0', at);
    if (end == std::wstring::npos) end = length;
    if (end == at) break;
    std::wstring entry = text.substr(at, end - at);
    size_t equals = entry.find(L'=');
    if (equals != std::wstring::npos && equals > 0) {
      std::wstring key = entry.substr(0, equals);
      for (const SwitchName& n : kSwitchNames)
        if (_wcsicmp(key.c_str(), n.key) == 0) {
          want.*n.field = wcstol(entry.c_str() + equals + 1, nullptr, 10) != 0 ? 1 : 0;
          break;
        }
    }
    at = end + 1;
  }
  for (const SwitchName& n : kSwitchNames)
    if (got.*n.field != want.*n.field) {
      why = FuzzFormat("switch %ls is %u, the entries say %u", n.key, got.*n.field, want.*n.field);
      return false;
    }
  return true;
}

// ---- "wd.ini" as a file -----------------------------------------------------------------

namespace {

constexpr wchar_t kBuiltInPattern[] = L"?:\\Documents and Settings*Local Settings*";

bool IsWildcard(wchar_t c) { return c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L'"'; }

}  // namespace

void WdIniCorpus(FuzzCorpus& c) {
  c.Seed(std::string("[general]\r\nenable_hook_hxoutlook=0\r\nenable_wxul=1\r\n"
                     "[DownloadRule]\r\nrulecount=3\r\nname0=*\r\nrule0=*\\TEMP\\*\r\nname1=QQ.exe\r\nrule1=*\r\n"
                     "name2=*\r\nrule2=?:\\Users\\*\\<.tmp\r\n"));
  c.Seed("\xFF\xFE" + WideBytes(L"[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=*.\"exe\r\n"));
  c.Seed(std::string("[DownloadRule]\nrulecount=2\nname0=*\nrule0=\"*\\cache\\*\"\nname1=*\nrule1=>>>.>>>\n"
                     "[general]\nenable_hook_whatsapp=0\n"));
  for (const char* t : {"[general]\r\n", "[DownloadRule]\r\n", "rulecount=", "name", "rule", "=*\r\n", "\r\n", "*",
                        "\\", "<", ">", "\"", "=", "enable_wxul="})
    c.Token(std::string(t));
}

// The whole file through the platform's profile functions.
bool FuzzWdIni(uint8_t* data, size_t size, std::string& why) {
  // Several names in turn: a profile cache keyed by name and write time must
  // never serve the previous input.
  static unsigned turn = 0;
  std::wstring path = FuzzScratchFolder() + L"\\wd" + std::to_wstring(turn++ % 16) + L".ini";
  if (!FuzzWriteFile(path, data, size)) {
    why = "the input could not be written to the scratch folder";
    return false;
  }
  tag_IniSwitches switches = Untouched();
  ReadGeneralSection(path.c_str(), switches);
  for (const SwitchName& n : kSwitchNames)
    if (switches.*n.field != 0 && switches.*n.field != 1 && switches.*n.field != kUntouched) {
      why = FuzzFormat("switch %ls has the value %u", n.key, switches.*n.field);
      return false;
    }
  SetExcludedPathTexts(nullptr, nullptr, nullptr);
  LoadDownloadRulesFrom(path.c_str());
  const std::vector<std::wstring>& rules = DownloadRulePatterns();
  if (rules.size() > 10000) {
    why = FuzzFormat("%zu rules loaded", rules.size());
    return false;
  }
  for (const std::wstring& rule : rules)
    if (rule.empty() || rule.size() > 255 || rule.find(L'\0') != std::wstring::npos) {
      why = "a loaded rule is empty, longer than its 255-character key or holds a zero";
      return false;
    }
  // Paths made from the rules: the compiled rules exclude exactly what the
  // matcher says one of them (or the built-in pattern) matches.
  if (!ExcludedFolders().empty() || rules.size() > 64) return true;
  for (size_t r = 0; r < rules.size() && r < 8; ++r) {
    std::wstring probe = rules[r];
    for (wchar_t& c : probe)
      if (IsWildcard(c)) c = L'x';
    if (probe.find(L'~') != std::wstring::npos) continue;
    bool want = WildcardMatch(probe.c_str(), kBuiltInPattern) != 0;
    for (const std::wstring& rule : rules) want = want || WildcardMatch(probe.c_str(), rule.c_str()) != 0;
    if ((IsExcludedPath(probe.c_str()) != 0) != want) {
      why = FuzzFormat("IsExcludedPath(\"%s\") disagrees with the patterns it was loaded with",
                       FuzzShow(probe.data(), probe.size()).c_str());
      return false;
    }
  }
  return true;
}

// ---- the pattern matcher ----------------------------------------------------------------

namespace {

// Name-in-expression matching as the kernel describes it: "*" any run, "?"
// one character, "<" any run that does not take the name's last period, ">"
// one character or nothing at a period or the end, and the double quote a
// period or nothing at the end. An empty name matches only an empty
// expression.
bool ReferenceMatch(const std::wstring& name, const std::wstring& expr) {
  const size_t n = name.size(), m = expr.size();
  if (n == 0) return m == 0;
  const size_t lastDot = name.rfind(L'.');
  // ok[i][q]: name from i matches expression from q.
  std::vector<char> ok((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t q) -> char& { return ok[i * (m + 1) + q]; };
  at(n, m) = 1;
  for (size_t i = n + 1; i-- > 0;)
    for (size_t q = m; q-- > 0;) {
      const wchar_t e = expr[q];
      const bool end = i == n;
      const wchar_t c = end ? 0 : name[i];
      bool r;
      if (e == L'*')
        r = at(i, q + 1) || (!end && at(i + 1, q));
      else if (e == L'?')
        r = !end && at(i + 1, q + 1);
      else if (e == L'<')
        r = at(i, q + 1) || (!end && !(c == L'.' && i == lastDot) && at(i + 1, q));
      else if (e == L'>')
        r = end || c == L'.' ? at(i, q + 1) : at(i + 1, q + 1);
      else if (e == L'"')
        r = end ? at(i, q + 1) : c == L'.' && at(i + 1, q + 1);
      else
        r = !end && c == e && at(i + 1, q + 1);
      at(i, q) = r;
    }
  return at(0, 0) != 0;
}

}  // namespace

void RuleMatchCorpus(FuzzCorpus& c) {
  for (const std::wstring& seed :
       {FuzzLiteral(L"C:\\Users\\u\\AppData\\Local\\Temp\\a.tmp\0*\\TEMP\\*"), FuzzLiteral(L"report.final.pdf\0<.pdf"),
        FuzzLiteral(L"report.final.pdf\0<.<"), FuzzLiteral(L"abc\0>>>>\""), FuzzLiteral(L"a.b\0a\"b"),
        FuzzLiteral(L"name\0*"), FuzzLiteral(L"\0*"), FuzzLiteral(L"\0"),
        FuzzLiteral(L"C:\\Documents and Settings\\u\\Local Settings\\x\0?:\\Documents and Settings*Local Settings*"),
        FuzzLiteral(L"x.y.z\0*.>>>"), FuzzLiteral(L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab\0*a*a*a*a*a*a*a*a*c")})
    c.Seed(seed);
  for (const wchar_t* t : {L"*", L"?", L"<", L">", L"\"", L".", L"\\", L"TEMP", L"a"}) c.Token(std::wstring(t));
  c.Token(FuzzLiteral(L"\0"));
}

// "name\0pattern\0": the pattern ends at the input's end.
bool FuzzRuleMatch(uint8_t* data, size_t size, std::string& why) {
  const wchar_t* name = Wide(data);
  size_t units = size / sizeof(wchar_t);
  size_t nameLength = wcslen(name);
  const wchar_t* pattern = nameLength + 1 < units ? name + nameLength + 1 : name + units - 1;
  uint32_t got = WildcardMatch(name, pattern);
  std::wstring n(name), e(pattern);
  for (wchar_t c : n)
    if (IsWildcard(c)) return true;  // no file name holds these; their literal use is the matcher's own choice
  if ((n.size() + 1) * (e.size() + 1) > 40000) return true;
  bool want = ReferenceMatch(AsciiUpper(n), AsciiUpper(e));
  if ((got != 0) != want) {
    why = FuzzFormat("WildcardMatch(\"%s\", \"%s\") = %u", FuzzShow(n.data(), n.size()).c_str(),
                     FuzzShow(e.data(), e.size()).c_str(), got);
    return false;
  }
  return true;
}
