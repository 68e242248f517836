#include "url/hook_points.h"

#include <cstdio>
#include <cstring>

#include "hook/framework/no_throw.h"
#include "url/warning_token.h"

namespace {

const char kMagicNarrow[4] = {'H', 'K', 'D', 'V'};
const char kMagicWide[4] = {'H', 'K', 'D', 'W'};

struct tag_StatusText {
  HookPointsStatus Status;
  const char* Text;
};
const tag_StatusText kStatusTexts[] = {
    {kHookPointsOk, "accepted"},
    {kHookPointsNoFile, "the file cannot be opened"},
    {kHookPointsTooLarge, "the file is 1 MiB or longer"},
    {kHookPointsReadFailed, "the file cannot be read whole"},
    {kHookPointsBadMagic, "the magic is neither HKDV nor HKDW"},
    {kHookPointsTooShort, "the file is shorter than its 72-byte header"},
    {kHookPointsBadChecksum, "the MD5 at offset 36 does not match the bytes from offset 72 on"},
    {kHookPointsNoSections, "the section count is 0"},
    {kHookPointsNoSection, "there is no section for the hook kind"},
    {kHookPointsAboveMaximum, "the host version is above the section's maximum"},
    {kHookPointsBelowMinimum, "the host version is below the section's minimum"},
    {kHookPointsBadTableOffset, "the version-table offset is 0 or not below the file length - 28"},
    {kHookPointsEmptyTable, "the version table has no entry"},
    {kHookPointsTableTooLong, "the version table's entries run past the end of the file"},
    {kHookPointsNoEntry, "no version entry matches the host version"},
    {kHookPointsEntryTooEarly, "the matching entry starts before offset 100"},
    {kHookPointsRefused, "the hook points were not taken"},
};

uint32_t LoadWord(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return v;
}

// offset + length <= size, without overflow.
bool Inside(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

}  // namespace

const char* HookPointsStatusText(HookPointsStatus status) {
  for (const tag_StatusText& row : kStatusTexts)
    if (row.Status == status) return row.Text;
  return "unknown";
}

bool CHookPointFile::Word(size_t offset, uint32_t* out) const {
  if (!Inside(m_size, offset, 4)) return false;
  *out = LoadWord(m_bytes + offset);
  return true;
}

HookPointsStatus CHookPointFile::CheckHeader() const {
  if (m_size < sizeof kMagicWide ||
      (memcmp(m_bytes, kMagicNarrow, sizeof kMagicNarrow) != 0 && memcmp(m_bytes, kMagicWide, sizeof kMagicWide) != 0))
    return kHookPointsBadMagic;
  if (m_size < kHookPointHashedFrom) return kHookPointsTooShort;
  uint8_t digest[16];
  Md5(m_bytes + kHookPointHashedFrom, m_size - kHookPointHashedFrom, digest);
  return memcmp(digest, m_bytes + kHookPointChecksumOffset, sizeof digest) == 0 ? kHookPointsOk
                                                                                : kHookPointsBadChecksum;
}

bool CHookPointFile::Wide() const { return m_size >= 4 && memcmp(m_bytes, kMagicWide, sizeof kMagicWide) == 0; }

uint32_t CHookPointFile::SectionCount() const {
  uint32_t count = 0;
  return Word(kHookPointSectionCountOffset, &count) ? count : 0;
}

bool CHookPointFile::Section(uint32_t kind, tag_HookSection* out) const {
  if (kind == 0) return false;
  const uint64_t at = kHookPointSectionsOffset + uint64_t(kind - 1) * kHookPointSectionBytes;
  if (!Inside(m_size, at, kHookPointSectionBytes)) return false;
  const uint8_t* p = m_bytes + at;
  *out = {LoadWord(p), LoadWord(p + 4), LoadWord(p + 8), LoadWord(p + 12), LoadWord(p + 16), LoadWord(p + 20)};
  return true;
}

HookPointsStatus CHookPointFile::Table(const tag_HookSection& section, uint32_t* count) const {
  const size_t offset = section.TableOffset;
  if (offset == 0 || m_size < kHookPointNarrowEntryBytes || offset >= m_size - kHookPointNarrowEntryBytes)
    return kHookPointsBadTableOffset;
  const uint32_t n = LoadWord(m_bytes + offset);  // offset + 28 < size
  if (n == 0) return kHookPointsEmptyTable;
  if (!Inside(m_size, offset + 4, uint64_t(n) * EntryBytes())) return kHookPointsTableTooLong;
  *count = n;
  return kHookPointsOk;
}

bool CHookPointFile::Entry(uint32_t tableOffset, uint32_t index, tag_HookVersionEntry* out) const {
  const uint64_t at = uint64_t(tableOffset) + 4 + uint64_t(index) * EntryBytes();
  if (!Inside(m_size, at, EntryBytes())) return false;
  const uint8_t* p = m_bytes + at;
  *out = {static_cast<size_t>(at), LoadWord(p), LoadWord(p + 4), LoadWord(p + 8), LoadWord(p + 12),
          LoadWord(p + 16), LoadWord(p + 20), LoadWord(p + 24), Wide() ? LoadWord(p + 28) : 0};
  return true;
}

bool CHookPointFile::Record(size_t offset, tag_HookPointItem* item, size_t* next) const {
  if (!Inside(m_size, offset, kHookRecordFixedBytes)) return false;
  const uint8_t* p = m_bytes + offset;
  const uint32_t header = LoadWord(p + 28);
  const uint32_t units = LoadWord(p + 8);
  // A header shorter than its own fields is no record (and would let the
  // walk step on the spot).
  if (header < kHookRecordFixedBytes) return false;
  const uint64_t patternBytes = 2 * uint64_t(units);
  if (!Inside(m_size, offset, uint64_t(header) + patternBytes)) return false;
  if (header >= kHookRecordExtraHeader && !Inside(m_size, offset + 36, kHookRecordExtraBytes)) return false;

  memset(item, 0, sizeof *item);
  item->Word0 = LoadWord(p);
  item->TargetOffset = LoadWord(p + 4);
  item->PatternOffset = static_cast<int32_t>(LoadWord(p + 12));
  item->Word16 = LoadWord(p + 16);
  item->Word20 = LoadWord(p + 20);
  item->Word24 = LoadWord(p + 24);
  item->Word32 = header >= kHookRecordWordHeader ? LoadWord(p + 32) : kHookPointAbsent;
  if (header >= kHookRecordExtraHeader)
    memcpy(item->Extra, p + 36, kHookRecordExtraBytes);
  else
    memset(item->Extra, 0xFF, kHookRecordExtraBytes);
  if (units >= 1 && units <= kHookPatternMaxUnits) {
    item->PatternUnits = units;
    memcpy(item->Pattern, p + header, 2 * units);
  }
  *next = static_cast<size_t>(offset + header + patternBytes);
  return true;
}

std::vector<tag_HookPointItem> CHookPointFile::Records(const tag_HookVersionEntry& entry) const {
  std::vector<tag_HookPointItem> items;
  size_t at = entry.FirstRecord;
  for (uint32_t i = 0; i < entry.RecordCount; ++i) {
    tag_HookPointItem item;
    size_t next = 0;
    if (!Record(at, &item, &next)) break;
    items.push_back(item);
    at = next;
  }
  return items;
}

bool EntryCovers(const tag_HookVersionEntry& entry, uint64_t version) {
  const uint64_t from = HookVersion(entry.FromHigh, entry.FromLow), to = HookVersion(entry.ToHigh, entry.ToLow);
  return from == version || (to != 0 && from <= version && to >= version);
}

tag_HookPointChoice ChooseHookPoints(const CHookPointFile& file, uint64_t version, uint32_t kind) {
  tag_HookPointChoice choice;
  choice.Status = file.CheckHeader();
  if (choice.Status != kHookPointsOk) return choice;
  if (file.SectionCount() == 0) return choice.Status = kHookPointsNoSections, choice;
  tag_HookSection& section = choice.Section;
  if (!file.Section(kind, &section) || section.Kind != kind) return choice.Status = kHookPointsNoSection, choice;
  const uint64_t maximum = HookVersion(section.MaxHigh, section.MaxLow);
  const uint64_t minimum = HookVersion(section.MinHigh, section.MinLow);
  if (maximum != 0 && version > maximum) return choice.Status = kHookPointsAboveMaximum, choice;
  if (minimum != 0 && version < minimum) return choice.Status = kHookPointsBelowMinimum, choice;
  uint32_t count = 0;
  choice.Status = file.Table(section, &count);
  if (choice.Status != kHookPointsOk) return choice;

  // The last matching entry wins: later entries refine earlier ranges.
  bool found = false;
  for (uint32_t i = count; i-- > 0 && !found;) {
    if (file.Entry(section.TableOffset, i, &choice.Entry) && EntryCovers(choice.Entry, version)) {
      choice.EntryIndex = i;
      found = true;
    }
  }
  if (!found) return choice.Status = kHookPointsNoEntry, choice;
  if (choice.Entry.Offset < kHookPointMinEntryOffset) return choice.Status = kHookPointsEntryTooEarly, choice;
  choice.Type = choice.Entry.Type;
  choice.Items = file.Records(choice.Entry);
  return choice;
}

HookPointsStatus ReadHookPointFile(const wchar_t* path, std::vector<uint8_t>* bytes) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kHookPointsNoFile;
  HookPointsStatus status = kHookPointsOk;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size)) {
    status = kHookPointsReadFailed;
  } else if (size.QuadPart >= static_cast<LONGLONG>(kHookPointFileLimit)) {
    status = kHookPointsTooLarge;
  } else {
    bytes->assign(static_cast<size_t>(size.QuadPart), 0);
    DWORD got = 0;
    if (!bytes->empty() &&
        (!ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) || got != bytes->size()))
      status = kHookPointsReadFailed;
  }
  CloseHandle(file);
  return status;
}

