/*
 * Looks extensions up in a map by id, raising an error for an unknown one; adding uses emplace,
 * which leaves an existing entry untouched.
 */
#include "ExtensionRegister.h"

#include <vexa/Error.h>

#include <fmt/format.h>

std::shared_ptr<vexa::Extension> ExtensionRegister::extensionFromId(uint64_t id)
{
    auto found = m_extensions.find(id);
    if (found == m_extensions.end())
        throw vexa::Error(fmt::format("Extension {0} not found", id));
    return found->second;
}

void ExtensionRegister::add(uint64_t id, std::shared_ptr<vexa::Extension> extension)
{
    m_extensions.emplace(id, std::move(extension));
}
