// The suite's DWORD switches under HKEY_LOCAL_MACHINE.
//
// A detour that asks a switch on every call reads it from memory: once the
// reader runs (StartSuiteSwitchReader, at the module's start in a host), one
// thread of the module keeps every switch's value, re-reads them when one of
// their keys reports a change (RegNotifyChangeKeyValue) and at least every
// kSwitchRefreshMs, so a switch the user turns off or on takes effect within
// a second without a registry round trip on the host's call. Before the
// reader runs, after it stopped, or where it could not start, each value is
// read from the registry when asked.
#pragma once
#include <windows.h>

#include <cstdint>

// Reads a DWORD with SHGetValueW into a buffer that holds the default
// beforehand, so a missing or unreadable value yields the default.
DWORD ReadSuiteDword(const wchar_t* key, const wchar_t* value, DWORD defaultValue);

constexpr const wchar_t kWarderKey[] = L"SOFTWARE\\VornSafe\\warder";
constexpr const wchar_t kWarderKey32[] = L"SOFTWARE\\WOW6432Node\\VornSafe\\warder";
constexpr const wchar_t kFileActionKey[] = L"SOFTWARE\\VornEDRSensor\\FileAction";

// The suite's registry switches, each with its default.
enum class SuiteSwitch { ProcIM, ProcDownload, DownloadTrace, IMUrlProc, ChkRemoveDriver, ChkNetShare };
// The switch's DWORD from HKLM, or its default when it is missing or not a
// DWORD: read from the registry now.
uint32_t ReadSuiteSwitch(SuiteSwitch which);
// The same answer, from memory while the reader runs.
uint32_t SuiteSwitchValue(SuiteSwitch which);

// Longest time between two reads of the reader.
constexpr DWORD kSwitchRefreshMs = 500;
// Reads every switch and starts the reader's thread; true when it runs
// (also when it ran already). Not under the loader lock.
bool StartSuiteSwitchReader();
// Tells the reader to end and waits up to waitMs for its thread; true when
// no reader thread is left (its handles are then closed). Values are read
// from the registry again from the moment this is called.
bool StopSuiteSwitchReader(DWORD waitMs);
