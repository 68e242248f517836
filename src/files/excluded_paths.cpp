#include "files/excluded_paths.h"

#include <shlobj.h>
#include <shlwapi.h>
#include <cwchar>
#include <new>

#include "files/short_names.h"
#include "files/text_fold.h"
#include "host/global_info.h"
#include "host/ini_settings.h"

namespace {

constexpr size_t kMaxExpressionChars = 65532 / sizeof(wchar_t);
constexpr int kMaxRuleCount = 10000;
constexpr wchar_t kBuiltInPattern[] = L"?:\\Documents and Settings*Local Settings*";
constexpr wchar_t kRuleSection[] = L"DownloadRule";

// Upper-cased copy for name-in-expression matching, cut to the routine's
// 16-bit length limit; false when it cannot be allocated.
bool UpperCopy(const wchar_t* s, std::wstring& out) {
  try {
    out.assign(s, BoundedLength(s, kMaxExpressionChars));
  } catch (...) {
    return false;
  }
  for (wchar_t& c : out) c = AsciiUpper(c);
  return true;
}

// Makes text n characters long; false when it cannot be allocated.
bool Reserve(std::wstring& text, size_t n) {
  try {
    text.resize(n);
  } catch (...) {
    return false;
  }
  return true;
}

// Case-folded copy for substring tests.
std::wstring Folded(const wchar_t* s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = FoldCase(c);
  return out;
}

bool IsWildcard(wchar_t c) { return c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L'"'; }

// An upper-cased expression with its longest run of plain characters: every
// name that matches contains that run, so a name without it is rejected at
// once.
struct tag_CompiledPattern {
  std::wstring Upper;
  size_t RunStart = 0;
  size_t RunLength = 0;
};

bool Compile(const wchar_t* pattern, tag_CompiledPattern& out) {
  if (!UpperCopy(pattern, out.Upper)) return false;
  out.RunStart = out.RunLength = 0;
  for (size_t i = 0; i < out.Upper.size();) {
    size_t j = i;
    while (j < out.Upper.size() && !IsWildcard(out.Upper[j])) ++j;
    if (j - i > out.RunLength) {
      out.RunStart = i;
      out.RunLength = j - i;
    }
    i = j + 1;
  }
  return true;
}

struct tag_ExcludedPathState {
  tag_ExcludedPathState() { Compile(kBuiltInPattern, builtIn); }
  std::vector<std::wstring> folders;        // as built
  std::vector<std::wstring> foldedFolders;  // the same, case-folded
  std::vector<std::wstring> rules;          // as read
  std::vector<tag_CompiledPattern> compiledRules;  // the same, compiled once
  tag_CompiledPattern builtIn;
  wchar_t ruleTag[64] = {};
  std::wstring foldedHostPath;
  std::wstring foldedExtraFragment;
};

tag_ExcludedPathState& State() {
  static tag_ExcludedPathState state;
  return state;
}

void CopyCut(wchar_t* dst, size_t capacity, const wchar_t* src) {
  size_t n = 0;
  if (src)
    for (; n + 1 < capacity && src[n]; ++n) dst[n] = src[n];
  dst[n] = 0;
}

// Name-in-expression matching, case-sensitive, over a set of expression
// positions. Position q stands before expression character q; q == m is the
// end of the expression. Each name character moves the set forward; the
// wildcards that can match nothing also step forward without a character.
class CExpressionMatcher {
 public:
  CExpressionMatcher(const wchar_t* expr, size_t m, uint32_t* seen, uint32_t* queued, size_t* a, size_t* b)
      : m_expr(expr), m_(m), m_seen(seen), m_queued(queued), m_cur(a), m_next(b) {}

  bool Match(const wchar_t* name, size_t n) {
    for (size_t q = 0; q <= m_; ++q) m_seen[q] = m_queued[q] = 0;
    size_t lastDot = n;
    for (size_t i = n; i-- > 0;)
      if (name[i] == L'.') {
        lastDot = i;
        break;
      }
    m_curCount = 0;
    m_cur[m_curCount++] = 0;
    for (size_t i = 0; i <= n; ++i) {
      m_step = static_cast<uint32_t>(i + 1);
      m_end = i == n;
      m_c = m_end ? 0 : name[i];
      // A DOS star may only consume a period that is not the name's last.
      m_laterDot = !m_end && m_c == L'.' && i < lastDot;
      m_nextCount = 0;
      m_accepted = false;
      for (size_t k = 0; k < m_curCount; ++k) Follow(m_cur[k]);
      if (m_end) return m_accepted;
      if (m_nextCount == 0) return false;
      size_t* t = m_cur;
      m_cur = m_next;
      m_next = t;
      m_curCount = m_nextCount;
    }
    return false;
  }

 private:
  void Queue(size_t q) {
    if (m_queued[q] == m_step) return;
    m_queued[q] = m_step;
    m_next[m_nextCount++] = q;
  }

