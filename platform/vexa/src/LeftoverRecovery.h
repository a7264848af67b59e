#pragma once
// Private to libvexa: settling what replacements whose writer was killed left in a folder.
#include <string>
#include <vector>

namespace vexa::detail {

// Cleans up after replacements whose writer is gone. One that died during its renames (its old
// main file is aside and no main file is in place) is rolled back, or finished where it cannot be.
// Called before a replacement of `mainTarget` writes into `folder`; a folder this process has
// looked through already is looked through again only where `mainTarget` is missing and the
// folder has changed since.
void recoverLeftovers(const std::string& folder, const std::string& mainTarget);

// The files beside it that the header at `headerFile` names (relative to the folder of
// `mainPath`, whose extension tells its format); `known` false, and none, when no reader of that
// format can parse it.
std::vector<std::string> companionNamesOf(const std::string& mainPath, const std::string& headerFile, bool& known);

// After this process's own commit in `folder`: the folder as it is now needs no look through.
void rememberFolder(const std::string& folder);

} // namespace vexa::detail
