// The rules of the application settings panel without windows: the activity-log and
// "Show application in:" choices, and the cache directory a user typed, which is checked
// and created on the service's computer (where the cache lives). User-interface thread.
#pragma once

#include <string>

class IKDManager;

// Activity log choice: "(Disabled)", "7 days", "30 days", "1 year", "Forever".
int LogDurationChoice(int logDuration);
// The stored days of a choice; no selection (-1) or another index: 30.
int LogDurationOfChoice(int choice);

// "Show application in:" choice: 0 "Dock", 1 "Status Bar", 2 "Dock and Status Bar".
int ShowInChoice(int showDock, int showStatusBar);
void ShowInOfChoice(int choice, bool& showDock, bool& showStatusBar);

// The typed text with a trailing separator: kept when it ends in "/" or "\", else "\"
// appended when it holds a "\", else "/".
std::string WithTrailingSeparator(const std::string& text);

// True when the folder (already with its separator) may become the cache directory: it
// is the current one, or the service's computer has it, created now when nothing of that
// name existed, and it is empty. A failing service call throws its KDException.
bool AcceptCacheDirectory(IKDManager& manager, const std::string& folder, const std::string& current);
