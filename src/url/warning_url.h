// The address of the suite's warning page for a dangerous address: the
// page's base address followed by the sealed warning query.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "url/warning_service.h"

// The encoded "url" value never reaches this many characters.
constexpr size_t kEncodedUrlLimit = 2084;
constexpr size_t kMachineIdChars = 100;

// What a warning query is built from besides the caller's arguments.
struct tag_WarnInputs {
  const tag_WarnService* Service;
  const wchar_t* MachineId;
  uint32_t SuiteEdition;
};
// The service settings, the machine identifier and the suite edition of
// this process.
tag_WarnInputs CurrentWarnInputs();

struct tag_WarningQuery {
  std::wstring Query;      // empty when none could be built
  std::wstring Tick;       // the "Vornsafeparam" value
  std::wstring CheckCode;  // the "ucode" value
};

// The warning address for an address (UTF-8) with its class, the caller's
// tag and the host's version (ANSI code page); empty when none can be built.
std::string BuildWarningUrl(const char* address, uint32_t verdictClass, const wchar_t* fromTag, const char* version);
std::string BuildWarningUrlWith(const tag_WarnInputs& inputs, const char* address, uint32_t verdictClass,
                                const wchar_t* fromTag, const char* version);
// The plain query text.
tag_WarningQuery BuildWarningQuery(const tag_WarnInputs& inputs, const wchar_t* address, const wchar_t* referrer,
                                   uint32_t verdictClass, const wchar_t* fromTag, const wchar_t* version);
// The address for the query: space as "+", ASCII letters and digits as they
// are, every other byte of its thread-code-page form as "%XX".
std::wstring UrlEncodeForQuery(const wchar_t* address);
// Replaces the query by the Base64 text of its sealed token; leaves it as
// it is when sealing fails.
void EncryptWarningQuery(std::wstring& query, const tag_WarnService& service);

// The machine identifier, read once per process; empty when absent.
const wchar_t* GetMachineId();
// Reads it now.
void ReadMachineId(wchar_t (&out)[kMachineIdChars]);
