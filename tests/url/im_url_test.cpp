#include <gtest/gtest.h>
#include <windows.h>
#include <shlwapi.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "url/im_url.h"

namespace {

TEST(LooksLikeUrl, PrefixesAndLengths) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"http://a", true},   {"http://", false},  {"HTTP://X", true},     {"https://a", true},
      {"https://", false},  {"HtTpS://b", true}, {"www.a", true},        {"www.", false},
      {"WWW.x", true},      {"ftp://a.b", false}, {"a.com", false},      {"", false},
      {"\"http://a", false}, {" http://a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, LooksLikeUrl(c.text)) << c.text;
  EXPECT_FALSE(LooksLikeUrl(nullptr));
}

TEST(SplitCommandTokens, SpacesQuotesAndTabs) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  a   b  ", {"a", "b"}},
      {"a\tb c", {"a\tb", "c"}},                                   // only spaces separate
      {"\"C:\\Program Files\\x.exe\" -o", {"\"C:\\Program", "Files\\x.exe\"", "-o"}},
      {"x\"inner\"y", {"inner"}},                                  // outside the quotes is dropped
      {"\"\" \"a\"", {"\"\"", "a"}},                               // empty quotes stay as they are
      {"\"one", {"\"one"}},                                        // a single quote stays
      {"\"a\"b\"c\"", {"a"}},                                      // first two quotes only
  };
  for (const Case& c : cases) EXPECT_EQ(c.tokens, SplitCommandTokens(c.text)) << c.text;
  EXPECT_TRUE(SplitCommandTokens(nullptr).empty());
}

TEST(PickUrlToken, OneTokenIsTakenOtherwiseTheFirstAddress) {
  struct Case {
    std::vector<std::string> tokens;
    bool found;
    const char* url;
  } cases[] = {
      {{"C:\\docs\\a.txt"}, true, "http://C:\\docs\\a.txt"},
      {{"host.example"}, true, "http://host.example"},
      {{"HTTPS://a.b"}, true, "HTTPS://a.b"},
      {{"prog.exe", "-x", "www.site.cn"}, true, "http://www.site.cn"},
      {{"prog.exe", "http://a.b/1", "https://c.d/2"}, true, "http://a.b/1"},
      {{"prog.exe", "-x"}, false, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    std::string url = "junk";
    EXPECT_EQ(c.found, PickUrlToken(c.tokens, url)) << c.url;
    EXPECT_EQ(c.url, url);
  }
}

TEST(PercentDecodeInPlace, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;  // checked only when ok
  } cases[] = {
      {"%41%42", true, "AB"},
      {"a%%41", true, "aA"},     // "%%" counts as decoded, so a second pass runs
      {"a%%b", false, nullptr},  // second pass: "%b" ends inside the escape
      {"a%%zz", false, nullptr},
      {"%2541", true, "A"},      // doubly encoded "%" then 41
      {"%%41", true, "A"},       // "%%" gives "%", the next pass gives A
      {"%6a%6A", true, "jj"},
      {"plain", true, "plain"},
      {"", true, ""},
      {"%G1", false, nullptr},
      {"%4G", false, nullptr},
      {"%4", false, nullptr},
      {"abc%", false, nullptr},
      {"ab%%", false, nullptr},  // the "%" left by the first pass ends the text
      {"% 1", false, nullptr},
  };
  for (const Case& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_EQ(c.ok, PercentDecodeInPlace(buf) != FALSE) << c.in;
    if (c.ok) {
      EXPECT_STREQ(c.out, buf) << c.in;
    }
  }
}

TEST(ExtractImUrl, CommandLinesAndArguments) {
  struct Case {
    const wchar_t* argument;
    bool found;
    const char* url;
  } cases[] = {
      {L"C:\\Users\\me\\file.doc", true, "http://C:\\Users\\me\\file.doc"},
      {L"\"C:\\Program Files\\App\\app.exe\" --open www.example.cn", true, "http://www.example.cn"},
      {L"app.exe \"http://a.b/x y\"", false, ""},  // split at its space: "\"http://a.b/x" is no address
      {L"app.exe \"http://a.b/q\"", true, "http://a.b/q"},
      {L"http://a.b/%41%42", true, "http://a.b/AB"},
      {L"http://a.b/%zz", true, "http://a.b/%zz"},  // decoding fails: the undecoded text stays
      {L"http://a.b/50%%off", true, "http://a.b/50%%off"},  // "%o" fails the second pass
      {L"http://a.b/%2541", true, "http://a.b/A"},
      {L"http://a.b/x%00y", true, "http://a.b/x"},  // a decoded zero ends the address
      {L"\u00e9 http://a.b/c", true, "http://a.b/c"},  // not ASCII alone: converted first
      {L"app.exe -x", false, ""},
      {L"", false, ""},
      {L"   ", false, ""},
  };
  for (const Case& c : cases) {
    char out[kImUrlBufferSize];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(c.found, ExtractImUrl(c.argument, out) != FALSE) << c.url;
    EXPECT_STREQ(c.url, out);
    // The form for a text of known length gives the same, and its length.
    size_t length = 99999;
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(c.found, ExtractImUrl(c.argument, wcslen(c.argument), out, &length) != FALSE) << c.url;
    EXPECT_STREQ(c.url, out);
    EXPECT_EQ(strlen(c.url), length) << c.url;
  }
  char out[kImUrlBufferSize] = "x";
  EXPECT_FALSE(ExtractImUrl(nullptr, out));
  EXPECT_STREQ("", out);
}