  // Runs position q against the current character, then every position that
  // q reaches without consuming it.
  void Follow(size_t q) {
    for (;; ++q) {
      if (m_seen[q] == m_step) return;
      m_seen[q] = m_step;
      if (q == m_) {
        m_accepted = m_accepted || m_end;
        return;
      }
      const wchar_t e = m_expr[q];
      if (e == L'*') {
        if (!m_end) Queue(q);
        continue;
      }
      if (e == L'<') {
        if (!m_end && (m_c != L'.' || m_laterDot)) Queue(q);
        continue;
      }
      if (e == L'>') {
        if (m_end || m_c == L'.') continue;
        Queue(q + 1);
        return;
      }
      if (e == L'"') {
        if (m_end) continue;
        if (m_c == L'.' || m_c == L'"') Queue(q + 1);
        return;
      }
      if (!m_end && (e == L'?' || e == m_c)) Queue(q + 1);
      return;
    }
  }

  const wchar_t* m_expr;
  size_t m_;
  uint32_t* m_seen;
  uint32_t* m_queued;
  size_t* m_cur;
  size_t* m_next;
  size_t m_curCount = 0;
  size_t m_nextCount = 0;
  uint32_t m_step = 0;
  bool m_end = false;
  bool m_laterDot = false;
  bool m_accepted = false;
  wchar_t m_c = 0;
};

// Matches an upper-cased name against an upper-cased expression.
bool MatchUpper(const wchar_t* name, size_t n, const wchar_t* expr, size_t m) {
  if (n == 0 || m == 0) return n == 0 && m == 0;
  constexpr size_t kStackStates = 300;
  if (m < kStackStates) {
    uint32_t seen[kStackStates], queued[kStackStates];
    size_t a[kStackStates], b[kStackStates];
    return CExpressionMatcher(expr, m, seen, queued, a, b).Match(name, n);
  }
  uint32_t* marks = new (std::nothrow) uint32_t[2 * (m + 1)];
  size_t* lists = new (std::nothrow) size_t[2 * (m + 1)];
  bool result = false;
  if (marks && lists) result = CExpressionMatcher(expr, m, marks, marks + m + 1, lists, lists + m + 1).Match(name, n);
  delete[] marks;
  delete[] lists;
  return result;
}

void AddFolder(tag_ExcludedPathState& state, const wchar_t* folder) {
  try {
    state.folders.emplace_back(folder);
    state.foldedFolders.push_back(Folded(folder));
  } catch (...) {
    if (state.folders.size() > state.foldedFolders.size()) state.folders.pop_back();
  }
}

void AddSpecialFolder(tag_ExcludedPathState& state, int csidl) {
  wchar_t path[261] = {};
  if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return;
  path[260] = 0;
  if (PathFileExistsW(path)) AddFolder(state, path);
}

bool RuleApplies(const wchar_t* name, const wchar_t* ruleTag) {
  return StrCmpIW(name, L"*") == 0 || StrCmpIW(name, ruleTag) == 0;
}

// Reads "<prefix><number>" of [DownloadRule] into a 256-character buffer.
void ReadRuleKey(const wchar_t* iniPath, const wchar_t* prefix, int number, wchar_t (&out)[256]) {
  wchar_t key[32];
  swprintf(key, 32, L"%ls%d", prefix, number);
  out[0] = 0;
  GetPrivateProfileStringW(kRuleSection, key, L"", out, 256, iniPath);
  out[255] = 0;
}

void AddRule(tag_ExcludedPathState& state, const wchar_t* pattern) {
  tag_CompiledPattern compiled;
  if (!Compile(pattern, compiled)) return;
  try {
    state.rules.emplace_back(pattern);
    state.compiledRules.push_back(std::move(compiled));
  } catch (...) {
    if (state.rules.size() > state.compiledRules.size()) state.rules.pop_back();
  }
}

// The long form of a path (n characters) with a '~' in it: the path itself
// or out; null when it cannot be had (the path then is never excluded). Only
// a '~' followed by a digit can belong to a short (8.3) name, and only such a
// path is expanded (its folder's long form kept); a path whose every '~' is
// followed by something else holds no short name and is its own long form,
// within the same 520 characters.
const wchar_t* LongForm(const wchar_t* path, size_t n, wchar_t (&out)[kLongFormChars]) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (path[i] == L'~' && path[i + 1] >= L'0' && path[i + 1] <= L'9')
      return ExpandShortNames(path, n, out) ? out : nullptr;
  return n < kLongFormChars ? path : nullptr;
}

bool MatchCompiled(const wchar_t* upper, size_t n, const tag_CompiledPattern& pattern) {
  if (pattern.RunLength && !ContainsFolded(upper, n, pattern.Upper.c_str() + pattern.RunStart, pattern.RunLength))
    return false;
  return MatchUpper(upper, n, pattern.Upper.c_str(), pattern.Upper.size());
}

bool MatchesAnyPattern(const tag_ExcludedPathState& state, const wchar_t* upper, size_t n) {
  if (n > kMaxExpressionChars) n = kMaxExpressionChars;
  if (MatchCompiled(upper, n, state.builtIn)) return true;
  for (const tag_CompiledPattern& rule : state.compiledRules)
    if (MatchCompiled(upper, n, rule)) return true;
  return false;
}

