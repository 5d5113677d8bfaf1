/*
 * Defines the toolbar and status-item pictures as constants over embedded PNG bytes, and picks the
 * status item's picture by state number and frame.
 */
#include "monitor/main/MainImages.h"

#include "monitor/main/MainImageData.inc"

#define KD_IMAGE(name, stem) const EmbeddedImage name{kEmbedded_##stem##_size, kImageTypePNG, kEmbedded_##stem};
// Other files can link to these because MainImages.h declares them extern first; a namespace-scope
// const is otherwise local to its file.
KD_IMAGE(kImageToolStart, tool_start)
KD_IMAGE(kImageToolStop, tool_stop)
KD_IMAGE(kImageToolDisable, tool_disable)
KD_IMAGE(kImageToolRestore, tool_restore)
KD_IMAGE(kImageToolChangeServer, tool_changeserver)
KD_IMAGE(kImageToolConfigure, tool_configure)

namespace {
KD_IMAGE(kTrayNormal, tray_normal)
KD_IMAGE(kTrayError, tray_error)
KD_IMAGE(kTrayActivity, tray_activity)
KD_IMAGE(kTrayActivity2, tray_activity2)
KD_IMAGE(kTrayOffline, tray_offline)
KD_IMAGE(kTrayConnecting, tray_connecting)
}  // namespace
#undef KD_IMAGE

const EmbeddedImage* StatusItemImage(int state, int frame) {
  switch (state) {
    case 1:
      return &kTrayNormal;
    case 2:
      return &kTrayError;
    case 3:
      // Frames 0, 1, 2 give kTrayActivity, kTrayActivity2, kTrayActivity.
      return frame % 2 ? &kTrayActivity2 : &kTrayActivity;
    case 4:
      return &kTrayOffline;
    case 5:
      return &kTrayConnecting;
    default:
      return nullptr;
  }
}
