/*
 * Builds argument lists for git runs and turns the names in git's output back into plain paths.
 * The diff list is the listing list with a fixed set of flags put between the subcommand and the
 * caller's arguments. On the reading side, one decoder handles C-quoted names: unquoting a whole
 * name and finding the new side of a diff header both rest on it. Broken quoting raises no error:
 * the unquoter hands the text back unchanged and the header reader answers none. The functions
 * share no state beyond the constant flag list.
 */
#include "base/src/git_path.hpp"

#include "base/src/unicode.hpp"

namespace base {
namespace {

// Reads one C-quoted name starting at text[0] == '"'. Sets `used` to the bytes it spanned,
// closing quote included. None when the quoting is broken.
std::optional<std::string> read_quoted(std::string_view text, size_t& used) {
  std::string out;
  size_t i = 1;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') {
      used = i;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last byte has nothing to escape, so the name counts as broken instead of
    // being read past its end.
    if (i >= text.size()) return std::nullopt;
    char e = text[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
      case '\\':
        out.push_back(e);
        break;
      default: {
        // Three octal digits, one byte.
        if (e < '0' || e > '3' || i + 2 > text.size()) return std::nullopt;
        // A first digit of at most 3 keeps the value within one byte: \303 gives 3, then 24, then
        // 195, which is 0xC3.
        int value = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = text[i++];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(value));
      }
    }
  }
  return std::nullopt;
}

std::string drop_prefix(std::string name, std::string_view prefix) {
  if (name.size() > 1 && name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

// --no-textconv: a textconv driver is a program the repository's configuration names, and its
// output would replace the change itself in what the user and the reviewer read.
const std::vector<std::string> kDiffFlags = {"--no-color",    "--no-ext-diff",   "--no-textconv",
                                             "--no-relative", "--src-prefix=a/", "--dst-prefix=b/"};

}  // namespace

// The -c pair is an option of git itself, so it has to stand before the subcommand that `args`
// brings; `args` may open with more such options, as the parsed lists below do.
std::vector<std::string> git_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> git_parsed_listing_args(std::string_view subcommand,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> out = {"-c", "core.quotePath=false", "--literal-pathspecs",
                                  std::string(subcommand)};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> git_parsed_diff_args(std::string_view subcommand,
                                              const std::vector<std::string>& args) {
  // The flags go in ahead of the caller's arguments, since anything after a "--" in those would be
  // taken as a path.
  std::vector<std::string> out = git_parsed_listing_args(subcommand, kDiffFlags);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string git_unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::string(text);
  size_t used = 0;
  std::optional<std::string> name = read_quoted(text, used);
  // The closing quote must be the last byte: in "a" "b" the first name spans 3 of 7 bytes, so the
  // text is returned whole.
  if (!name || used != text.size()) return std::string(text);
  return std::move(*name);
}

std::optional<std::string> git_header_new_path(std::string_view rest) {
  if (rest.starts_with('"')) {
    // "a/..." then a blank and the b-side, quoted or not.
    size_t used = 0;
    // `used` is compared with the size before it serves as an index, because a quoted a-side may
    // be all there is.
    if (!read_quoted(rest, used) || used >= rest.size() || rest[used] != ' ') return std::nullopt;
    std::string b = git_unquote(base::trim(rest.substr(used + 1)));
    // A b-side with broken quoting comes back still starting with its quote, so this test turns it
    // away too.
    if (!b.starts_with("b/")) return std::nullopt;
    std::string path = b.substr(2);
    if (path.empty()) return std::nullopt;
    return path;
  }
  size_t plain = rest.find(" b/");
  if (plain != std::string_view::npos) {
    std::string path = base::trim(rest.substr(plain + 3));
    if (path.empty()) return std::nullopt;
    return path;
  }
  // With a plain a-side and a quoted b-side the quote sits between the blank and the b, which the
  // search above does not match.
  size_t quoted = rest.find(" \"b/");
  if (quoted != std::string_view::npos) {
    std::string b = git_unquote(base::trim(rest.substr(quoted + 1)));
    // The match starts with a quote, so one still in front means unquoting failed; two bytes or
    // fewer leave no name after "b/".
    if (b.starts_with('"') || b.size() <= 2) return std::nullopt;
    return b.substr(2);
  }
  return std::nullopt;
}

std::string git_patch_path(std::string_view rest, std::string_view prefix) {
  std::string path = base::trim(rest);
  if (path.starts_with('"')) {
    // A quoted name was quoted whole, prefix included.
    path = git_unquote(path);
  }
  return drop_prefix(std::move(path), prefix);
}

}  // namespace base
