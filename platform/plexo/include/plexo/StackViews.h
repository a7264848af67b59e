#pragma once
// The views behind image stacks, for stacking images that are already open and for taking one
// slice of an image without copying it.
#include <vexa/Uri.h>
#include <vexa/View.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plexo {

// A lazy (N+1)-D image over N-D slices of one shape and data type; the new axis goes at
// `dimension` (NEXT: after the last). A region reads only the slices it touches. `names`, when
// given, name the slices in error messages. Properties and metadata are those of the first slice.
std::shared_ptr<vexa::ImageView> stackImages(const std::vector<std::shared_ptr<vexa::ImageView>>& slices,
                                             vexa::ImageDimension dimension,
                                             const std::vector<std::string>& names = {});

// The (N-1)-D slice `index` of an N-D image along its last dimension; it reads through `image`.
std::shared_ptr<vexa::ImageView> sliceOf(std::shared_ptr<vexa::ImageView> image, uint64_t index);

} // namespace plexo
