// What each client of the outbound file control does its own way: the rows
// of g_DlpHooks it gets, the child processes the control stays out of, its
// dialog and drop behaviour. One row per DlpClient; a host row's Dlp column
// names it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/dlp_client.h"

// Which child processes of a client the control stays out of.
enum class DlpChildGate : uint8_t {
  None,                 // none
  MainProcess,          // its " --type=" children
  MainOrDialogUtility,  // its " --type=" children, but Feishu's dialog utility
};

// How a client's common item dialog tells a dialog that is no upload (its
// results are not checked); the tests are in dlp_dialog_detours.cpp.
enum class DlpUploadTest : uint8_t { None, DingTalk, ADrive, WeiyunApp, Weixin, Feishu };

// The client's ways (bits of tag_DlpClientRow::Ways).
constexpr uint32_t kDlpSiteEvents = 0x1;         // a dialog's events object that is a site object is patched too
constexpr uint32_t kDlpSelectionEvents = 0x2;    // the events' OnSelectionChange is patched too
constexpr uint32_t kDlpSettingsDialogs = 0x4;    // dialogs opened from its settings window are not checked
constexpr uint32_t kDlpDialogKindByTitle = 0x8;  // a shown window's title says which dialog comes (DialogKindAfter)
constexpr uint32_t kDlpPickedFolders = 0x10;     // the folder SHBrowseForFolderW returns is checked
constexpr uint32_t kDlpDropOverChrome = 0x20;    // a dropped name is checked only over a Chrome window
constexpr uint32_t kDlpDropOnce = 0x40;          // a dropped name is not checked again during the drop
constexpr uint32_t kDlpDropNoFolders = 0x80;     // folders in a dropped list are left out

// The bit of a row of g_DlpHooks (a DlpHook) in tag_DlpClientRow::Hooks.
constexpr uint32_t DlpHookBit(size_t hook) { return 1u << hook; }

struct tag_DlpClientRow {
  DlpClient Client;
  uint32_t Hooks;        // DlpHookBit of each row of g_DlpHooks the client gets
  uint32_t XpOnlyHooks;  // of those, the rows it gets only on Windows XP
  DlpChildGate Child;
  uint32_t Ways;  // kDlp* bits above
  DlpUploadTest UploadTest;
};

extern const tag_DlpClientRow g_DlpClients[];
extern const size_t g_DlpClientsSize;

// The client's row, or null (DlpClient::None has none).
const tag_DlpClientRow* FindDlpClient(DlpClient client);
// The row of the running client (g_DlpHostCode); an empty row outside one.
const tag_DlpClientRow& CurrentDlpClient();
// True when the running client has the way (a kDlp* bit).
inline bool DlpClientHas(uint32_t way) { return (CurrentDlpClient().Ways & way) != 0; }
