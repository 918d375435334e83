// Shared by the readers' descriptions and the text writer.
#pragma once

#include <string>

namespace corvantis::json::detail {

// The shortest digits that read back as `value`, laid out as "30000.0",
// "1.5", "0.001234", "1e+300" or "1.234e-7" ("NaN", "inf" and "-inf" for the
// values JSON text cannot hold).
void append_double(std::string& out, double value);

}  // namespace corvantis::json::detail
