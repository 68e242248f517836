// The system functions the module may patch, as the test programs look at
// them (the list tolmar-plan uses too).
#pragma once
#include "../../tools/plan/patched_exports.h"

namespace testsupport {

using patched::IsExportPatched;
using patched::kWatchedExports;
using patched::WatchedExport;

}  // namespace testsupport
