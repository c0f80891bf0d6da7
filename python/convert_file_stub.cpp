// Stands in for the driver's convert_file until the driver has it, so that the module links.
#include "driver.h"
#include "fatal.h"

namespace tavori {

convert_outcome convert_file(const char* in_path, const char*, int32_t, const convert_options&) {
  fail_because(in_path, "converting from Python is not built yet", message::cant_open, in_path);
}

}  // namespace tavori
