// The files the program owns: directories made owner-only, bounded reads, and the atomic
// replace (temporary file, fsync, rename, fsync of the directory).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qyl {

// The system's text for an errno value.
std::string ErrnoText(int e);

// mkdir -p: every directory it creates gets `mode`. 0 or an errno value (ENOTDIR when dir is a
// file).
int MkdirAll(const std::string& dir, mode_t mode);

// The whole file, at most `limit` bytes. 0 or an errno value (EFBIG when larger).
int ReadFileLimited(const std::string& path, std::size_t limit, std::string& out);

// Writes content to path with `mode` (also when the file was left over with another mode) and
// fsyncs it; the file is removed when that fails. 0 or an errno value; `opened` tells whether the
// failure came after the file was opened.
int WriteFileSynced(const std::string& path, std::string_view content, mode_t mode, bool* opened = nullptr);

// Where an atomic replace failed, and why.
struct AtomicWriteFailure {
  enum class Step { Write, Replace, SyncDir };
  Step step;
  int err;
};

// Writes content to path + ".tmp" with `mode` (also when that file was left over with another
// mode), fsyncs it, renames it over path and fsyncs the directory, so that after a crash or a
// power loss the file is either the old or the new content. The temporary file is removed when
// writing or renaming fails.
std::optional<AtomicWriteFailure> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// The directory of a file path ("." for a bare name).
std::string DirOf(const std::string& path);

}  // namespace qyl
