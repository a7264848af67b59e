#pragma once
// Private to libvexa: keeping the files of an image beneath the folder of its header, so that a
// planted symbolic link makes neither a read nor a write reach a file elsewhere.
#include <string>

namespace vexa::detail {

// Opens `relative` for reading beneath the folder open as `dir`, following symbolic links only
// while they stay beneath it; -1 with errno EXDEV (or ELOOP) when the name leads out. Where the
// system lacks openat2 (or a sandbox forbids it) the file is opened and then checked by where
// it really is.
int openBeneath(int dir, const std::string& folder, const std::string& relative);

// The resolved folder `path` lies in; empty when it cannot be resolved.
std::string realFolderOf(const std::string& path);

// Whether a write of `path`, which lands at `target` (targetOf(path)), stays beneath the resolved
// `folder`: a link with a target lands there, anything else at its name in its resolved folder.
bool landsBeneath(const std::string& folder, const std::string& path, const std::string& target);

} // namespace vexa::detail
