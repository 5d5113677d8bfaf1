/*
 * Keeps one GLib source for each signal, both handing this object to OnSignal, which runs the
 * stored callback; the destructor removes them, so none can fire with a dangling pointer.
 */
#include "shell/app/MonitorStopSignals.h"

#include <glib-unix.h>
#include <signal.h>

#include "foundation/port/KestrelLog.h"

MonitorStopSignals::MonitorStopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  // GLib's handler only marks the signal; the toolkit's main context runs the source.
  sources_[0] = g_unix_signal_add(SIGTERM, reinterpret_cast<GSourceFunc>(&MonitorStopSignals::OnSignal), this);
  sources_[1] = g_unix_signal_add(SIGINT, reinterpret_cast<GSourceFunc>(&MonitorStopSignals::OnSignal), this);
}

MonitorStopSignals::~MonitorStopSignals() {
  for (unsigned& source : sources_) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
}

int MonitorStopSignals::OnSignal(void* self) {
  KD_LOG(3, "Asked to stop by a signal: the monitor quits.\n");
  if (auto* signals = static_cast<MonitorStopSignals*>(self); signals->stop_) signals->stop_();
  // Keeps the source installed, so a second signal calls stop_ again.
  return G_SOURCE_CONTINUE;
}
