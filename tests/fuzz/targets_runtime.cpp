// Targets over the library search file "SVorn.ini" (its sections, its path
// syntax, registry data it refers to) and the signature checks (the
// certificate table and its PKCS#7 blob, the maker thumbprint setting).
#include <cwchar>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz.h"
#include "runtime/file_signature.h"
#include "runtime/lib_config.h"

namespace {

const wchar_t kIniPath[] = L"C:\\Suite\\conf\\SVorn.ini";
const wchar_t kFixtureKey[] = L"Software\\TolmarFuzz\\Path";

wchar_t* Wide(uint8_t* data) { return reinterpret_cast<wchar_t*>(data); }

// Values that the corpus's registry references name: in HKLM, where a
// reference may read, and the same in HKCU, where it must not.
void CreateRegistryFixtureIn(HKEY root) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, kFixtureKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)) return;
    auto set = [&](const wchar_t* name, DWORD type, const std::wstring& text) {
      RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                     DWORD((text.size() + 1) * sizeof(wchar_t)));
    };
    set(nullptr, REG_SZ, L"D:\\Default");
    set(L"Folder", REG_SZ, L"C:\\Suite\\bin");
    set(L"Expand", REG_EXPAND_SZ, L"%SystemRoot%\\suite");
    set(L"Long", REG_SZ, std::wstring(700, L'x'));
    DWORD number = 5;
    RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
}

void CreateRegistryFixture() {
  static bool done = (CreateRegistryFixtureIn(HKEY_LOCAL_MACHINE), CreateRegistryFixtureIn(HKEY_CURRENT_USER), true);
  (void)done;
}

void PathTokens(FuzzCorpus& c) {
  for (const wchar_t* t : {L"<REGISTRY:", L"<registry:", L"HKLM", L"HKEY_CURRENT_USER", L"HKCU", L"HKU", L"HKCR",
                           L"\\Software\\TolmarFuzz\\Path", L"@Folder", L"@Expand", L"@Long", L"@Number", L"@", L">",
                           L"%SystemRoot%", L"%PATH%", L"%", L"\\", L"\\\\", L"..\\", L".\\", L"C:", L"\\\\?\\",
                           L"/", L";", L"="})
    c.Token(std::wstring(t));
}

// A path record as the search uses it: its length is its text's, it fits
// MAX_PATH, and no run of backslashes is left after the first character.
bool GoodRecord(const tag_ResolvedPath& p, bool trailing, std::string& why) {
  size_t n = wcsnlen(p.Path, kLibPathChars);
  bool ok = n < kLibPathChars && p.Length == n && n < MAX_PATH && n > 0;
  for (size_t k = 2; ok && k < n; ++k) ok = !(p.Path[k - 1] == L'\\' && p.Path[k] == L'\\');
  if (ok && trailing) ok = p.Path[n - 1] == L'\\';
  if (!ok) why = "a resolved path breaks its record's rules: \"" + FuzzShow(p.Path, n) + "\"";
  return ok;
}

bool Cleared(const tag_ResolvedPath& p) {
  for (wchar_t c : p.Path)
    if (c) return false;
  return p.Length == 0 && p.Next == nullptr;
}

}  // namespace

// ---- sections -------------------------------------------------------------------------------

void SvornSectionsCorpus(FuzzCorpus& c) {
  CreateRegistryFixture();
  PathTokens(c);
  c.Seed(FuzzLiteral(L"..\\lib\0%SystemRoot%\\system32\0<REGISTRY:HKCU\\Software\\TolmarFuzz\\Path@Folder>\0"));
  c.Seed(FuzzLiteral(L"VornBase64.dll=C:\\a\\VornBase64.dll;;..\\b\\VornBase64.dll;\0=x\0name=\0Util.dll=\\\\srv\\s\\u.dll"));
  c.Seed(FuzzLiteral(L"C:\\a\\\\\\b\\..\\c\0\\\\\\\\x\0<REGISTRY:HKLM>\0<nope>\0"));
}

