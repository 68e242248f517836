// tolmar-fuzz.exe: runs the module's parsers of outside input in-process on
// generated inputs. Each input lies once so that it ends right before a
// PAGE_NOACCESS page and once so that it starts right after one; a read past
// either end faults at once. Read-only targets get read-only pages, so a write
// into the input faults too. A watchdog thread reports an input that runs
// longer than its time limit, and a fault, with the seed and the input.
//
//   tolmar-fuzz.exe [--seed S] [--inputs N] [--start I] [--time-limit MS] [TARGET...]
//   tolmar-fuzz.exe --replay HEX TARGET     one input exactly as printed with a finding
//   tolmar-fuzz.exe --list
//
// Input I of a run is a function of (seed, I) alone: --seed S --start I
// --inputs 1 regenerates it.
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fuzz/fuzz.h"

namespace {

constexpr size_t kPage = 4096;
constexpr DWORD kDefaultTimeLimitMs = 10000;
constexpr int kExitFinding = 1, kExitUsage = 2, kExitCrash = 3, kExitHang = 4;

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t state;
  uint64_t Next() { return Mix(state += 0x9E3779B97F4A7C15ull); }
  size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }
};

void WriteOut(const std::string& text) {
  fflush(stdout);
  DWORD written = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (size_t done = 0; done < text.size(); done += written)
    if (!WriteFile(out, text.data() + done, DWORD(text.size() - done), &written, nullptr) || !written) break;
}

// ---- input generation ------------------------------------------------------

const uint16_t kInterestingUnits[] = {0,     1,     ' ',   '"',   '%',   '.',   ':',    ';',    '<',   '=',
                                      '>',   '?',   '@',   '\\',  '*',   '&',   '/',    '\r',   '\n',  '#',
                                      0x7F,  0x80,  0x81,  0xFF,  0xD800, 0xDBFF, 0xDC00, 0xFFFE, 0xFFFF, 0x4E2D};
const uint32_t kInterestingInts[] = {0,   1,    2,    3,    4,      6,      7,      8,      11,         16,
                                     32,  64,   100,  101,  102,    127,    128,    255,    256,        512,
                                     1000, 1024, 4096, 8192, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x10000,    0x7FFFFFFF,
                                     0x80000000u, 0xFFFFFFFFu};

class Generator {
 public:
  Generator(const FuzzTarget& target, const FuzzCorpus& corpus) : shape_(target.shape), corpus_(corpus) {}

  // The bytes of input `index` before the terminator: the corpus's seeds
  // themselves first, then mutations of them and random bytes.
  std::string Make(uint64_t seed, uint64_t index) const {
    std::string s;
    if (index < corpus_.seeds.size()) {
      s = corpus_.seeds[size_t(index)];
      Fit(s);
      return s;
    }
    Rng rng{Mix(seed ^ Mix(index + 1))};
    size_t pick = rng.Below(100);
    if (pick < 8 || corpus_.seeds.empty()) {
      s.resize(rng.Below((shape_.maxSize >> rng.Below(12)) + 1));
      for (char& c : s) c = char(rng.Next());
    } else if (pick < 14 && !corpus_.tokens.empty()) {
      for (size_t n = 1 + rng.Below(24); n-- > 0;) {
        if (rng.Below(3) == 0)
          PutUnit(s, s.size(), kInterestingUnits[rng.Below(sizeof kInterestingUnits / sizeof kInterestingUnits[0])]);
        else
          s += corpus_.tokens[rng.Below(corpus_.tokens.size())];
      }
    } else {
      s = corpus_.seeds[rng.Below(corpus_.seeds.size())];
      for (size_t n = size_t(1) << rng.Below(4); n-- > 0;) Mutate(s, rng);
    }
    Fit(s);
    return s;
  }

