#include "url/url_verdict.h"

namespace {

typedef bool (*VerdictTest)(const tag_UrlVerdict&);

// One row: when the test holds, the class is `cls`. Rows are tried in order
// and the first match wins.
struct tag_ClassRule {
  VerdictTest when;
  uint32_t cls;
};

uint32_t Kind(const tag_UrlVerdict& v) { return v.Flags & kVerdictKindMask; }
bool Has(const tag_UrlVerdict& v, uint32_t bit) { return (v.Flags & bit) != 0; }

template <size_t N>
bool FirstMatch(const tag_ClassRule (&rules)[N], const tag_UrlVerdict& v, uint32_t* cls) {
  for (const tag_ClassRule& rule : rules) {
    if (rule.when(v)) {
      *cls = rule.cls;
      return true;
    }
  }
  return false;
}

const tag_ClassRule kImRules[] = {
    {[](const tag_UrlVerdict& v) { return Has(v, kVerdictTrusted); }, 0},
    {[](const tag_UrlVerdict& v) { return Kind(v) == 0x20000; }, 0},
    {[](const tag_UrlVerdict& v) { return Has(v, kVerdictWarn); }, 2},
    {[](const tag_UrlVerdict& v) {
       return Has(v, kVerdictScored) && v.Level() == 40 && (v.SubType == 10 || v.SubType == 20) && v.Extra != 0;
     },
     1},
    {[](const tag_UrlVerdict& v) { return Has(v, kVerdictScored) && v.Level() >= 50; }, 2},
};

// The last step for messengers: the class by category.
const uint32_t kCategoryClass[7] = {0, 1, 2, 2, 3, 4, 5};

const tag_ClassRule kWeixinWebRules[] = {
    {[](const tag_UrlVerdict& v) { return Kind(v) == 0x40000 || Kind(v) == 0x60000; }, 2},
    {[](const tag_UrlVerdict& v) { return Kind(v) == 0x80000; }, 3},
    {[](const tag_UrlVerdict& v) { return v.Status == kVerdictStatusNoWarning; }, 0},
    {[](const tag_UrlVerdict& v) { return Has(v, kVerdictTrusted); }, 0},
    {[](const tag_UrlVerdict& v) { return Has(v, kVerdictWarn); }, 1},
    {[](const tag_UrlVerdict& v) { return !Has(v, kVerdictScored); }, 0},
    {[](const tag_UrlVerdict& v) { return v.Extra != 0; }, 1},
    {[](const tag_UrlVerdict& v) {
       return v.Level() == 60 && ((v.SubType == 10 && v.Detail >= 101 && v.Detail <= 119) ||
                                  (v.SubType == 20 && (v.Detail == 100 || v.Detail == 103)));
     },
     1},
    {[](const tag_UrlVerdict& v) { return v.Level() == 70 && v.SubType == 0; }, 1},
};

}  // namespace

uint32_t ImUrlClass(const tag_UrlVerdict& verdict) {
  uint32_t cls = 0;
  if (FirstMatch(kImRules, verdict, &cls)) return cls;
  return verdict.Category < 7 ? kCategoryClass[verdict.Category] : 0;
}

uint32_t WeixinWebClass(const tag_UrlVerdict& verdict) {
  uint32_t cls = 0;
  return FirstMatch(kWeixinWebRules, verdict, &cls) ? cls : 0;
}

bool IsReportedBlock(const tag_UrlVerdict& verdict) {
  const uint32_t level = verdict.Level();
  if (level > 40) return true;
  return level == 40 && (verdict.SubType == 10 || verdict.SubType == 30 || verdict.SubType == 50);
}
