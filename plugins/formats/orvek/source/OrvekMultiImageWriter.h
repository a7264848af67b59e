#pragma once
// Writes one multi-image view as an ORVEK header with a frame list, plus one data file per frame.
#include <vexa/DataAccess.h>
#include <vexa/View.h>
#include <vexa/Writer.h>

#include <memory>
#include <string>

class OrvekMultiImageWriter : public vexa::Writer
{
public:
    OrvekMultiImageWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream);

    void writeAll() override;
    void writeInit() override;
    void writeData() override;
    void writeFinish() override;
    std::string name() const override;
    std::string version() const override;
    void setOption(const std::string& key, std::shared_ptr<vexa::VariantDataValue> value) override;

private:
    std::shared_ptr<vexa::MultiImageView> m_images;
    std::shared_ptr<vexa::StreamAccess> m_stream;
};
