#include "dlp/dlp_clients.h"

#include <initializer_list>

#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"

namespace {

constexpr uint32_t Rows(std::initializer_list<DlpHook> hooks) {
  uint32_t bits = 0;
  for (DlpHook hook : hooks) bits |= DlpHookBit(hook);
  return bits;
}

// The rows every client gets.
constexpr uint32_t kDialogRows = Rows({kDlpGetOpenFileName, kDlpBrowseForFolder, kDlpShowWindow, kDlpGetOpenFileNameA});
// The common item dialog's results.
constexpr uint32_t kResultRows = Rows({kDlpFileOpenDialogGetResults, kDlpFileDialogGetResult});
// Drops and the clipboard: the registration, the dropped names, the OLE
// clipboard, the clipboard's file formats.
constexpr uint32_t kDropRows =
    Rows({kDlpRegisterDragDrop, kDlpDragQueryFile, kDlpOleGetClipboard, kDlpGetClipboardData});
constexpr uint32_t kXpOpenRows = Rows({kDlpGetOpenFileName, kDlpGetOpenFileNameA});
// The common item dialog's events object.
constexpr uint32_t kAdvise = DlpHookBit(kDlpFileDialogAdvise);

}  // namespace

// One row per client: its rows of g_DlpHooks, those of them it gets only on
// Windows XP, the child processes the control stays out of, its ways, how
// its dialogs tell an upload.
const tag_DlpClientRow g_DlpClients[] = {
    {DlpClient::QQ, kDropRows | kDialogRows | kAdvise | kResultRows, kXpOpenRows, DlpChildGate::MainProcess,
     kDlpSiteEvents | kDlpSelectionEvents | kDlpSettingsDialogs | kDlpDropOnce, DlpUploadTest::None},
    {DlpClient::WeChat, Rows({kDlpRegisterDragDrop, kDlpGetClipboardData}) | kDialogRows, 0, DlpChildGate::None,
     kDlpDropNoFolders, DlpUploadTest::None},
    {DlpClient::TIM,
     Rows({kDlpDragQueryFile, kDlpOleGetClipboard}) | kDialogRows | kAdvise | kResultRows, kXpOpenRows,
     DlpChildGate::None, 0, DlpUploadTest::None},
    {DlpClient::WXWork, Rows({kDlpRegisterDragDrop, kDlpGetClipboardData}) | kDialogRows | kAdvise | kResultRows, 0,
     DlpChildGate::None, 0, DlpUploadTest::None},
    {DlpClient::DingTalk, Rows({kDlpRegisterDragDrop, kDlpGetClipboardData}) | kDialogRows | kAdvise | kResultRows, 0,
     DlpChildGate::MainProcess, kDlpPickedFolders, DlpUploadTest::DingTalk},
    {DlpClient::Feishu, kDropRows | kDialogRows | kResultRows, 0, DlpChildGate::MainOrDialogUtility, 0,
     DlpUploadTest::Feishu},
    // WeiyunApp reads the clipboard's file formats itself too.
    {DlpClient::WeiyunApp, kDropRows | kDialogRows | kResultRows, 0, DlpChildGate::MainProcess,
     kDlpDialogKindByTitle | kDlpDropOverChrome, DlpUploadTest::WeiyunApp},
    {DlpClient::ECloud, kDropRows | kDialogRows | kAdvise | kResultRows, 0, DlpChildGate::None, kDlpSelectionEvents,
     DlpUploadTest::None},
    // aDrive's main window is found when its legacy window is created.
    {DlpClient::ADrive, kDropRows | kDialogRows | kResultRows | DlpHookBit(kDlpCreateWindow), 0,
     DlpChildGate::MainProcess, 0, DlpUploadTest::ADrive},
    {DlpClient::Weixin, Rows({kDlpRegisterDragDrop, kDlpGetClipboardData}) | kDialogRows | kResultRows, 0,
     DlpChildGate::None, kDlpDialogKindByTitle | kDlpDropNoFolders, DlpUploadTest::Weixin},
};
const size_t g_DlpClientsSize = sizeof(g_DlpClients) / sizeof(g_DlpClients[0]);

namespace {
const tag_DlpClientRow kNoClient = {DlpClient::None, 0, 0, DlpChildGate::None, 0, DlpUploadTest::None};
}  // namespace

const tag_DlpClientRow* FindDlpClient(DlpClient client) {
  for (const tag_DlpClientRow& row : g_DlpClients)
    if (client != DlpClient::None && row.Client == client) return &row;
  return nullptr;
}

const tag_DlpClientRow& CurrentDlpClient() {
  const tag_DlpClientRow* row = FindDlpClient(static_cast<DlpClient>(g_DlpHostCode));
  return row ? *row : kNoClient;
}
