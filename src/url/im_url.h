// Text functions over the web addresses that messaging clients hand to the
// system: picking the address out of a command text and cleaning it. All
// text is 8-bit in the calling thread's ANSI code page.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

// Fixed address buffers hold at most 2047 characters and the terminator.
constexpr size_t kImUrlBufferSize = 2048;

// "http://" + more, "https://" + more, or "www." + at least one more.
bool LooksLikeUrl(const char* text);
// Space-separated tokens; a token's first quoted run replaces it.
std::vector<std::string> SplitCommandTokens(const char* text);
// The address among the tokens, with "http://" when it has no scheme.
bool PickUrlToken(const std::vector<std::string>& tokens, std::string& url);
// The address in a ShellExecute or CreateProcess argument, cut to 2047
// characters and percent-decoded (left undecoded when decoding fails).
BOOL ExtractImUrl(const wchar_t* argument, char out[kImUrlBufferSize]);
// The same for an argument of `length` characters with its terminator
// there; *outLength: the address's length (up to its first zero).
BOOL ExtractImUrl(const wchar_t* argument, size_t length, char out[kImUrlBufferSize], size_t* outLength);
// Decodes %XX and %% until a pass changes nothing. FALSE on a malformed
// escape; the text may then be partly rewritten.
BOOL PercentDecodeInPlace(char* text);
// "http://" unless the address has http:// or https://, then AddRootSlash.
void NormalizeImUrl(std::string& url);
// Puts a "/" between host and query or fragment when the address has no path.
void AddRootSlash(std::string& url);
// The same two over `length` characters in a buffer, terminated, that has
// room for kImUrlNormalizeRoom more bytes (AddRootSlashInPlace: one more);
// the new length.
constexpr size_t kImUrlNormalizeRoom = 8;  // "http://" and the root slash
size_t NormalizeImUrlInPlace(char* url, size_t length);
size_t AddRootSlashInPlace(char* url, size_t length);
// Copies text up to its first zero, `limit` characters at most, into out
// (limit + 1 bytes), terminated; the number of characters copied.
size_t CopyUrlText(char* out, const char* text, size_t limit);
// True when the host is one of the messaging vendor's domains or below one.
bool IsVendorHost(const char* url);
// The suite's URL switch, read at every call; on unless set to 0.
bool IsImUrlProcEnabled();
// Removes credential parameters from the query. FALSE for an empty address
// or one without "?".
BOOL StripUrlCredentials(std::string& url);
