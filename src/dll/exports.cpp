// The exported functions that are not part of the monitor registry.
#include <windows.h>
#include <cstdint>

#include "hook/framework/no_throw.h"
#include "host/global_info.h"
#include "dll/startup.h"
#include "url/url_query.h"

extern "C" uint32_t InitMonitor() {
  if (CGlobalInfo::Get().ToolId != 0) return 1;
  return Initialize();  // an export of its own, with its own rule
}

// A non-zero value stops every URL query; a function replaces the monitor
// module's query function.
extern "C" uint32_t RegisterUrlQueryCallBack(uint32_t value, void* callback) {
  return NoThrow(0u, [&] { return static_cast<uint32_t>(RegisterUrlQueryContext(value, callback)); });
}
