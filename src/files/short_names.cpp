#include "files/short_names.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct tag_KeptFolder {
  uint64_t Hash = 0;
  std::wstring Short;  // as the caller spelled it, without the last separator
  std::wstring Long;
  uint64_t ConfirmedAt = 0;  // tick of the last time its long form was seen to exist
};

// A ring of kept folders: Next is where the next one goes (over the oldest
// once the ring is full).
struct tag_ShortNameFolders {
  SRWLOCK Lock = SRWLOCK_INIT;
  std::vector<tag_KeptFolder> Ring;
  size_t Next = 0;
};

tag_ShortNameFolders& Folders() {
  static tag_ShortNameFolders s_folders;
  return s_folders;
}

uint64_t HashOf(const wchar_t* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint16_t>(s[i])) * 1099511628211ull;
  return h;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasShortNameMark(const wchar_t* s, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (s[i] == L'~' && s[i + 1] >= L'0' && s[i + 1] <= L'9') return true;
  return false;
}

// Characters of the folder part (up to the last separator), or 0 when the
// path has none, or its file name holds a short name of its own.
size_t FolderChars(const wchar_t* path, size_t n) {
  size_t f = n;
  while (f > 0 && !IsSeparator(path[f - 1])) --f;
  if (f < 2 || f == n || HasShortNameMark(path + f, n - f)) return 0;
  return HasShortNameMark(path, f - 1) ? f - 1 : 0;
}

uint64_t Now() { return GetTickCount64(); }

enum class Kept { No, Confirmed, ToCheck };

// The kept long form of the folder joined with the file name, into out:
// Confirmed when the folder's long form was seen to exist within the last
// kShortNameTrustMs, ToCheck when that is longer ago; No when the folder is
// not kept or the result does not fit.
Kept JoinKept(const wchar_t* path, size_t n, size_t folder, uint64_t hash, wchar_t (&out)[kLongFormChars],
              size_t* length) {
  tag_ShortNameFolders& folders = Folders();
  AcquireSRWLockShared(&folders.Lock);
  Kept found = Kept::No;
  for (tag_KeptFolder& kept : folders.Ring) {
    if (kept.Hash != hash || kept.Short.size() != folder || wmemcmp(kept.Short.data(), path, folder) != 0) continue;
    const size_t total = kept.Long.size() + (n - folder);
    if (total < kLongFormChars) {
      wmemcpy(out, kept.Long.data(), kept.Long.size());
      wmemcpy(out + kept.Long.size(), path + folder, n - folder);
      out[total] = 0;
      *length = total;
      const uint64_t age = Now() - __atomic_load_n(&kept.ConfirmedAt, __ATOMIC_RELAXED);
      found = age < kShortNameTrustMs ? Kept::Confirmed : Kept::ToCheck;
    }
    break;
  }
  ReleaseSRWLockShared(&folders.Lock);
  return found;
}

// Marks the folder's entry confirmed now, if it is still kept.
void Confirm(const wchar_t* path, size_t folder, uint64_t hash) {
  tag_ShortNameFolders& folders = Folders();
  AcquireSRWLockShared(&folders.Lock);
  for (tag_KeptFolder& kept : folders.Ring)
    if (kept.Hash == hash && kept.Short.size() == folder && wmemcmp(kept.Short.data(), path, folder) == 0)
      __atomic_store_n(&kept.ConfirmedAt, Now(), __ATOMIC_RELAXED);
  ReleaseSRWLockShared(&folders.Lock);
}

// Keeps (or corrects) the folder's long form: the system's answer up to its
// last separator.
void Keep(const wchar_t* path, size_t folder, uint64_t hash, const wchar_t* longForm, size_t length) {
  size_t longFolder = length;
  while (longFolder > 0 && !IsSeparator(longForm[longFolder - 1])) --longFolder;
  if (longFolder < 2) return;
  --longFolder;
  tag_ShortNameFolders& folders = Folders();
  AcquireSRWLockExclusive(&folders.Lock);
  try {
    tag_KeptFolder* slot = nullptr;
    for (tag_KeptFolder& kept : folders.Ring)
      if (kept.Hash == hash && kept.Short.size() == folder && wmemcmp(kept.Short.data(), path, folder) == 0)
        slot = &kept;
    if (!slot && folders.Ring.size() < kShortNameFolders) {
      folders.Ring.reserve(kShortNameFolders);
      slot = &folders.Ring.emplace_back();
    }
    if (!slot) {
      slot = &folders.Ring[folders.Next];
      folders.Next = (folders.Next + 1) % kShortNameFolders;
    }
    slot->Hash = hash;
    slot->Short.assign(path, folder);
    slot->Long.assign(longForm, longFolder);
    slot->ConfirmedAt = Now();
  } catch (...) {
    // Out of memory: the folder is expanded again next time.
  }
  ReleaseSRWLockExclusive(&folders.Lock);
}

size_t ExpandBySystem(const wchar_t* path, wchar_t (&out)[kLongFormChars]) {
  const DWORD length = GetLongPathNameW(path, out, kLongFormChars);
  return length != 0 && length < kLongFormChars ? length : 0;
}

}  // namespace

size_t ExpandShortNames(const wchar_t* path, size_t n, wchar_t (&out)[kLongFormChars]) {
  const size_t folder = FolderChars(path, n);
  if (!folder) return ExpandBySystem(path, out);
  const uint64_t hash = HashOf(path, folder);
  size_t length = 0;
  const Kept kept = JoinKept(path, n, folder, hash, out, &length);
  if (kept == Kept::Confirmed) return length;
  if (kept == Kept::ToCheck && GetFileAttributesW(out) != INVALID_FILE_ATTRIBUTES) {
    Confirm(path, folder, hash);
    return length;
  }
  length = ExpandBySystem(path, out);
  if (length) Keep(path, folder, hash, out, length);
  return length;
}

void ClearShortNameFolders() {
  tag_ShortNameFolders& folders = Folders();
  AcquireSRWLockExclusive(&folders.Lock);
  std::vector<tag_KeptFolder>().swap(folders.Ring);
  folders.Next = 0;
  ReleaseSRWLockExclusive(&folders.Lock);
}

size_t ShortNameFolderCount() {
  tag_ShortNameFolders& folders = Folders();
  AcquireSRWLockShared(&folders.Lock);
  const size_t count = folders.Ring.size();
  ReleaseSRWLockShared(&folders.Lock);
  return count;
}
