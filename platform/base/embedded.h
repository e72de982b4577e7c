// Files built into the program at build time (cmake/embed.cmake writes the
// table): each is a path relative to its folder and the file's bytes.
// Thread safety: constant data.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace hg {

struct EmbeddedFile {
  std::string_view path;  // "static/style.css"
  std::string_view data;
};

// The data of the file with exactly that path; none when absent.
inline std::optional<std::string_view> findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files)
    if (f.path == path) return f.data;
  return std::nullopt;
}

}  // namespace hg