 private:
  size_t Units(const std::string& s) const { return s.size() / shape_.unit; }
  // A unit boundary in s (0 to the end when `orEnd`).
  size_t At(const std::string& s, Rng& rng, bool orEnd) const {
    return shape_.unit * rng.Below(Units(s) + (orEnd ? 1 : 0));
  }
  void PutUnit(std::string& s, size_t pos, uint32_t v) const {
    char b[2] = {char(v), char(v >> 8)};
    s.insert(pos, b, shape_.unit);
  }
  void SetUnit(std::string& s, size_t pos, uint32_t v) const {
    s[pos] = char(v);
    if (shape_.unit == 2) s[pos + 1] = char(v >> 8);
  }

  void Mutate(std::string& s, Rng& rng) const {
    const size_t u = shape_.unit;
    switch (rng.Below(14)) {
      case 0:  // one bit
        if (!s.empty()) s[rng.Below(s.size())] ^= char(1 << rng.Below(8));
        break;
      case 1:  // one unit, any value
        if (Units(s)) SetUnit(s, At(s, rng, false), uint32_t(rng.Next()));
        break;
      case 2:  // one unit, a value parsers look at
        if (Units(s)) SetUnit(s, At(s, rng, false), kInterestingUnits[rng.Below(sizeof kInterestingUnits / 2)]);
        break;
      case 3: {  // a length or count field at any byte offset
        uint32_t v = kInterestingInts[rng.Below(sizeof kInterestingInts / 4)];
        if (rng.Below(4) == 0) v = uint32_t(s.size()) - uint32_t(rng.Below(16));
        size_t width = rng.Below(2) ? 2 : 4;
        if (s.size() < width) break;
        size_t pos = rng.Below(s.size() - width + 1);
        for (size_t i = 0; i < width; ++i) s[pos + i] = char(v >> (8 * i));
        break;
      }
      case 4:  // a small step of one byte
        if (!s.empty()) s[rng.Below(s.size())] += char(int(rng.Below(33)) - 16);
        break;
      case 5:  // a few random units
        for (size_t n = 1 + rng.Below(16), pos = At(s, rng, true); n-- > 0;) PutUnit(s, pos, uint32_t(rng.Next()));
        break;
      case 6:  // a token inserted
        if (!corpus_.tokens.empty()) s.insert(At(s, rng, true), corpus_.tokens[rng.Below(corpus_.tokens.size())]);
        break;
      case 7: {  // a token written over
        if (corpus_.tokens.empty() || s.empty()) break;
        const std::string& t = corpus_.tokens[rng.Below(corpus_.tokens.size())];
        size_t pos = At(s, rng, false);
        s.replace(pos, t.size() < s.size() - pos ? t.size() : s.size() - pos, t);
        break;
      }
      case 8: {  // a range removed
        if (!Units(s)) break;
        size_t pos = At(s, rng, false);
        s.erase(pos, u * (1 + rng.Below(rng.Below(2) ? 8 : Units(s))));
        break;
      }
      case 9: {  // a range repeated
        if (!Units(s)) break;
        size_t pos = At(s, rng, false);
        size_t len = u * (1 + rng.Below((s.size() - pos) / u));
        std::string piece = s.substr(pos, len);
        for (size_t n = 1 + rng.Below(4); n-- > 0 && s.size() < shape_.maxSize;) s.insert(At(s, rng, true), piece);
        break;
      }
      case 10: {  // spliced with another seed
        const std::string& other = corpus_.seeds[rng.Below(corpus_.seeds.size())];
        size_t from = shape_.unit * rng.Below(other.size() / u + 1);
        s = s.substr(0, At(s, rng, true)) + other.substr(from);
        break;
      }
      case 11:  // cut
        s.resize(At(s, rng, true));
        break;
      case 12: {  // a long run of one unit
        uint32_t v = rng.Below(2) ? kInterestingUnits[rng.Below(sizeof kInterestingUnits / 2)] : uint32_t(rng.Next());
        size_t pos = At(s, rng, true);
        for (size_t n = 1 + rng.Below(size_t(1) << rng.Below(12)); n-- > 0 && s.size() < shape_.maxSize;)
          PutUnit(s, pos, v);
        break;
      }
      default: {  // two ranges swapped in order
        if (Units(s) < 2) break;
        size_t cut = At(s, rng, false);
        s = s.substr(cut) + s.substr(0, cut);
        break;
      }
    }
  }

