// The version of the program, compiled into every executable in a form that
// GetFileVersion finds in the file: a NUL, "TALVO_FILE_VERSION=", the version, a
// NUL. The build forces this object into every program that links the core.
#include "core/SystemUtils.h"
#include "talvo/Version.h"

extern "C" {
extern const char talvo_file_version_marker[];
__attribute__((used)) const char talvo_file_version_marker[] = "\0" TALVO_VERSION_MARKER;
}

namespace talvo {

const char* ProgramVersion() { return TALVO_VERSION; }

}  // namespace talvo
