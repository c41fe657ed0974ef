// Replaces a file whole and durably: the bytes go to a fresh temporary beside it (created anew,
// never through a link or over a file that appeared meanwhile), are flushed to disk, and the
// temporary is renamed over the file; the folder is then flushed too, so the rename survives a
// power cut. A reader sees the old file or the new one, never half of one.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace tal::core {

// mode: the new file's permissions, narrowed by the umask as for any new file.
// Throws std::runtime_error naming the file (what = "the user store", say) and the system's
// reason. beforeReplace, when given, runs once the temporary is complete, just before the rename.
void ReplaceFileDurably(const std::string& path, const std::string& bytes, mode_t mode,
                        const std::string& what, const std::function<void()>& beforeReplace = {});

} // namespace tal::core