// The same lines as a folder section and as a KnownDLLs section.
bool FuzzSvornSections(uint8_t* data, size_t size, std::string& why) {
  const std::wstring before(Wide(data), size / sizeof(wchar_t));
  size_t lines = 0, named = 0;
  for (size_t at = 0; at < before.size() && before[at];) {
    size_t end = before.find(L'\0', at);
    std::wstring line = before.substr(at, end - at);
    size_t eq = line.find(L'=');
    ++lines;
    if (eq != std::wstring::npos && eq > 0 && eq + 1 < line.size()) ++named;
    at = end + 1;
  }
  tag_LibConfig config = {};
  AddFolderLines(kIniPath, Wide(data), &config);
  AddKnownDllLines(kIniPath, Wide(data), &config);
  bool ok = true;
  size_t folders = 0, entries = 0;
  for (const tag_ResolvedPath* p = config.Folders; ok && p; p = p->Next, ++folders) ok = GoodRecord(*p, true, why);
  for (const tag_KnownDll* e = config.KnownDlls; ok && e; e = e->Next, ++entries) {
    ok = e->Name && wcslen(e->Name) == e->NameLength && e->NameLength > 0 && !wcschr(e->Name, L'=');
    if (!ok) why = "a KnownDLLs entry's name is not the text before its \"=\"";
    for (const tag_ResolvedPath* p = e->Paths; ok && p; p = p->Next) ok = GoodRecord(*p, false, why);
  }
  FreeLibConfig(&config);
  if (!ok) return false;
  if (folders > lines || entries != named) {
    why = FuzzFormat("%zu lines gave %zu folders; %zu named lines gave %zu KnownDLLs entries", lines, folders, named,
                     entries);
    return false;
  }
  // The only change to the text: KnownDLLs values cut at their ";".
  const wchar_t* after = Wide(data);
  for (size_t k = 0; k < before.size(); ++k)
    if (after[k] != before[k] && !(before[k] == L';' && after[k] == 0)) {
      why = FuzzFormat("the section text was changed at character %zu", k);
      return false;
    }
  return true;
}

// ---- one configuration path --------------------------------------------------------------------

void SvornPathCorpus(FuzzCorpus& c) {
  CreateRegistryFixture();
  PathTokens(c);
  for (const wchar_t* seed : {L"%SystemRoot%\\system32", L"<REGISTRY:HKCU\\Software\\TolmarFuzz\\Path@Folder>\\lib",
                              L"<Registry:HKEY_CURRENT_USER\\Software\\TolmarFuzz\\Path>", L"..\\bin\\x.dll",
                              L"\\\\server\\share\\x", L"C:\\a\\\\b\\..\\c", L"<REGISTRY:HKCU\\Software\\TolmarFuzz\\Path@Expand>",
                              L"<REGISTRY:HKCU\\Software\\TolmarFuzz\\Path@Long>", L"<REGISTRY:HKU\\x>", L"<REGISTRY:>",
                              L"a<b", L"%", L"<REGISTRY:HKLM\\Software\\TolmarFuzz\\Path@Folder>\\lib",
                              L"<REGISTRY:HKEY_LOCAL_MACHINE\\Software\\TolmarFuzz\\Path@Expand>"})
    c.Seed(std::wstring(seed));
}

bool FuzzSvornPath(uint8_t* data, size_t size, std::string& why) {
  const wchar_t* text = Wide(data);
  tag_Text expanded;
  DWORD rc = ExpandTemplateText(text, &expanded);
  if (rc == 0 ? !expanded.Chars || wcslen(expanded.Chars) != expanded.Length : expanded.Length != 0) {
    why = FuzzFormat("ExpandTemplateText returned %lu with a text of the wrong length", (unsigned long)rc);
    return false;
  }
  if (!wcschr(text, L'<') && (rc != 0 || std::wstring(expanded.Chars) != text)) {
    why = "a text without \"<\" does not come out unchanged";
    return false;
  }
  for (BOOL trailing : {FALSE, TRUE}) {
    tag_ResolvedPath out;
    memset(&out, 0x5A, sizeof out);
    if (ResolveConfigPath(kIniPath, text, &out, trailing)) {
      if (!GoodRecord(out, trailing != 0, why)) return false;
    } else if (!Cleared(out)) {
      why = "a path that failed to resolve left its record filled";
      return false;
    }
  }
  return true;
}

// ---- registry data a reference names ---------------------------------------------------------------

namespace {

std::wstring ScratchKey() { return L"Software\\TolmarFuzz\\Reg" + std::to_wstring(GetCurrentProcessId()); }

void RemoveScratchKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, ScratchKey().c_str()); }

const DWORD kValueTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE};

}  // namespace

