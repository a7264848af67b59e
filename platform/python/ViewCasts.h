// The concrete view behind a View result (_as_image, _as_multi_image of the vexa module).
#pragma once

#include <vexa/View.h>

#include <memory>

namespace vexa_python {

// The concrete view behind a View, or None.
inline std::shared_ptr<vexa::ImageView> _as_image(std::shared_ptr<vexa::View> view)
{
    return std::dynamic_pointer_cast<vexa::ImageView>(view);
}
inline std::shared_ptr<vexa::MultiImageView> _as_multi_image(std::shared_ptr<vexa::View> view)
{
    return std::dynamic_pointer_cast<vexa::MultiImageView>(view);
}

} // namespace vexa_python