  void Fit(std::string& s) const {
    if (shape_.fixedSize) {
      s.resize(shape_.fixedSize, '\0');
      return;
    }
    if (s.size() > shape_.maxSize) s.resize(shape_.maxSize);
    s.resize(s.size() - s.size() % shape_.unit);
  }

  const FuzzShape& shape_;
  const FuzzCorpus& corpus_;
};

// ---- placement between guard pages -------------------------------------------

class Placement {
 public:
  bool Init(size_t maxBytes) {
    pages_ = (maxBytes + kPage - 1) / kPage;
    if (pages_ == 0) pages_ = 1;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages_ + 2) * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    return base_ && VirtualProtect(base_, kPage, PAGE_NOACCESS, &old) &&
           VirtualProtect(base_ + (pages_ + 1) * kPage, kPage, PAGE_NOACCESS, &old);
  }
  ~Placement() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // The input right before the upper guard page (atEnd) or right after the
  // lower one.
  uint8_t* Put(const std::string& bytes, bool atEnd, bool writable) {
    SetProtection(PAGE_READWRITE);
    uint8_t* at = atEnd ? End() - bytes.size() : Start();
    if (!bytes.empty()) memcpy(at, bytes.data(), bytes.size());
    if (!writable) SetProtection(PAGE_READONLY);
    return at;
  }
  uint8_t* Start() const { return base_ + kPage; }
  uint8_t* End() const { return base_ + (pages_ + 1) * kPage; }

 private:
  void SetProtection(DWORD protection) {
    if (protection_ == protection) return;
    DWORD old = 0;
    VirtualProtect(Start(), pages_ * kPage, protection, &old);
    protection_ = protection;
  }
  uint8_t* base_ = nullptr;
  size_t pages_ = 0;
  DWORD protection_ = PAGE_READWRITE;
};

// ---- the input in flight, the watchdog and the fault handler -----------------

struct InFlight {
  const FuzzTarget* target = nullptr;
  uint64_t seed = 0;
  uint64_t index = 0;
  bool replay = false;
  const char* placement = "";
  const uint8_t* data = nullptr;
  size_t size = 0;
  DWORD timeLimitMs = kDefaultTimeLimitMs;
  const Placement* place = nullptr;
};
InFlight g_now;
volatile LONG64 g_sequence = 0;  // odd while an input runs
DWORD g_fuzzThread = 0;
HANDLE g_faultEvent = nullptr;
volatile DWORD g_faultCode = 0;
void* volatile g_faultAddress = nullptr;
volatile ULONG_PTR g_faultAccess = 0, g_faultTarget = 0;
DWORD g_timeLimitOverride = 0;

// Reports are written without the heap: a fault may have come from inside it.
void Emit(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  DWORD written = 0;
  if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, DWORD(size_t(n) < sizeof buf ? n : sizeof buf - 1), &written, nullptr);
}

void EmitHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  char buf[1024];
  for (size_t done = 0; done < size;) {
    size_t n = 0;
    for (; n + 2 <= sizeof buf && done < size; ++done) {
      buf[n++] = digits[data[done] >> 4];
      buf[n++] = digits[data[done] & 15];
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, DWORD(n), &written, nullptr);
  }
}

void Report(const char* kind, const char* why) {
  const InFlight& f = g_now;
  fflush(stdout);
  if (f.replay)
    Emit("FINDING %s target=%s replay placement=%s\n  %s\n", kind, f.target->name, f.placement, why);
  else
    Emit("FINDING %s target=%s seed=%llu index=%llu placement=%s\n  %s\n", kind, f.target->name,
         (unsigned long long)f.seed, (unsigned long long)f.index, f.placement, why);
  Emit("  input (%zu bytes): ", f.size);
  EmitHex(f.data, f.size);
  Emit("\n");
  if (!f.replay)
    Emit("  again: scripts/fuzz.sh --seed %llu --start %llu --inputs 1 %s\n", (unsigned long long)f.seed,
         (unsigned long long)f.index, f.target->name);
  Emit("  replay: scripts/fuzz.sh --replay <the input's hex> %s\n", f.target->name);
}

