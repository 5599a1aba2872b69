// The TOML facility: a generic value type (string, integer, float, boolean,
// date-time, array, table), reading a document into it and writing it back
// out as text.
//
// Tables keep their keys in ascending byte order. A value read from text
// remembers where it stood (line and column); a value built in code has no
// position, and equality never looks at positions. Integers are signed 64-bit,
// as in TOML itself.
//
// Every failure is an `Error`: a description in the wording the record
// readers share ("missing field `x`", "invalid type: integer `1`, expected a
// string") and, for text, the position it concerns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::toml {

// Line and column of a value in its document, both counted from 1; line 0
// means the value was not read from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// The four TOML date-time forms: a local date (date only), a local time
// (time only), a local date-time (both) and an offset date-time (both and
// an offset from UTC in minutes).
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<std::int16_t> offset_minutes;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

enum class Kind { string, integer, floating, boolean, date_time, array, table };

class Value {
 public:
  Value() : data_(Table{}) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::int64_t v) : data_(v) {}
  Value(int v) : data_(std::int64_t{v}) {}
  Value(double v) : data_(v) {}
  Value(bool v) : data_(v) {}
  Value(DateTime v) : data_(v) {}
  Value(Array v) : data_(std::move(v)) {}
  Value(Table v) : data_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // The value when it is of that kind, else nullptr. No conversion ever
  // happens: an integer is not a float and a float is not an integer.
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_floating() const { return std::get_if<double>(&data_); }
  const bool* as_boolean() const { return std::get_if<bool>(&data_); }
  const DateTime* as_date_time() const { return std::get_if<DateTime>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Table* as_table() const { return std::get_if<Table>(&data_); }
  Table* as_table() { return std::get_if<Table>(&data_); }

  Position position() const { return position_; }
  void set_position(Position p) { position_ = p; }

  // Same kind and same content, positions aside. A NaN equals a NaN, so a
  // value always equals its own copy.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> data_;
  Position position_;
};

struct Error {
  std::string message;
  Position position;  // where the fault lies in the text, when it came from text

  // The message, followed by " at line L column C" when the position is known.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Reads a whole document. A syntax error, a repeated key or invalid UTF-8
// fails with the parser's description at its position.
[[nodiscard]] Result<Table> parse(std::string_view text);

// The table as a TOML document. Only tables, arrays and the scalar kinds
// exist, so writing cannot fail.
std::string to_text(const Table& table);

// Forgets where the value and everything inside it stood in its text.
void clear_positions(Value& value);

// A one-line form for diagnostics: strings quoted and escaped, arrays in
// brackets, tables as `{key = value, ...}` in key order.
std::string debug_form(const Value& value);

// ---- error texts -----------------------------------------------------------

// How a found value is described in an error: `string "a"`, `integer `-1``,
// `floating point `1.5``, `boolean `true``, `date-time `1979-05-27``,
// `sequence` (an array), `map` (a table).
std::string describe(const Value& value);

// "invalid type: <found>, expected <expected>" at the value's position.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value's position.
Error invalid_value(const Value& found, std::string_view expected);

}  // namespace kiv::toml
