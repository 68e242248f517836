// Reading what the client user interface (dlp_ui.exe) printed: one line per
// operation, "NAME key=value key=value ...".
#pragma once
#include <map>
#include <string>
#include <vector>

#include "dlp/dlp_world.h"

namespace dlp {

using Fields = std::map<std::string, std::string>;

// The fields of the n-th line that starts with "NAME " (empty when there is
// none). A later key of the same name is kept as "key#2".
inline Fields Op(const ClientRun& run, const std::string& name, size_t n = 0) {
  Fields fields;
  for (const std::string& line : run.lines) {
    if (line.compare(0, name.size() + 1, name + " ") != 0 || n-- != 0) continue;
    size_t at = name.size() + 1;
    while (at < line.size()) {
      size_t end = line.find(' ', at);
      // The last field (names=... or path=...) may hold blanks: it runs to
      // the end.
      if (line.compare(at, 6, "names=") == 0 || line.compare(at, 5, "path=") == 0) end = std::string::npos;
      std::string token = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t eq = token.find('=');
      std::string key = token.substr(0, eq);
      if (fields.count(key)) key += "#2";
      fields[key] = eq == std::string::npos ? "" : token.substr(eq + 1);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    break;
  }
  return fields;
}

// Everything the client printed, for the message of a failure.
inline std::string Printed(const ClientRun& run) {
  std::string text = "exit code " + std::to_string(run.exitCode) + ", output:";
  for (const std::string& line : run.lines) text += "\n  " + line;
  return text;
}

// The paths the engine was asked about, in order.
inline std::vector<std::string> CheckedPaths(const World& world) {
  std::vector<std::string> paths;
  for (const std::string& line : world.EngineCalls("CheckFile")) {
    size_t at = line.find(" path=");
    size_t end = line.rfind(" -> ");
    if (at != std::string::npos && end != std::string::npos && end > at) paths.push_back(line.substr(at + 6, end - at - 6));
  }
  return paths;
}

inline bool WasChecked(const World& world, const std::wstring& path) {
  for (const std::string& p : CheckedPaths(world))
    if (p == Narrow(path)) return true;
  return false;
}

// The client run once plainly and once with the module: it prints the same
// lines (every operation's results and last-error values).
inline void ExpectSameAsWithoutTheModule(World& world, const std::wstring& host, const std::wstring& operations) {
  ClientRun plain = world.UiPlain(host, operations);
  ClientRun hooked = world.Ui(host, operations);
  EXPECT_EQ(0, plain.exitCode);
  EXPECT_EQ(0, hooked.exitCode);
  EXPECT_FALSE(plain.lines.empty());
  EXPECT_EQ(plain.lines, hooked.lines);
}

}  // namespace dlp