bool IsGuardPage(uintptr_t address) {
  MEMORY_BASIC_INFORMATION mbi;
  return VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) && mbi.State == MEM_COMMIT &&
         mbi.Protect == PAGE_NOACCESS;
}

void DescribeFault(char* out, size_t room) {
  DWORD code = g_faultCode;
  if (code == 0xABADu) {
    snprintf(out, room, "abort() was called");
    return;
  }
  int n = snprintf(out, room, "exception 0x%08lx at %p", (unsigned long)code, g_faultAddress);
  if (code != EXCEPTION_ACCESS_VIOLATION || n < 0 || size_t(n) >= room) return;
  out += n, room -= size_t(n);
  uintptr_t a = g_faultTarget;
  uintptr_t start = uintptr_t(g_now.place->Start()), end = uintptr_t(g_now.place->End());
  const char* op = g_faultAccess == 1 ? "write" : g_faultAccess == 8 ? "execute" : "read";
  uintptr_t inStart = uintptr_t(g_now.data), inEnd = inStart + g_now.size;
  if (a >= end && a < end + kPage)
    snprintf(out, room, ": %s %zu bytes past the input's end", op, size_t(a - inEnd));
  else if (a < start && a + kPage >= start)
    snprintf(out, room, ": %s %zu bytes before the input", op, size_t(inStart - a));
  else if (a >= start && a < end && g_faultAccess == 1)
    snprintf(out, room, ": write into the read-only input at offset %lld", (long long)(a - inStart));
  else
    snprintf(out, room, ": %s of %p%s", op, reinterpret_cast<void*>(a),
             IsGuardPage(a) ? " (a guard page: past the end of a block)" : "");
}

// The filter for exceptions nothing handles: a fault that the module's own
// guarded reads of host memory catch (they expect some) never reaches it.
LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  DWORD code = info->ExceptionRecord->ExceptionCode;
  bool fatal = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
               code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
               code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED || code == EXCEPTION_PRIV_INSTRUCTION ||
               code == EXCEPTION_IN_PAGE_ERROR || code == STATUS_HEAP_CORRUPTION || code == 0xC0000409u;
  if (!fatal || GetCurrentThreadId() != g_fuzzThread || !(g_sequence & 1)) return EXCEPTION_CONTINUE_SEARCH;
  g_faultCode = code;
  g_faultAddress = info->ExceptionRecord->ExceptionAddress;
  if (code == EXCEPTION_ACCESS_VIOLATION && info->ExceptionRecord->NumberParameters >= 2) {
    g_faultAccess = info->ExceptionRecord->ExceptionInformation[0];
    g_faultTarget = info->ExceptionRecord->ExceptionInformation[1];
  }
  // The report is written by the watchdog, on a stack of its own.
  SetEvent(g_faultEvent);
  Sleep(INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int) {
  if (GetCurrentThreadId() != g_fuzzThread) return;
  g_faultCode = 0xABADu;
  SetEvent(g_faultEvent);
  Sleep(INFINITE);
}

DWORD WINAPI Watchdog(LPVOID) {
  LONG64 seen = -1;
  ULONGLONG since = GetTickCount64();
  for (;;) {
    if (WaitForSingleObject(g_faultEvent, 50) == WAIT_OBJECT_0) {
      char why[256];
      DescribeFault(why, sizeof why);
      Report("fault", why);
      TerminateProcess(GetCurrentProcess(), kExitCrash);
    }
    LONG64 now = g_sequence;
    ULONGLONG tick = GetTickCount64();
    if (now != seen) {
      seen = now;
      since = tick;
      continue;
    }
    DWORD limit = g_timeLimitOverride ? g_timeLimitOverride : g_now.timeLimitMs;
    if ((now & 1) && tick - since > limit) {
      char why[64];
      snprintf(why, sizeof why, "still running after %lu ms", (unsigned long)limit);
      Report("hang", why);
      TerminateProcess(GetCurrentProcess(), kExitHang);
    }
  }
}

// ---- running -------------------------------------------------------------------

std::string Terminator(const FuzzShape& shape) { return std::string(shape.unit * shape.terminator, '\0'); }

