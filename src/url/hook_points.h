// The hook-point file "chrmweb.dat": for ranges of host versions, where the
// functions to hook lie inside a module of the host and which bytes must be
// found there. The suite ships the file beside the module; it is outside
// input, so every read of it is bounds-checked and a file that does not hold
// together is refused as a whole.
//
// Layout (little-endian 32-bit words unless stated):
//   0   magic "HKDV" (version entries of 28 bytes) or "HKDW" (32 bytes)
//   36  MD5 of every byte from 72 to the end
//   68  number of sections (above 0)
//   72 + 24 * (k - 1)  section of hook kind k: kind, version-table offset,
//       minimum version (high, low; 0 0 = none), maximum (high, low; 0 0 = none)
//   version table: count (at least 1), then the entries:
//       from (high, low), to (high, low; 0 0 = the from-version only),
//       number of records, (unused), offset of the first record,
//       "HKDW" only: the hook-point type
//   record: word0, target offset, N (pattern length in 2-byte units), signed
//       pattern offset, words at 16, 20, 24, H (header length), the word at 32
//       when H >= 36, 32 bytes at 36 when H >= 64, then 2 * N pattern bytes;
//       the next record starts H + 2 * N bytes further on.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kHookPointFileLimit = 1048576;  // files this long or longer are refused
constexpr size_t kHookPointChecksumOffset = 36;
constexpr size_t kHookPointHashedFrom = 72;
constexpr size_t kHookPointSectionCountOffset = 68;
constexpr size_t kHookPointSectionsOffset = 72;
constexpr size_t kHookPointSectionBytes = 24;
constexpr size_t kHookPointNarrowEntryBytes = 28;  // "HKDV"
constexpr size_t kHookPointWideEntryBytes = 32;    // "HKDW"
constexpr size_t kHookPointMinEntryOffset = 100;
constexpr size_t kHookRecordFixedBytes = 32;  // the words up to and with H
constexpr size_t kHookRecordWordHeader = 36;  // H from which the word at 32 is present
constexpr size_t kHookRecordExtraHeader = 64;  // H from which the 32 bytes at 36 are present
constexpr size_t kHookRecordExtraBytes = 32;
constexpr uint32_t kHookPatternMaxUnits = 8;
constexpr uint32_t kHookKindUrl = 2;  // the built-in browser's URL monitor
constexpr uint32_t kHookPointAbsent = 0xFFFFFFFF;

// The in-memory form of one record.
struct tag_HookPointItem {
  uint32_t Word0;
  uint32_t TargetOffset;
  uint32_t PatternUnits;  // N, 0 when the file's N is not 1 to 8
  int32_t PatternOffset;
  uint32_t Word16;
  uint32_t Word20;
  uint32_t Word24;
  uint32_t Zero;
  uint32_t Word32;  // kHookPointAbsent when the header is shorter than 36
  uint8_t Extra[kHookRecordExtraBytes];  // 0xFF bytes when the header is shorter than 64
  uint8_t Pattern[2 * kHookPatternMaxUnits];
};

struct tag_HookSection {
  uint32_t Kind, TableOffset;
  uint32_t MinHigh, MinLow, MaxHigh, MaxLow;
};

struct tag_HookVersionEntry {
  size_t Offset;  // of the entry in the file
  uint32_t FromHigh, FromLow, ToHigh, ToLow;
  uint32_t RecordCount, Unused20, FirstRecord;
  uint32_t Type;  // "HKDV": 0
};

// Why a file is not used. The order is the order of the checks.
enum HookPointsStatus : uint32_t {
  kHookPointsOk = 0,
  kHookPointsNoFile,
  kHookPointsTooLarge,
  kHookPointsReadFailed,
  kHookPointsBadMagic,
  kHookPointsTooShort,  // shorter than the header and its checksummed part
  kHookPointsBadChecksum,
  kHookPointsNoSections,
  kHookPointsNoSection,     // the section entry of the kind is missing or names another kind
  kHookPointsAboveMaximum,  // the host version is above the section's maximum
  kHookPointsBelowMinimum,
  kHookPointsBadTableOffset,
  kHookPointsEmptyTable,
  kHookPointsTableTooLong,  // its entries do not all lie inside the file
  kHookPointsNoEntry,       // no entry matches the host version
  kHookPointsEntryTooEarly,
  kHookPointsRefused,  // the receiver did not take the points
};
const char* HookPointsStatusText(HookPointsStatus status);

inline uint64_t HookVersion(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// A read-only view of a file's bytes.
class CHookPointFile {
 public:
  CHookPointFile(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}

  size_t Size() const { return m_size; }
  bool Word(size_t offset, uint32_t* out) const;
  // Magic and checksum.
  HookPointsStatus CheckHeader() const;
  bool Wide() const;  // "HKDW"
  size_t EntryBytes() const { return Wide() ? kHookPointWideEntryBytes : kHookPointNarrowEntryBytes; }
  uint32_t SectionCount() const;
  // The section entry at kind's place; false when it lies outside the file.
  bool Section(uint32_t kind, tag_HookSection* out) const;
  // The table's entry count once the table's offset, count and length hold.
  HookPointsStatus Table(const tag_HookSection& section, uint32_t* count) const;
  bool Entry(uint32_t tableOffset, uint32_t index, tag_HookVersionEntry* out) const;
  // One record at offset: false when it does not lie wholly inside the file.
  bool Record(size_t offset, tag_HookPointItem* item, size_t* next) const;
  // The entry's records in file order, up to the first that does not lie
  // wholly inside the file.
  std::vector<tag_HookPointItem> Records(const tag_HookVersionEntry& entry) const;

 private:
  const uint8_t* m_bytes;
  size_t m_size;
};

// True when an entry covers the host version: its from-version equals it,
// or it has a to-version and from <= version <= to.
bool EntryCovers(const tag_HookVersionEntry& entry, uint64_t version);

// What the loader makes of the file's bytes for one host version and kind.
struct tag_HookPointChoice {
  HookPointsStatus Status = kHookPointsOk;
  tag_HookSection Section = {};
  uint32_t EntryIndex = 0;
  tag_HookVersionEntry Entry = {};
  uint32_t Type = 0;
  std::vector<tag_HookPointItem> Items;
};
tag_HookPointChoice ChooseHookPoints(const CHookPointFile& file, uint64_t version, uint32_t kind);

// Reads a whole file of at most kHookPointFileLimit - 1 bytes.
HookPointsStatus ReadHookPointFile(const wchar_t* path, std::vector<uint8_t>* bytes);

typedef BOOL (*HookPointReceiver)(void* context, uint32_t type, const std::vector<tag_HookPointItem>& items);

// Reads the file and hands the points of the entry for host version
// (ms, ls) and hook kind to the receiver; TRUE when the receiver took them.
// status (may be null) tells why not.
BOOL LoadHookPoints(const wchar_t* path, uint32_t versionMS, uint32_t versionLS, uint32_t kind,
                    HookPointReceiver receiver, void* context, HookPointsStatus* status = nullptr);

// The pattern test at a hook target: byte i matches when it equals the
// pattern's byte or either of them is 0xCC (padding, or a breakpoint another
// tool left). A mismatch at byte 0 where the code holds 0xE9 (a jump another
// product wrote there) skips bytes 1 to 4.
bool HookPatternMatches(const uint8_t* code, const uint8_t* pattern, size_t length);

// "a.b.c.d" from the four 16-bit parts of a version.
std::string HookVersionText(uint32_t high, uint32_t low);
// Parses "a.b.c.d" (each part 0 to 65535).
bool ParseHookVersion(const char* text, uint32_t* high, uint32_t* low);
