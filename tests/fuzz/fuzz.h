// The in-process fuzz driver: targets, their corpora and the shape of their
// inputs. A target is one row of kFuzzTargets (fuzz_targets.cpp).
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Valid inputs to mutate, and tokens the mutator inserts (both raw bytes; a
// text target of UTF-16 units keeps them as UTF-16LE).
struct FuzzCorpus {
  std::vector<std::string> seeds;
  std::vector<std::string> tokens;
  void Seed(const void* data, size_t size) { seeds.emplace_back(static_cast<const char*>(data), size); }
  void Seed(const std::string& bytes) { seeds.push_back(bytes); }
  void Seed(const std::wstring& text) { Seed(text.data(), text.size() * sizeof(wchar_t)); }
  void Token(const std::string& bytes) { tokens.push_back(bytes); }
  void Token(const std::wstring& text) { tokens.emplace_back(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)); }
};

enum FuzzTerminator {
  kNoTerminator = 0,  // the parser takes a length
  kOneZero = 1,       // one zero unit ends the input (a C string)
  kTwoZeros = 2,      // two zero units (a list of strings as GetPrivateProfileSectionW returns it)
};

struct FuzzShape {
  size_t unit;            // 1: bytes, 2: UTF-16 units (sizes stay multiples of it)
  size_t maxSize;         // bytes generated, before the terminator
  FuzzTerminator terminator;
  bool writable;          // the parser writes into its input (else the pages are read-only)
  size_t fixedSize;       // nonzero: every input has exactly this many bytes
  DWORD timeLimitMs;      // per input; 0: the driver's default
  bool viaFile;           // the target hands the input on as a file: one placement is enough

  constexpr FuzzShape Writable() const { return {unit, maxSize, terminator, true, fixedSize, timeLimitMs, viaFile}; }
  constexpr FuzzShape TimeLimit(DWORD ms) const { return {unit, maxSize, terminator, writable, fixedSize, ms, viaFile}; }
  constexpr FuzzShape ViaFile() const { return {unit, maxSize, terminator, writable, fixedSize, timeLimitMs, true}; }
};

// Bytes with a length.
constexpr FuzzShape Bytes(size_t maxSize) { return {1, maxSize, kNoTerminator, false, 0, 0, false}; }
// Exactly `size` bytes (a record of fixed layout).
constexpr FuzzShape Record(size_t size) { return {1, size, kNoTerminator, false, size, 0, false}; }
// A zero-terminated 8-bit text.
constexpr FuzzShape Text8(size_t maxSize) { return {1, maxSize, kOneZero, false, 0, 0, false}; }
// UTF-16 units with a length.
constexpr FuzzShape Units16(size_t maxSize) { return {2, maxSize, kNoTerminator, false, 0, 0, false}; }
// A zero-terminated UTF-16 text.
constexpr FuzzShape Text16(size_t maxSize) { return {2, maxSize, kOneZero, false, 0, 0, false}; }
// UTF-16 lines, each ended by a zero, the list by an empty line.
constexpr FuzzShape Lines16(size_t maxSize) { return {2, maxSize, kTwoZeros, false, 0, 0, false}; }

// Runs one input that lies at data (size bytes, the terminator included).
// Returns true when every check held; otherwise says in why what failed.
typedef bool (*FuzzRun)(uint8_t* data, size_t size, std::string& why);

struct FuzzTarget {
  const char* name;
  FuzzRun run;
  void (*corpus)(FuzzCorpus& corpus);
  FuzzShape shape;
};

extern const FuzzTarget kFuzzTargets[];
extern const size_t kFuzzTargetCount;

// A wide literal with the zeros inside it (without its final terminator).
template <size_t N>
std::wstring FuzzLiteral(const wchar_t (&text)[N]) {
  return std::wstring(text, N - 1);
}

// The folder of tolmar-fuzz.exe (the build's bin folder).
const std::wstring& FuzzProgramFolder();
// A folder of this process for inputs that must be files (removed at exit),
// on a memory-backed file system when there is one.
const std::wstring& FuzzScratchFolder();
bool FuzzWriteFile(const std::wstring& path, const void* data, size_t size);

// A read-only copy of bytes that ends right before a PAGE_NOACCESS page, for
// targets that build the parser's input from theirs (valid until the next call).
const uint8_t* FuzzGuardedCopy(const std::string& bytes);

// Makes every allocation of OpenSSL end at a PAGE_NOACCESS page; false
// when OpenSSL has allocated already.
bool UseGuardedHeapForOpenSsl();

// printf-style text for a finding.
std::string FuzzFormat(const char* format, ...);
std::string FuzzHex(const void* data, size_t size);
// The UTF-16 text as printable ASCII with \uXXXX escapes (for findings).
std::string FuzzShow(const wchar_t* text, size_t length);
