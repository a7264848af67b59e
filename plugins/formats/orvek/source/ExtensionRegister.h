#pragma once
// Extensions that a reader view offers, by id.
#include <vexa/Extension.h>

#include <cstdint>
#include <map>
#include <memory>

class ExtensionRegister
{
public:
    // The extension stored under `id`; vexa::Error "Extension <id> not found" otherwise.
    std::shared_ptr<vexa::Extension> extensionFromId(uint64_t id);
    // Keeps the first extension given for an id.
    void add(uint64_t id, std::shared_ptr<vexa::Extension> extension);

private:
    std::map<uint64_t, std::shared_ptr<vexa::Extension>> m_extensions;
};