void SvornRegistryCorpus(FuzzCorpus& c) {
  for (uint8_t form = 0; form < 4; ++form)
    for (uint8_t type = 0; type < 3; ++type) {
      std::wstring value = type == 1 ? L"%SystemRoot%\\x;%NOPE%" : L"C:\\Suite\\lib";
      c.Seed(std::string(1, char(form << 3 | type)) +
             std::string(reinterpret_cast<const char*>(value.c_str()), (value.size() + (form & 1)) * sizeof(wchar_t)));
    }
  c.Seed(std::string("\x00" "a\x00" "b", 4));  // odd length, no terminator
  c.Token(std::string("%\0", 2));
  c.Token(std::string("\0\0", 2));
}

// The first byte picks the value's type and how the reference names it; the
// rest is the value's data as the registry holds it.
bool FuzzSvornRegistry(uint8_t* data, size_t size, std::string& why) {
  static bool cleanup = (atexit(RemoveScratchKey), true);
  (void)cleanup;
  if (size == 0) return true;
  DWORD type = kValueTypes[(data[0] & 7) % 6];
  int form = (data[0] >> 3) & 3;
  HKEY key = nullptr;
  std::wstring subkey = ScratchKey();
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)) {
    why = "the scratch registry key could not be created";
    return false;
  }
  const wchar_t* valueName = form == 0 || form == 3 ? L"v" : nullptr;
  // The registry reads one character past string data that lacks its
  // terminator (as Windows does), so the setter gets a copy with room.
  std::string stored(reinterpret_cast<const char*>(data + 1), size - 1);
  stored.append(2, '\0');
  LONG set = RegSetValueExW(key, valueName, 0, type, reinterpret_cast<const BYTE*>(stored.data()), DWORD(size - 1));
  RegCloseKey(key);
  if (set != ERROR_SUCCESS) return true;
  static const wchar_t* const kForms[4] = {L"<REGISTRY:HKLM\\%ls@v>", L"<REGISTRY:HKLM\\%ls>", L"<REGISTRY:HKLM\\%ls@>",
                                            L"<registry:HKEY_LOCAL_MACHINE\\%ls@v>"};
  wchar_t reference[200];
  swprintf(reference, 200, kForms[form], subkey.c_str());
  std::wstring text = L"[" + std::wstring(reference) + L"]";
  tag_Text out;
  DWORD rc = ExpandTemplateText(text.c_str(), &out);

  // The value's text: its data up to the first zero; a text that holds a
  // "%" (which would be expanded from the environment) is refused.
  std::wstring value((size - 1) / sizeof(wchar_t), L'\0');
  if (!value.empty()) memcpy(&value[0], data + 1, value.size() * sizeof(wchar_t));  // the data is not aligned
  value = value.c_str();
  bool textType = (type == REG_SZ || type == REG_EXPAND_SZ) && value.find(L'%') == std::wstring::npos;
  std::wstring want = L"[" + value + L"]";
  if (textType ? rc != 0 || out.Length != want.size() || want != out.Chars : rc == 0 || out.Length != 0) {
    why = FuzzFormat("a %s value gave %lu and \"%s\"", textType ? "text" : "non-text or \"%\"", (unsigned long)rc,
                     out.Chars ? FuzzShow(out.Chars, out.Length).c_str() : "");
    return false;
  }
  // The same reference to the user's part of the registry is never read.
  std::wstring user = text;
  user.replace(user.find(L"HK"), 2 + (form == 3 ? 16 : 2), L"HKCU");
  if (ExpandTemplateText(user.c_str(), &out) == 0 || out.Length != 0) {
    why = "a reference to HKCU was read";
    return false;
  }
  return true;
}

// ---- the certificate table and its PKCS#7 blob -------------------------------------------------------

namespace {

// The bytes the Authenticode digest covers (all but the checksum, the
// security directory entry and the certificate table), or empty.
std::string DigestedBytes(const uint8_t* img, size_t size) {
  auto u32 = [&](size_t at) { return uint32_t(img[at] | img[at + 1] << 8 | img[at + 2] << 16 | uint32_t(img[at + 3]) << 24); };
  if (size < 0x40) return std::string();
  uint64_t nt = u32(0x3C), opt = nt + 24;
  if (opt + 2 > size) return std::string();
  uint16_t magic = uint16_t(img[opt] | img[opt + 1] << 8);
  uint64_t dirs = opt + (magic == 0x20B ? 112 : 96), checksum = opt + 64, security = dirs + 4 * 8;
  if (security + 8 > size) return std::string();
  uint64_t table = u32(size_t(security));
  if (table > size || table < security + 8) return std::string();
  const char* p = reinterpret_cast<const char*>(img);
  return std::string(p, size_t(checksum)) + std::string(p + checksum + 4, size_t(security - checksum - 4)) +
         std::string(p + security + 8, size_t(table - security - 8));
}

std::vector<std::string>& SignedSeeds() {
  static std::vector<std::string> seeds;
  return seeds;
}

// A signed seed image split at its certificate table.
struct SignedImage {
  std::string head;  // everything before the table
  std::string blob;  // the PKCS#7 blob of its one entry
};

std::vector<SignedImage>& SignedImages() {
  static std::vector<SignedImage> images;
  return images;
}

uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24);
}

