/*
 * Fills `{key}` placeholders from a set of variables and cuts command templates into argument
 * lists. render_argv splits the template first and renders each token afterwards, so spaces or
 * quotes in a variable's value never create further arguments. A key that cannot be found comes
 * back as a MissingKey error.
 */
#include "kiv/runtime/template.hpp"

#include <utility>

#include "kiv/base/text.hpp"

namespace kiv::runtime {
namespace {

// How much of the text after an unclosed brace the error shows.
constexpr std::size_t kUnclosedKeyCodePoints = 16;

// The first `count` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // next_code_point moves `pos` forward, so the cut falls between code points and not inside one.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) text::next_code_point(text, pos);
  return text.substr(0, pos);
}

RuntimeError missing_key(std::string_view key, std::string_view tmpl) {
  return RuntimeError{RuntimeError::MissingKey{std::string(key), std::string(tmpl)}};
}

}  // namespace

std::expected<std::string, RuntimeError> render_template(std::string_view tmpl,
                                                         const Variables& variables) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
      // Text without an opening brace is copied as it is, so a lone '}' is literal.
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    const std::string_view after = rest.substr(open + 1);
    const auto close = after.find('}');
    if (close == std::string_view::npos) {
      return std::unexpected(missing_key(first_code_points(after, kUnclosedKeyCodePoints), tmpl));
    }
    const std::string_view key = after.substr(0, close);
    // The key is the exact text between the braces, blanks included.
    const auto value = variables.find(key);
    if (value == variables.end()) return std::unexpected(missing_key(key, tmpl));
    out += value->second;
    // Scanning resumes after the closing brace, so inserted values are not rendered again: "a{k}b"
    // with k = "{z}" gives "a{z}b".
    rest = after.substr(close + 1);
  }
}

std::vector<std::string> split_command(std::string_view tmpl) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quotes = false;
  // Kept apart from `current` being empty, so that `""` yields an empty argument instead of none.
  bool started = false;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(tmpl, pos);
    if (c == U'"') {
      // Quotes only switch whitespace splitting off and on, and are dropped: `a"b c"d` becomes the
      // one token `ab cd`.
      in_quotes = !in_quotes;
      started = true;
    } else if (!in_quotes && text::is_unicode_whitespace(c)) {
      if (started) {
        tokens.push_back(std::move(current));
        current.clear();
        started = false;
      }
    } else {
      // The bytes as written, so invalid UTF-8 passes through unchanged.
      current += tmpl.substr(start, pos - start);
      started = true;
    }
  }
  // Also ends a token whose quote was never closed; it runs to the end of the template.
  if (started) tokens.push_back(std::move(current));
  return tokens;
}

std::expected<std::vector<std::string>, RuntimeError> render_argv(std::string_view tmpl,
                                                                  const Variables& variables) {
  std::vector<std::string> argv;
  // Splitting ignores braces, so an unquoted `{my key}` breaks at the space and fails with the
  // missing key "my".
  for (const auto& token : split_command(tmpl)) {
    auto rendered = render_template(token, variables);
    if (!rendered) {
      // Name the template as written, not the piece of it that failed.
      if (auto* missing = std::get_if<RuntimeError::MissingKey>(&rendered.error().reason)) {
        missing->command = std::string(tmpl);
      }
      return std::unexpected(std::move(rendered.error()));
    }
    argv.push_back(std::move(*rendered));
  }
  return argv;
}

}  // namespace kiv::runtime
