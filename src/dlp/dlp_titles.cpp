#include "dlp/dlp_titles.h"

#include <cwchar>

const tag_DlpTitleText kDlpTitles[kDlpTitleCount] = {
    {L"\u6253\u5f00", "\xb4\xf2\xbf\xaa"},
    {L"\u9009\u62e9\u6587\u4ef6\u5939", "\xd1\xa1\xd4\xf1\xce\xc4\xbc\xfe\xbc\xd0"},
    {L"\u9009\u62e9\u4e0b\u8f7d\u76ee\u5f55", "\xd1\xa1\xd4\xf1\xcf\xc2\xd4\xd8\xc4\xbf\xc2\xbc"},
    {L"\u8bbe\u7f6e", "\xc9\xe8\xd6\xc3"},
    {L"\u53e6\u5b58\u4e3a", "\xc1\xed\xb4\xe6\xce\xaa"},
    {L"\u9009\u62e9\u4fdd\u5b58\u76ee\u5f55", "\xd1\xa1\xd4\xf1\xb1\xa3\xb4\xe6\xc4\xbf\xc2\xbc"},
    {L"\u9009\u62e9\u6587\u4ef6/\u6587\u4ef6\u5939", "\xd1\xa1\xd4\xf1\xce\xc4\xbc\xfe/\xce\xc4\xbc\xfe\xbc\xd0"},
    {L"\u8bf7\u9009\u62e9", "\xc7\xeb\xd1\xa1\xd4\xf1"},
    {L"\u8bf7\u9009\u62e9\u6587\u4ef6/\u6587\u4ef6\u5939",
     "\xc7\xeb\xd1\xa1\xd4\xf1\xce\xc4\xbc\xfe/\xce\xc4\xbc\xfe\xbc\xd0"},
    {L"save as", "save as"},
    {L"Chrome Legacy Window", "Chrome Legacy Window"},
};

namespace {

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace

bool IsTitle(const wchar_t* text, DlpTitle title) {
  return text && title < kDlpTitleCount && wcscmp(text, kDlpTitles[title].Wide) == 0;
}

bool HasTitle(const wchar_t* text, DlpTitle title) {
  return text && title < kDlpTitleCount && wcsstr(text, kDlpTitles[title].Wide) != nullptr;
}

bool IsTitleCp936(const char* text, DlpTitle title) {
  if (!text || title >= kDlpTitleCount) return false;
  const char* want = kDlpTitles[title].Cp936;
  size_t i = 0;
  for (; text[i] && want[i]; ++i)
    if (AsciiLowerChar(text[i]) != AsciiLowerChar(want[i])) return false;
  return text[i] == want[i];
}

void ReadWindowTitle(HWND window, wchar_t* buffer, int chars) {
  buffer[0] = 0;
  if (!window || chars <= 0) return;
  int n = GetWindowTextW(window, buffer, chars + 1);
  buffer[n > 0 && n <= chars ? n : 0] = 0;
}

void AsciiLower(wchar_t* text) {
  for (; *text; ++text)
    if (*text >= L'A' && *text <= L'Z') *text = wchar_t(*text + 32);
}

void AsciiUpper(wchar_t* text) {
  for (; *text; ++text)
    if (*text >= L'a' && *text <= L'z') *text = wchar_t(*text - 32);
}