// Both placements of one input; false (reported) at the first failed check.
bool RunInput(const FuzzTarget& target, Placement& place, const std::string& bytes) {
  static const char* const kNames[2] = {"end-at-guard", "start-after-guard"};
  for (int p = 0; p < (target.shape.viaFile ? 1 : 2); ++p) {
    uint8_t* at = place.Put(bytes, p == 0, target.shape.writable);
    g_now.placement = kNames[p];
    g_now.data = at;
    g_now.size = bytes.size();
    std::string why;
    InterlockedIncrement64(&g_sequence);
    bool ok = false;
    try {
      ok = target.run(at, bytes.size(), why);
    } catch (const std::exception& e) {
      why = std::string("exception left the parser: ") + e.what();
    } catch (...) {
      why = "exception left the parser";
    }
    InterlockedIncrement64(&g_sequence);
    if (!ok) {
      // The check may have changed a writable input: show it as it was.
      place.Put(bytes, p == 0, target.shape.writable);
      Report("check", why.c_str());
      return false;
    }
  }
  return true;
}

void Begin(const FuzzTarget& target, Placement& place, uint64_t seed) {
  g_now.target = &target;
  g_now.seed = seed;
  g_now.place = &place;
  g_now.timeLimitMs = target.shape.timeLimitMs ? target.shape.timeLimitMs : kDefaultTimeLimitMs;
}

size_t MaxPlaced(const FuzzTarget& target) {
  const FuzzShape& s = target.shape;
  return (s.fixedSize ? s.fixedSize : s.maxSize) + s.unit * s.terminator;
}

// Inputs start .. start + count - 1; false at the first finding.
bool RunTarget(const FuzzTarget& target, uint64_t seed, uint64_t start, uint64_t count) {
  FuzzCorpus corpus;
  target.corpus(corpus);
  Generator generator(target, corpus);
  Placement place;
  if (!place.Init(MaxPlaced(target))) {
    WriteOut(FuzzFormat("fuzz %s: no memory for the input pages\n", target.name));
    return false;
  }
  Begin(target, place, seed);
  const std::string end = Terminator(target.shape);
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  uint64_t done = 0, runs = 0;
  bool clean = true;
  for (uint64_t i = start; i < start + count; ++i, ++done) {
    g_now.index = i;
    runs += target.shape.viaFile ? 1 : 2;
    if (!RunInput(target, place, generator.Make(seed, i) + end)) {
      clean = false;
      ++done;
      break;
    }
  }
  QueryPerformanceCounter(&t1);
  double seconds = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
  WriteOut(FuzzFormat("fuzz %s: inputs=%llu runs=%llu seconds=%.1f findings=%d seed=%llu\n", target.name,
                      (unsigned long long)done, (unsigned long long)runs, seconds, clean ? 0 : 1,
                      (unsigned long long)seed));
  return clean;
}

bool Unhex(const char* text, std::string& out) {
  size_t n = strlen(text);
  if (n % 2) return false;
  out.clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* stop = nullptr;
    unsigned long v = strtoul(pair, &stop, 16);
    if (*stop) return false;
    out += char(v);
  }
  return true;
}

const FuzzTarget* FindTarget(const char* name) {
  for (size_t i = 0; i < kFuzzTargetCount; ++i)
    if (strcmp(kFuzzTargets[i].name, name) == 0) return &kFuzzTargets[i];
  return nullptr;
}

int Usage() {
  fprintf(stderr,
          "usage: tolmar-fuzz [--seed S] [--inputs N] [--start I] [--time-limit MS] [TARGET...]\n"
          "       tolmar-fuzz --replay HEX TARGET\n"
          "       tolmar-fuzz --list\n");
  return kExitUsage;
}

}  // namespace

const uint8_t* FuzzGuardedCopy(const std::string& bytes) {
  static Placement* place = nullptr;
  static size_t room = 0;
  if (bytes.size() > room) {
    delete place;
    room = (bytes.size() + kPage - 1) / kPage * kPage;
    place = new Placement();
    if (!place->Init(room)) return nullptr;
  }
  return place->Put(bytes, true, false);
}