size_t SecurityEntryOffset(const std::string& image) {
  size_t opt = Le32(image, 0x3C) + 24;
  return opt + (uint8_t(image[opt]) == 0x0B && uint8_t(image[opt + 1]) == 0x02 ? 144 : 128);
}

std::string LittleEndian32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string ReadSeedFile(const std::wstring& path) {
  std::string out;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  CloseHandle(h);
  return out;
}

// Signed at build time (no key lives in the sources): see tests/fuzz/CMakeLists.txt.
void LoadSignedImages() {
  if (!SignedImages().empty()) return;
  for (const wchar_t* name : {L"signed_sha256.dll", L"signed_sha1.dll"}) {
    std::string image = ReadSeedFile(FuzzProgramFolder() + L"\\fuzz_seeds\\" + name);
    tag_SignatureResult r;
    if (image.empty() || !VerifyImageSignature(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &r)) {
      fprintf(stderr, "signature corpus: %ls is missing or does not verify\n", name);
      continue;
    }
    SignedSeeds().push_back(DigestedBytes(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
    size_t table = Le32(image, SecurityEntryOffset(image));
    SignedImages().push_back({image.substr(0, table), image.substr(table + 8, Le32(image, table) - 8)});
  }
}

// The image with one certificate entry holding blob, which ends the file.
std::string ImageWithBlob(const SignedImage& s, const std::string& blob) {
  std::string entry = LittleEndian32(uint32_t(8 + blob.size())) + std::string("\x00\x02\x02\x00", 4) + blob;
  std::string image = s.head + entry;
  image.replace(SecurityEntryOffset(image) + 4, 4, LittleEndian32(uint32_t(entry.size())));
  return image;
}

// What every answer of the check must look like; verified images must carry
// digested bytes that a seed's signature covers (no key signs here).
bool GoodSignatureResult(const uint8_t* image, size_t size, std::string& why) {
  tag_SignatureResult r;
  memset(&r, 0x5A, sizeof r);
  BOOL verified = VerifyImageSignature(image, size, &r);
  if (verified != r.Verified || r.ByPlatform) {
    why = "the result record does not agree with the return value";
    return false;
  }
  if (!verified) {
    if (r.Level != kTrustNone || r.Kind != kSignerNone) {
      why = "an image that did not verify has a level or a signer";
      return false;
    }
    return true;
  }
  bool known = r.Kind == kSignerMaker || r.Kind == kSignerOther || r.Kind == kSignerMakerDev;
  if (!known || r.Level != (r.Kind == kSignerOther ? kTrustSigned : kTrustMaker)) {
    why = FuzzFormat("a verified image has kind %d and level %u", r.Kind, r.Level);
    return false;
  }
  std::string digested = DigestedBytes(image, size);
  for (const std::string& d : SignedSeeds())
    if (d == digested) return true;
  why = "an image whose digested bytes no signature covers was verified";
  return false;
}

void SignatureTokens(FuzzCorpus& c) {
  c.Token(std::string("\x00\x02\x02\x00", 4));
  c.Token(std::string("\x30\x82", 2));
  c.Token(std::string("\x30\x80", 2));
  c.Token(std::string("\x00\x00", 2));
  c.Token(std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11));
  c.Token(std::string("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04", 12));
  c.Token(std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11));
  c.Token(std::string("\x06\x05\x2b\x0e\x03\x02\x1a", 7));
}

}  // namespace

void SignatureCorpus(FuzzCorpus& c) {
  LoadSignedImages();
  for (const SignedImage& s : SignedImages()) c.Seed(ImageWithBlob(s, s.blob));
  SignatureTokens(c);
  std::string stub(0x200, '\0');
  stub[0] = 'M', stub[1] = 'Z', stub[0x3C] = 0x40;
  memcpy(&stub[0x40], "PE\0\0", 4);
  c.Seed(stub);
}

