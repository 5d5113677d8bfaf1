// The main window's embedded pictures: its tools and the status item's states
// (monitor/main/images).
#pragma once

#include "monitor/ui/EmbeddedImage.h"

extern const EmbeddedImage kImageToolStart;
extern const EmbeddedImage kImageToolStop;
extern const EmbeddedImage kImageToolDisable;
extern const EmbeddedImage kImageToolRestore;
extern const EmbeddedImage kImageToolChangeServer;
extern const EmbeddedImage kImageToolConfigure;

// The status item's picture of a state (1 normal, 2 error, 3 activity, 4 offline,
// 5 connecting); frame alternates the activity picture. Null for other states.
const EmbeddedImage* StatusItemImage(int state, int frame);