const std::wstring& FuzzProgramFolder() {
  static const std::wstring folder = [] {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s = path;
    return s.substr(0, s.rfind(L'\\'));
  }();
  return folder;
}

namespace {

void RemoveScratchFolder() {
  const std::wstring& folder = FuzzScratchFolder();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do DeleteFileW((folder + L"\\" + fd.cFileName).c_str());
    while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

const std::wstring& FuzzScratchFolder() {
  static const std::wstring folder = [] {
    // Wine shows the host's file systems under Z:.
    std::wstring base = L"Z:\\dev\\shm";
    if (GetFileAttributesW(base.c_str()) == INVALID_FILE_ATTRIBUTES) {
      wchar_t temp[MAX_PATH] = {};
      GetTempPathW(MAX_PATH, temp);
      base = temp;
      if (!base.empty() && base.back() == L'\\') base.pop_back();
    }
    std::wstring f = base + L"\\tolmar-fuzz-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(f.c_str(), nullptr);
    return f;
  }();
  static bool cleanup = (atexit(RemoveScratchFolder), true);
  (void)cleanup;
  return folder;
}

bool FuzzWriteFile(const std::wstring& path, const void* data, size_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = size == 0 || WriteFile(h, data, DWORD(size), &written, nullptr);
  CloseHandle(h);
  return ok && written == size;
}

std::string FuzzFormat(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(&out[0], out.size(), format, args);
  va_end(args);
  out.resize(size_t(n));
  return out;
}

std::string FuzzHex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string FuzzShow(const wchar_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    unsigned c = static_cast<unsigned short>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out += char(c);
    else
      out += FuzzFormat("\\u%04x", c);
  }
  return out;
}

int main(int argc, char** argv) {
  uint64_t seed = 1, inputs = 100000, start = 0;
  const char* replay = nullptr;
  std::vector<const FuzzTarget*> targets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool value = i + 1 < argc;
    if (arg == "--list") {
      for (size_t t = 0; t < kFuzzTargetCount; ++t) printf("%s\n", kFuzzTargets[t].name);
      return 0;
    } else if (arg == "--seed" && value) {
      seed = strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--inputs" && value) {
      inputs = strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--start" && value) {
      start = strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--time-limit" && value) {
      g_timeLimitOverride = DWORD(strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--replay" && value) {
      replay = argv[++i];
    } else if (const FuzzTarget* t = FindTarget(argv[i])) {
      targets.push_back(t);
    } else {
      fprintf(stderr, "unknown target or option: %s\n", argv[i]);
      return Usage();
    }
  }
  if (targets.empty())
    for (size_t t = 0; t < kFuzzTargetCount; ++t) targets.push_back(&kFuzzTargets[t]);

  if (!UseGuardedHeapForOpenSsl()) {
    fprintf(stderr, "OpenSSL's allocator could not be replaced\n");
    return kExitUsage;
  }
  // No dialog box for a fault: the watchdog reports it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  g_fuzzThread = GetCurrentThreadId();
  g_faultEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetUnhandledExceptionFilter(OnException);
  signal(SIGABRT, OnAbort);
  HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
  if (!g_faultEvent || !watchdog) return kExitUsage;

  if (replay) {
    std::string bytes;
    if (targets.size() != 1 || !Unhex(replay, bytes)) return Usage();
    const FuzzTarget& target = *targets[0];
    Placement place;
    if (bytes.size() > MaxPlaced(target) || bytes.size() % target.shape.unit || !place.Init(bytes.size())) {
      fprintf(stderr, "the input does not have the size of the target's inputs\n");
      return kExitUsage;
    }
    Begin(target, place, seed);
    g_now.replay = true;
    bool ok = RunInput(target, place, bytes);
    printf("replay %s: %s\n", target.name, ok ? "every check held" : "finding");
    return ok ? 0 : kExitFinding;
  }

  bool clean = true;
  for (const FuzzTarget* target : targets) clean = RunTarget(*target, seed, start, inputs) && clean;
  return clean ? 0 : kExitFinding;
}