TEST(ExtractImUrl, LengthLimit) {
  const std::string head = "http://h.cn/";
  for (size_t length : {2046u, 2047u, 2048u, 5000u}) {
    std::wstring arg(L"http://h.cn/");
    arg.append(length - head.size(), L'a');
    char out[kImUrlBufferSize + 16];
    memset(out, 'z', sizeof(out));
    ASSERT_TRUE(ExtractImUrl(arg.c_str(), out));
    size_t expected = length < 2047 ? length : 2047;
    EXPECT_EQ(expected, strlen(out)) << length;
    EXPECT_EQ('z', out[kImUrlBufferSize]) << "wrote past the 2048-byte buffer";
    size_t sized = 0;
    memset(out, 'z', sizeof(out));
    ASSERT_TRUE(ExtractImUrl(arg.c_str(), arg.size(), out, &sized));
    EXPECT_EQ(expected, sized) << length;
    EXPECT_EQ(expected, strlen(out)) << length;
    EXPECT_EQ('z', out[kImUrlBufferSize]) << "wrote past the 2048-byte buffer";
  }
  // An escape cut in half at the limit fails to decode: the cut text stays.
  std::wstring arg(L"http://h.cn/");
  arg.append(2047 - 12 - 2, L'b');
  arg += L"%41";
  char out[kImUrlBufferSize];
  ASSERT_TRUE(ExtractImUrl(arg.c_str(), out));
  EXPECT_EQ(2047u, strlen(out));
  EXPECT_EQ(std::string("b%4"), std::string(out + 2044));
}

TEST(NormalizeImUrl, SchemeAndRootSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"www.a.cn?x=1", "http://www.a.cn/?x=1"},
      {"https://h.cn#frag", "https://h.cn/#frag"},
      {"http://h.cn?q#f", "http://h.cn/?q#f"},
      {"http://h.cn#f?q", "http://h.cn/#f?q"},
      {"http://h.cn/p?q", "http://h.cn/p?q"},
      {"http://h.cn/?q", "http://h.cn/?q"},
      {"HTTP://h.cn", "HTTP://h.cn"},
      {"h.cn", "http://h.cn"},
      {"ftp://h.cn?x", "http://ftp://h.cn?x"},  // the scheme test knows only http and https
  };
  for (const Case& c : cases) {
    std::string url = c.in;
    NormalizeImUrl(url);
    EXPECT_EQ(c.out, url) << c.in;
  }
}

TEST(AddRootSlash, WithoutScheme) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"?", "?"}, {"a.b?x", "a.b?x"}, {"/?", "//?"}, {"//a?b", "//a/?b"}, {"http://a.b/c/d#e", "http://a.b/c/d#e"},
  };
  for (const Case& c : cases) {
    std::string url = c.in;
    AddRootSlash(url);
    EXPECT_EQ(c.out, url) << c.in;
  }
}

TEST(IsVendorHost, DomainsAndSubdomains) {
  struct Case {
    const char* url;
    bool vendor;
  } cases[] = {
      {"http://qq.com/", true},
      {"http://www.qq.com/a?b", true},
      {"https://MAIL.QQ.COM", true},
      {"http://x.y.tencent.com:8080/", true},
      {"http://img.qpic.cn/p.png", true},
      {"http://gtimg.cn", true},
      {"http://fakeqq.com/", false},
      {"http://qq.com.evil.cn/", false},
      {"http://evil.cn/qq.com", false},
      {"http://user@evil.cn/?u=qq.com", false},
      {"www.qq.com", false},  // no scheme: no host part
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.vendor, IsVendorHost(c.url)) << c.url;
  EXPECT_FALSE(IsVendorHost(nullptr));
  std::string longHost = "http://" + std::string(120, 'a') + ".qq.com/";
  EXPECT_FALSE(IsVendorHost(longHost.c_str())) << "a host that does not fit the buffer";
}

