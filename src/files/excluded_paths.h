// Paths that are the host's own housekeeping: application-data and Favorites
// folders, recycle bins, the host's own program file and the places listed
// in "wd.ini" [DownloadRule]. Built once at start-up, read-only afterwards.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

// The three texts the tests compare against: the rule tag (rule names other
// than "*" must equal it), the host's executable path and an extra fragment.
// Each copy is cut to its field and terminated; null gives an empty text.
void SetExcludedPathTexts(const wchar_t* ruleTag, const wchar_t* hostImagePath, const wchar_t* extraFragment);

// Empties the folder list and fills it again: roaming, common and local
// application data and Favorites (each only when it exists), then the two
// recycle-bin fragments.
void BuildExcludedFolders();
// Loads [DownloadRule] from "wd.ini" in the module's folder; always 1.
uint32_t LoadDownloadRules();
// The same from an explicit INI file (replaces the loaded rules).
uint32_t LoadDownloadRulesFrom(const wchar_t* iniPath);
// Frees both lists (module unload).
void ClearExcludedPaths();

// 1 when the path is excluded, else 0 (null or empty path: 0).
uint32_t IsExcludedPath(const wchar_t* path);
// Nonzero when path (the name) matches pattern (the expression) as the
// kernel's name-in-expression routine matches them, both upper-cased first
// (ASCII letters, as the C library does in the "C" locale):
// '*', '?', and the DOS wildcards '<', '>' and '"'.
uint32_t WildcardMatch(const wchar_t* path, const wchar_t* pattern);

// What was built (tests).
const std::vector<std::wstring>& ExcludedFolders();
const std::vector<std::wstring>& DownloadRulePatterns();
