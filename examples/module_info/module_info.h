// module_info's reading of the module, kept apart from its command line.
#pragma once

#include <cstdio>

#include <jorvanite/Module.h>
#include <jorvanite/SystemClass.h>
#include <jorvanite/aDefs.h>
#include <jorvanite/aError.h>
#include <jorvanite/aVersion.h>

namespace module_info {

inline bool fail(const char* what, aErr err) {
  std::fprintf(stderr, "module_info: %s: %s (%s)\n", what, aError_GetErrorText(err), aError_GetErrorDescription(err));
  return false;
}

// A typed getter delivers the value with aErrNone, and also with
// aErrStreamStale: the option is streamed and no sample came since the last
// read, so the value is the last one the module sent.
inline bool delivered(aErr err) {
  return err == aErrNone || err == aErrStreamStale;
}

// Prints serial number, model and firmware version, one a line; false (said
// on standard error) when one of them cannot be read.
inline bool printInfo(Tovanire::Jorvanite::Module& module) {
  Tovanire::Jorvanite::SystemClass system;
  system.init(&module, 0);

  uint32_t serial = 0;
  if (aErr err = system.getSerialNumber(&serial); !delivered(err)) return fail("serial number", err);
  uint8_t model = 0;
  if (aErr err = system.getModel(&model); !delivered(err)) return fail("model", err);
  uint32_t version = 0;
  if (aErr err = system.getVersion(&version); !delivered(err)) return fail("firmware version", err);

  char versionText[32];
  aVersion_ParseString(version, versionText, sizeof versionText);
  std::printf("serial number %08X\n", static_cast<unsigned>(serial));
  std::printf("model %u (%s)\n", static_cast<unsigned>(model), aDefs_GetModelName(model));
  std::printf("firmware %s\n", versionText);
  return true;
}

}  // namespace module_info