bool ContainsText(const wchar_t* folded, size_t n, const std::wstring& part) {
  return ContainsFolded(folded, n, part.c_str(), part.size());
}

// The tests of IsExcludedPath over the path's two copies: case-folded for
// the substring tests, upper-cased for the patterns.
uint32_t TestPath(const tag_ExcludedPathState& state, const wchar_t* folded, const wchar_t* upper, size_t n) {
  for (const std::wstring& folder : state.foldedFolders)
    if (ContainsText(folded, n, folder)) return 1;
  if (MatchesAnyPattern(state, upper, n)) return 1;
  if (ContainsText(folded, n, state.foldedHostPath)) return 1;
  if (ContainsText(folded, n, state.foldedExtraFragment)) return 1;
  return 0;
}

}  // namespace

void SetExcludedPathTexts(const wchar_t* ruleTag, const wchar_t* hostImagePath, const wchar_t* extraFragment) {
  tag_ExcludedPathState& state = State();
  CopyCut(state.ruleTag, 64, ruleTag);
  wchar_t host[261], extra[261];
  CopyCut(host, 261, hostImagePath);
  CopyCut(extra, 261, extraFragment);
  try {
    state.foldedHostPath = Folded(host);
    state.foldedExtraFragment = Folded(extra);
  } catch (...) {
    state.foldedHostPath.clear();
    state.foldedExtraFragment.clear();
  }
}

void BuildExcludedFolders() {
  tag_ExcludedPathState& state = State();
  state.folders.clear();
  state.foldedFolders.clear();
  const int kFolders[] = {CSIDL_APPDATA, CSIDL_COMMON_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_FAVORITES};
  for (int csidl : kFolders) AddSpecialFolder(state, csidl);
  AddFolder(state, L":\\recycler");
  AddFolder(state, L":\\$recycle.bin");
}

uint32_t LoadDownloadRulesFrom(const wchar_t* iniPath) {
  tag_ExcludedPathState& state = State();
  state.rules.clear();
  state.compiledRules.clear();
  if (!iniPath || !iniPath[0]) return 1;
  int count = static_cast<int>(GetPrivateProfileIntW(kRuleSection, L"rulecount", 0, iniPath));
  if (count <= 0) return 1;
  if (count > kMaxRuleCount) count = kMaxRuleCount;
  wchar_t name[256];
  wchar_t rule[256];
  for (int i = 0; i < count; ++i) {
    ReadRuleKey(iniPath, L"name", i, name);
    if (!name[0] || !RuleApplies(name, state.ruleTag)) continue;
    ReadRuleKey(iniPath, L"rule", i, rule);
    if (rule[0]) AddRule(state, rule);
  }
  return 1;
}

uint32_t LoadDownloadRules() {
  wchar_t iniPath[MAX_PATH + 1];
  if (!BuildWdIniPath(CGlobalInfo::Get().ModuleDir, iniPath)) return LoadDownloadRulesFrom(nullptr);
  return LoadDownloadRulesFrom(iniPath);
}

void ClearExcludedPaths() {
  tag_ExcludedPathState& state = State();
  ClearShortNameFolders();
  state.folders.clear();
  state.foldedFolders.clear();
  state.rules.clear();
  state.compiledRules.clear();
}

uint32_t IsExcludedPath(const wchar_t* path) {
  if (!path || !path[0]) return 0;
  bool tilde = false;
  size_t n = LengthAndFind(path, L'~', &tilde);
  wchar_t longPath[kLongFormChars];
  if (tilde) {
    const wchar_t* longForm = LongForm(path, n, longPath);
    if (!longForm) return 0;
    if (longForm != path) n = TextLength(longForm);
    path = longForm;
  }
  // One folding pass; the ASCII upper case for the patterns is a second copy
  // only where the two differ (a character beyond ASCII that has case).
  constexpr size_t kStackChars = 1024;
  wchar_t stackFolded[kStackChars], stackUpper[kStackChars];
  std::wstring heapFolded, heapUpper;
  wchar_t* folded = stackFolded;
  wchar_t* upper = stackUpper;
  if (n >= kStackChars) {
    if (!Reserve(heapFolded, n)) return 0;
    folded = &heapFolded[0];
  }
  if (!FoldText(path, n, folded)) return TestPath(State(), folded, folded, n);
  if (n >= kStackChars) {
    if (!Reserve(heapUpper, n)) return 0;
    upper = &heapUpper[0];
  }
  for (size_t i = 0; i < n; ++i) upper[i] = AsciiUpper(path[i]);
  return TestPath(State(), folded, upper, n);
}

uint32_t WildcardMatch(const wchar_t* path, const wchar_t* pattern) {
  if (!path || !pattern) return 0;
  std::wstring name, expr;
  if (!UpperCopy(path, name) || !UpperCopy(pattern, expr)) return 0;
  return MatchUpper(name.c_str(), name.size(), expr.c_str(), expr.size()) ? 1 : 0;
}

const std::vector<std::wstring>& ExcludedFolders() { return State().folders; }
const std::vector<std::wstring>& DownloadRulePatterns() { return State().rules; }
