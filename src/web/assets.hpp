// The dashboard's files, built into the executable from the static/ folder.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace qyl::web {

struct Asset {
  std::string_view path;  // relative to static/, "/"-separated: "js/app.js"
  std::string_view data;
};

// The files embedded by the build.
std::span<const Asset> EmbeddedAssets();

// Look-ups in a read-only file tree; nothing here reaches the file system.
class AssetTree {
 public:
  explicit AssetTree(std::span<const Asset> files) : files_(files.begin(), files.end()) {}
  // The file at path (no leading "/"); null when none.
  const Asset* File(std::string_view path) const;
  // Whether path (no leading or trailing "/") names a folder: some file lies beneath it.
  bool IsDir(std::string_view path) const;

 private:
  std::vector<Asset> files_;
};

// The content type of a file name by its extension.
std::string_view ContentTypeOf(std::string_view path);

}  // namespace qyl::web
