// Long forms of folders named with short (8.3) names, kept so that a path
// checked on every call is not expanded by the system each time (under Wine
// GetLongPathNameW looks up every component: about 100 us).
//
// A folder (the path up to its last separator) that holds a '~' followed by
// a digit is expanded once and kept, at most kShortNameFolders of them, the
// oldest going first. A kept folder serves the paths in it; once a second
// (kShortNameTrustMs) has passed since its long form was last seen to exist,
// the next path it serves is looked for first (one file-system look-up:
// under Wine about 9 us, too much for every call), and when that long form
// does not exist (the folder was renamed, the file is gone) the path is
// expanded again as the first time and the folder's entry follows the
// system's answer. So a folder renamed or removed is noticed within a
// second; within that second a path in a kept folder gets the long form the
// folder had, whether or not its own file exists. Safe on any thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kShortNameFolders = 256;
constexpr size_t kLongFormChars = 520;
constexpr uint64_t kShortNameTrustMs = 1000;

// The long form of path (n characters, terminated) into out; its length, or
// 0 when there is none (the path or a component does not exist, or the long
// form does not fit; the system's answer, or the kept folder's as above).
size_t ExpandShortNames(const wchar_t* path, size_t n, wchar_t (&out)[kLongFormChars]);

// Forgets every kept folder (module unload, tests).
void ClearShortNameFolders();
// How many folders are kept (tests).
size_t ShortNameFolderCount();
