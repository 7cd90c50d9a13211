// A module without DllMain, whose one dependency exports one.
#include "EntryRecorder.h"

// Calls into the recorder so that the linker keeps it a dependency.
extern "C" int PlainModuleAnswer() { return loadertest::attachAnswer() == TRUE ? 7 : 0; }
