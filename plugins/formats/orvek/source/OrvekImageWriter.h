#pragma once
// Writes one image view as an ORVEK header plus its data file beside it.
#include <vexa/DataAccess.h>
#include <vexa/View.h>
#include <vexa/Writer.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

class OrvekImageWriter : public vexa::Writer
{
public:
    OrvekImageWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream);

    void writeAll() override;
    void writeInit() override;
    void writeData() override;
    void writeFinish() override;
    std::string name() const override;
    std::string version() const override;
    void setOption(const std::string& key, std::shared_ptr<vexa::VariantDataValue> value) override;

private:
    std::shared_ptr<vexa::ImageView> m_image;
    std::shared_ptr<vexa::StreamAccess> m_stream;
};

// Serialises a header document as stored: indent 4, UTF-8 unescaped, invalid bytes dropped.
std::string orvekHeaderText(const nlohmann::json& header);
// The data file of the image header at `headerPath`, as the storage names it. A header named
// like its own data file ("scan.bin") is refused: its data would overwrite it.
std::string orvekImageDataPath(const std::string& headerPath);
// Writes the header text to the stream and flushes it.
void writeOrvekHeader(vexa::StreamAccess& stream, const nlohmann::json& header);
