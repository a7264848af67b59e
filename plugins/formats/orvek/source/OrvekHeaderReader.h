#pragma once
// Reading an ORVEK header on its own: the checked document, and the images it describes with the
// data files they need, without opening any data file.
#include <plexo/Options.h>
#include <plexo/Plugin.h>
#include <vexa/DataAccess.h>

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace OrvekHeader {

// The header document of `stream`, read whole (the framework has bounded its size): refused when
// it holds a NUL byte, is not JSON or nests too deep.
nlohmann::json read(vexa::StreamAccess& stream);

} // namespace OrvekHeader

class OrvekHeaderReader : public plexo::HeaderReader
{
public:
    constexpr OrvekHeaderReader() = default;
    const std::unordered_set<std::string>& supportedFormats() const override;
    plexo::HeaderDescription describe(std::shared_ptr<vexa::StreamAccess> header, const std::string& format,
                                      const plexo::OptionMap& options) const override;
};

// The library's header reader, found by the framework under this name.
extern "C" {
extern const OrvekHeaderReader plexo_header_reader_v2;
}
