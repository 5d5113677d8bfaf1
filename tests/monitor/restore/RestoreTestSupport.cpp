#include "tests/monitor/restore/RestoreTestSupport.h"

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

ScriptedAnswer ListingFromTree(ScriptedTransport& transport, const std::string& method, FakeTree tree) {
  return ScriptedAnswer::Value([&transport, method, tree](KXRMethodResponse& r) {
    const std::string path = transport.CallsOf(method).back().String("path");
    DirectoryList list;
    auto it = tree.find(path);
    if (it != tree.end()) {
      for (const FakeEntry& e : it->second) {
        DirectoryEntry* entry = list.AddEntry(e.path.c_str(), e.isDirectory, e.size, e.modifiedTime, 0);
        if (e.btime) entry->SetBTime(e.btime);
      }
    }
    r.AddParam("return", &list);
  });
}

ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config) {
  const std::string text(SerializeConfigForLink(config).View());
  return ScriptedAnswer::Value([text](KXRMethodResponse& r) { r.AddParam("return", text.c_str()); });
}

