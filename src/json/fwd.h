// The JSON layer's types by name alone, for headers that only pass them on.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace corvantis::json {

struct Content;
class Reader;
class TextWriter;

}  // namespace corvantis::json
