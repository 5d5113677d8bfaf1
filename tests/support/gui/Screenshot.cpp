/*
 * Photographs a window as the screen shows it and runs the window checks around the shot.
 * TakeScreenshot checks the texts first, brings the window up and lets GTK draw it, copies its
 * rectangle from the root window and saves that under ScreenshotFolder. Layout, mnemonics and
 * position are checked only after the file is written, so a window that fails them still leaves
 * its picture.
 */
#include "tests/support/gui/Screenshot.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wx/display.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/PeerProcess.h"
#include "tests/support/gui/GuiTestEnvironment.h"
#include "tests/support/gui/LayoutCheck.h"
#include "tests/support/gui/MnemonicCheck.h"
#include "tests/support/gui/WindowTexts.h"

std::string ScreenshotFolder(const std::string& area) {
  std::string base = TestBinaryDir();
  // Run by hand without the test environment: beside the program, never in whatever
  // folder it was started from (a source tree).
  if (base.empty()) base = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // Shots taken at another scale go beside the others.
  const char* scale = getenv("GDK_SCALE");
  // With GDK_SCALE=2 the area "main" goes to screenshots/main-scale2; unset or "1" adds no suffix.
  const std::string suffix = scale && std::string(scale) != "1" ? std::string("-scale") + scale : "";
  return base + "/screenshots/" + area + suffix;
}

std::string TakeScreenshot(wxWindow* window, const std::string& area, const std::string& name) {
  if (!window) {
    ADD_FAILURE() << "no window to photograph for " << name;
    return "";
  }
  ExpectTrueWords(window, name);
  if (!window->IsShown()) window->Show();
  window->Raise();
  window->Update();
  // Showing and raising only queue work; the events must run before GTK can map and draw the
  // window, and again after the wait for what the drawing queued.
  ProcessPendingEvents();
  GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (widget) gtk_test_widget_wait_for_draw(widget);
  ProcessPendingEvents();

  // What the screen shows in the window's rectangle, read through GDK: wxScreenDC on
  // GTK 3 was seen to answer an older picture of the screen.
  GdkWindow* gdkWindow = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdkWindow) {
    ADD_FAILURE() << "the window to photograph for " << name << " has no GDK window";
    return "";
  }
  int x = 0;
  int y = 0;
  // The origin is in root window coordinates, which is what reading from the root window below
  // needs.
  gdk_window_get_origin(gdkWindow, &x, &y);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gdkWindow),
                                                 gdk_window_get_height(gdkWindow));
  if (!pixbuf) {
    ADD_FAILURE() << "could not read the screen for " << name;
    return "";
  }

  const std::string folder = ScreenshotFolder(area);
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, the save below fails and reports
  // the path.
  std::filesystem::create_directories(folder, ec);
  const std::string path = folder + "/" + name + ".png";
  // In the same folder, so that the rename replaces the old shot in one step and a reader does not
  // meet half a picture. The process id keeps parallel programs apart.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  const bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    ADD_FAILURE() << "could not write the screenshot " << path;
    return "";
  }
  ExpectSoundLayout(window, path);
  ExpectMnemonics(window, path);
  ExpectOnDisplay(window, path);
  return path;
}

void ExpectOnDisplay(wxWindow* window, const std::string& what) {
  wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
  if (!top) return;
  const int index = wxDisplay::GetFromWindow(top);
  // A window that GetFromWindow places on no display is measured against display 0, where it then
  // fails the test below.
  const wxRect display = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetGeometry();
  const wxRect rect = top->GetScreenRect();
  // On a 1280x1024 display at the origin, a window at x 1000 and 300 wide reaches 1300 and fails.
  if (!display.Contains(rect))
    ADD_FAILURE() << what << ": the window (" << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height
                  << ") is not wholly on the display (" << display.width << "x" << display.height << ")";
}
