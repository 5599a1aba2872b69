// Command templates: one line of text in which placeholders, a variable name
// between braces, stand for values that the daemon supplies when it runs
// the command.
//
// The only special characters are `{`, `}` and `"`; there is no escape.
// `render_argv` turns a template into the argument list of a process: it
// splits the template first and renders each argument on its own, so a
// value never adds, joins or splits arguments whatever it holds (spaces,
// quotes, shell syntax). Nothing here runs a shell, touches a file or reads
// the environment; the functions are pure and any thread may call them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/runtime/error.hpp"

namespace kiv::runtime {

// Variable name to value, ordered by name; names match exactly.
using Variables = std::map<std::string, std::string, std::less<>>;

// Replaces each placeholder with its variable's value, inserted verbatim and
// never scanned again. The key is the text between a `{` and the next `}`
// as written (it may be empty or hold spaces or another `{`); a `}` outside
// a placeholder is plain text. The first problem met is `MissingKey` with the
// whole template as `command`: a key without a variable, or a `{` with no
// `}` after it (the key is then the first 16 code points after the brace).
[[nodiscard]] std::expected<std::string, RuntimeError> render_template(std::string_view tmpl,
                                                                       const Variables& variables);

// Cuts a template into arguments at white space (the Unicode White_Space
// set) outside double quotes. Quotes only group and are dropped: `ab" c"d`
// is the one argument `ab cd`, `""` an empty argument, and a quote left open
// keeps the rest of the template in the last argument. White space at either
// end yields nothing, so an empty or all-white template gives no argument.
// Bytes that are not valid UTF-8 are kept as they are.
std::vector<std::string> split_command(std::string_view tmpl);

// Splits the template, then renders each piece: one piece is one argument.
// The first `MissingKey` names the piece's key and the whole template. The
// list may be empty; what that means is the caller's concern.
[[nodiscard]] std::expected<std::vector<std::string>, RuntimeError> render_argv(
    std::string_view tmpl, const Variables& variables);

}  // namespace kiv::runtime
