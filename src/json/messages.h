// The reader's failure sentences, built in one place for the three kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantis::json::detail {

// U in the sentences, for each kind of offending value.
std::string unexpected_bool(bool value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "N elements in sequence" / "1 element in sequence"; likewise for maps.
std::string elements_in(std::size_t count, std::string_view what);

inline constexpr std::string_view expected_string = "a string";
inline constexpr std::string_view expected_boolean = "a boolean";
inline constexpr std::string_view expected_u64 = "u64";
inline constexpr std::string_view expected_sequence = "a sequence";

}  // namespace corvantis::json::detail
