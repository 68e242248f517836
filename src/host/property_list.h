// The suite's key-value message: an ordered list of typed items with a
// fixed little-endian wire form, and the one-way sender to a suite window.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

enum PropertyType : uint32_t {
  PT_UINT32 = 7,
  PT_UINT64 = 8,
  PT_BYTE = 11,
  PT_ASTR = 101,
  PT_WSTR = 102,
};

struct tag_PropertyItem {
  std::string Key;
  std::string Value;  // raw value bytes
  uint32_t Type = 0;
};

struct tag_PropertyList {
  uint16_t version = 1;
  std::vector<tag_PropertyItem> items;
};

// dwData of an ordinary message to the suite ("MSGM").
constexpr DWORD kSuiteMessageData = 0x4D47534D;
constexpr const wchar_t kSuiteWindowClass[] = L"QVornWarderClass";
constexpr const wchar_t kEnterpriseWindowClass[] = L"EDRFTRACEMessageWnd";

// Keys and values longer than a 16-bit length field are cut to 65535 bytes,
// so the serialised form always stays readable; a PT_WSTR value is cut to
// 65534 bytes whose last two are its terminator.
void AddProperty(tag_PropertyList& list, const char* key, uint32_t type, const void* value, size_t length);
// Convenience forms of AddProperty.
void AddPropertyWStr(tag_PropertyList& list, const char* key, const wchar_t* text);
void AddPropertyAStr(tag_PropertyList& list, const char* key, const char* text);
void AddPropertyU32(tag_PropertyList& list, const char* key, uint32_t value);
void AddPropertyU64(tag_PropertyList& list, const char* key, uint64_t value);

BOOL SerializePropertyList(const tag_PropertyList& list, std::string& out);
BOOL ParsePropertyList(tag_PropertyList& list, const void* input, size_t length);
BOOL FindItem(const tag_PropertyList& list, const char* key, uint32_t type, void* out, size_t size);
// The first item with this key and type, or null.
const tag_PropertyItem* FindPropertyItem(const tag_PropertyList& list, const char* key, uint32_t type);

// A window message: 4-byte tag followed by the serialised list.
std::string BuildTaggedMessage(const char tag[4], const tag_PropertyList& list);

// Sends a WM_COPYDATA to the suite's window of the class (null: the suite
// monitor window) through the module's sender (suite_sender.h), so the
// caller never waits: 1 when the message was queued. It reaches only a
// window that suite_window.h verifies.
BOOL SendToSuiteWindow(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass);
// The sender's time limit for one message.
constexpr DWORD kSuiteSendTimeoutMs = 1000;
