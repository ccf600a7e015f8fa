/*
 * Writes a Make-style dependency rule: the target, a colon, then each input on its own
 * backslash-continued line, with characters Make treats specially escaped.
 */
#include "depfile_writer.hpp"

namespace quarvel::asset_table {
namespace {

void append_escaped(std::string& out, const std::string& path) {
  for (char c : path) {
    // Space, "#" and backslash get a backslash before them; "$" is doubled.
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
}

}  // namespace

std::string render_depfile(const std::filesystem::path& target, const std::vector<std::filesystem::path>& inputs) {
  std::string out;
  append_escaped(out, target.string());
  out += ':';
  for (const auto& input : inputs) {
    out += " \\\n  ";
    append_escaped(out, input.string());
  }
  out += '\n';
  return out;
}

}  // namespace quarvel::asset_table
