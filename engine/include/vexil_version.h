// The engine's version. The build reads its project version from this header, so the two
// cannot disagree; change the numbers here to release a new version.
#pragma once

#define VEXIL_VERSION_MAJOR 1
#define VEXIL_VERSION_MINOR 0
#define VEXIL_VERSION_PATCH 0
#define VEXIL_VERSION_STRING "1.0.0"
#define VEXIL_VERSION_TEXT u"1.0.0"