// The whole image: headers, sections and certificate table.
bool FuzzSignature(uint8_t* data, size_t size, std::string& why) { return GoodSignatureResult(data, size, why); }

void SignatureBlobCorpus(FuzzCorpus& c) {
  LoadSignedImages();
  for (const SignedImage& s : SignedImages()) c.Seed(s.blob);
  SignatureTokens(c);
}

// The PKCS#7 blob alone, in the certificate table of the signed seed image
// it resembles most, so that the image digest holds and the signed data is
// read deeply. The assembled image ends at a guard page too.
bool FuzzSignatureBlob(uint8_t* data, size_t size, std::string& why) {
  const std::vector<SignedImage>& images = SignedImages();
  if (images.empty()) {
    why = "no signed seed image";
    return false;
  }
  size_t best = 0, bestSame = 0;
  for (size_t k = 0; k < images.size(); ++k) {
    size_t same = 0;
    for (size_t i = 0; i < size && i < images[k].blob.size() && i < 512; ++i) same += uint8_t(images[k].blob[i]) == data[i];
    if (same > bestSame) best = k, bestSame = same;
  }
  std::string image = ImageWithBlob(images[best], std::string(reinterpret_cast<const char*>(data), size));
  return GoodSignatureResult(FuzzGuardedCopy(image), image.size(), why);
}

// ---- the maker thumbprint setting ------------------------------------------------------------------

void ThumbprintsCorpus(FuzzCorpus& c) {
  const std::wstring sha1 = L"6F3A1C9E52B07D48A1E5C3F29B84D07E6A1D5C3B";
  const std::wstring sha256 = L"6F3A1C9E52B07D48A1E5C3F29B84D07E6A1D5C3B92F08E47D6A3C1B5E97F2048";
  c.Seed(sha256);
  c.Seed(sha1 + L";" + sha256 + L", " + sha1.substr(2) + L"\r\n6f:3a:" + sha256.substr(4));
  c.Seed(FuzzLiteral(L"AB\0") + sha1 + FuzzLiteral(L"\0\0") + sha256);
  c.Token(sha1);
  c.Token(sha256);
  for (const wchar_t* t : {L";", L",", L" ", L"\t", L"\n", L":", L"0", L"g"}) c.Token(std::wstring(t));
}

// The text has a length; nothing after it may be read.
bool FuzzThumbprints(uint8_t* data, size_t size, std::string& why) {
  const wchar_t* text = reinterpret_cast<const wchar_t*>(data);
  size_t chars = size / sizeof(wchar_t);
  // Entries are separated by ";", ",", blanks or line breaks (a zero too);
  // ":" may stand between digits; 40 or 64 hex digits make one thumbprint.
  std::vector<std::string> want;
  std::string digits;
  bool bad = false;
  for (size_t i = 0; i <= chars; ++i) {
    wchar_t ch = i < chars ? text[i] : 0;
    if (ch == L';' || ch == L',' || ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n' || ch == 0) {
      if (!bad && (digits.size() == 40 || digits.size() == 64)) want.push_back(digits);
      digits.clear();
      bad = false;
    } else if (ch != L':') {
      bool hex = (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
      bad = bad || !hex;
      if (hex) digits += char(ch);
    }
  }
  for (uint32_t start : {0u, uint32_t(kMaxMakerCerts - 2)}) {
    tag_MakerCertList list;
    memset(&list, 0x5A, sizeof list);
    list.Count = start;
    uint32_t added = ParseThumbprints(text, chars, kSignerMakerDev, &list);
    size_t room = kMaxMakerCerts - start, expect = want.size() < room ? want.size() : room;
    if (added != expect || list.Count != start + expect) {
      why = FuzzFormat("%u thumbprints added to a list of %u, the text holds %zu", added, start, want.size());
      return false;
    }
    for (size_t k = 0; k < expect; ++k) {
      const tag_Thumbprint& t = list.Items[start + k];
      std::string hex = FuzzHex(t.Bytes, t.Size);
      std::string lower = want[k];
      for (char& ch : lower) ch = char(tolower(uint8_t(ch)));
      if (t.Size != want[k].size() / 2 || hex != lower || t.Kind != kSignerMakerDev) {
        why = FuzzFormat("thumbprint %zu is not the text's", k);
        return false;
      }
    }
  }
  return true;
}
