// The clients of the outbound file control (DLP): the value a host row names
// in its Dlp column. The numbers are the DLP side's codes of the clients
// (the per-client choices of its hook table and its tests use them); a new
// client takes a number no other uses.
#pragma once
#include <cstdint>

enum class DlpClient : uint32_t {
  None = 0,  // not a client: the control does not start
  QQ = 1,
  WeChat = 2,
  TIM = 3,     // no host row names it: its control never starts
  WXWork = 4,  // the same
  DingTalk = 6,
  Feishu = 7,
  WeiyunApp = 8,
  ECloud = 9,
  ADrive = 10,
  Weixin = 13,
};
