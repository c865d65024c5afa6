/*
 * Lexical path handling: CleanPath splits on slashes and rebuilds the path from a stack of kept
 * elements, and DirOf, BaseOf and JoinPath reduce to it or to a last-slash search.
 */
#include "base/path.h"

#include <vector>

namespace hivrel {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Using <= visits the element after the last slash even when it is empty, as with a trailing
  // slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." cancels the last kept name; with nothing to cancel it is kept when relative
      // ("../../x") and dropped at the root ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/hivrel" clean "/" to "/" rather than ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

}  // namespace hivrel