BOOL LoadHookPoints(const wchar_t* path, uint32_t versionMS, uint32_t versionLS, uint32_t kind,
                    HookPointReceiver receiver, void* context, HookPointsStatus* status) {
  HookPointsStatus result = kHookPointsNoFile;
  BOOL taken = FALSE;
  NoThrow([&] {
    if (!path || !receiver) return;
    std::vector<uint8_t> bytes;
    result = ReadHookPointFile(path, &bytes);
    if (result != kHookPointsOk) return;
    tag_HookPointChoice choice =
        ChooseHookPoints(CHookPointFile(bytes.data(), bytes.size()), HookVersion(versionMS, versionLS), kind);
    result = choice.Status;
    if (result != kHookPointsOk) return;
    taken = receiver(context, choice.Type, choice.Items) ? TRUE : FALSE;
    if (!taken) result = kHookPointsRefused;
  });
  if (status) *status = result;
  return taken;
}

bool HookPatternMatches(const uint8_t* code, const uint8_t* pattern, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (pattern[i] == code[i] || pattern[i] == 0xCC || code[i] == 0xCC) continue;
    if (i == 0 && code[0] == 0xE9) {
      i = 4;  // the jump's displacement is another product's
      continue;
    }
    return false;
  }
  return true;
}

std::string HookVersionText(uint32_t high, uint32_t low) {
  char text[24];
  snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  return text;
}

bool ParseHookVersion(const char* text, uint32_t* high, uint32_t* low) {
  if (!text) return false;
  uint32_t parts[4];
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    if (*at < '0' || *at > '9') return false;
    uint32_t v = 0;
    while (*at >= '0' && *at <= '9') {
      v = v * 10 + uint32_t(*at++ - '0');
      if (v > 0xFFFF) return false;
    }
    parts[i] = v;
    if (i < 3 && *at++ != '.') return false;
  }
  if (*at) return false;
  *high = (parts[0] << 16) | parts[1];
  *low = (parts[2] << 16) | parts[3];
  return true;
}