// The vendor test as it stands in words: the system's host part, compared
// with the locale's comparison.
bool VendorHostBySystem(const char* url) {
  char host[100] = {};
  DWORD size = sizeof(host);
  if (FAILED(UrlGetPartA(url, host, &size, URL_PART_HOSTNAME, 0))) return false;
  host[sizeof(host) - 1] = '\0';
  for (const char* domain : {"qq.com", "tencent.com", "qpic.cn", "gtimg.cn"}) {
    if (lstrcmpiA(host, domain) == 0) return true;
    const size_t h = strlen(host), d = strlen(domain);
    if (h >= d + 2 && host[h - d - 1] == '.' && lstrcmpiA(host + h - d, domain) == 0) return true;
  }
  return false;
}

// Random addresses near the vendor hosts: the answer is the system's.
TEST(IsVendorHost, AnswersAsTheSystemsHostPart) {
  const char* schemes[] = {"http://", "https://", "HTTP://", "Https://", "ftp://", "", "http:/", "http:\\\\"};
  const char* labels[] = {"qq", "com", "tencent", "qpic", "cn", "gtimg", "www", "mail", "QQ", "COM", "Cn",
                          "a-b", "-", "x", "9", "", "fakeqq", "q_q", "qq%2e", "\xe9", "user@mail", "evil"};
  const char* ends[] = {"", "/", "/a?b=qq.com", "?x", "#f", ":8080/", "\\p", " x", ".", "/..", "@qq.com/"};
  std::mt19937 random(4242);
  int vendor = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string url = schemes[random() % (sizeof(schemes) / sizeof(schemes[0]))];
    const int count = 1 + random() % 4;
    for (int i = 0; i < count; ++i) {
      if (i) url += '.';
      url += labels[random() % (sizeof(labels) / sizeof(labels[0]))];
    }
    if (random() % 40 == 0) url.insert(url.find("//") == std::string::npos ? 0 : url.find("//") + 2, 95, 'a');
    url += ends[random() % (sizeof(ends) / sizeof(ends[0]))];
    const bool expected = VendorHostBySystem(url.c_str());
    vendor += expected;
    ASSERT_EQ(expected, IsVendorHost(url.c_str())) << url;
  }
  EXPECT_GT(vendor, 800) << "the addresses should often be on a vendor host";
}

TEST(StripUrlCredentials, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"http://a.b/?pass=1&password=2&pw=3", true, "http://a.b/?"},
      {"http://a.b/?user=me&lang=zh&token=t", true, "http://a.b/?lang=zh"},
      {"http://a.b/?bypass=1&x=2", true, "http://a.b/?bypass=1&x=2"},
      {"http://a.b/?x=pass=1", true, "http://a.b/?x=pass=1"},
      {"http://a.b/?a=1&key=k", true, "http://a.b/?a=1"},
      {"http://a.b/?a=1&key=k&b=2#f", true, "http://a.b/?a=1&b=2#f"},
      {"http://a.b/?username=u&b=2", true, "http://a.b/?b=2"},
      {"http://a.b/?pass=1&pass=2&c=3", true, "http://a.b/?c=3"},
      {"http://a.b/?Pass=1", true, "http://a.b/?Pass=1"},  // names are case-sensitive
      {"http://a.b/?", true, "http://a.b/?"},
      {"http://a.b/", false, "http://a.b/"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string url = c.in;
    EXPECT_EQ(c.ok, StripUrlCredentials(url) != FALSE) << c.in;
    EXPECT_EQ(c.out, url) << c.in;
  }
}

TEST(IsImUrlProcEnabled, FollowsTheSwitchWithoutRestart) {
  const wchar_t* key = L"SOFTWARE\\VornSafe\\warder";
  SHDeleteValueW(HKEY_LOCAL_MACHINE, key, L"IMUrlProc");
  EXPECT_TRUE(IsImUrlProcEnabled()) << "missing value means on";
  DWORD off = 0, on = 5;
  ASSERT_EQ(ERROR_SUCCESS, SHSetValueW(HKEY_LOCAL_MACHINE, key, L"IMUrlProc", REG_DWORD, &off, sizeof(off)));
  EXPECT_FALSE(IsImUrlProcEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SHSetValueW(HKEY_LOCAL_MACHINE, key, L"IMUrlProc", REG_DWORD, &on, sizeof(on)));
  EXPECT_TRUE(IsImUrlProcEnabled());
  SHDeleteValueW(HKEY_LOCAL_MACHINE, key, L"IMUrlProc");
}

}  // namespace
