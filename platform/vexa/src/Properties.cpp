/*
 * Gives image property types their starting values: unit axes, zero origin, unit spacing and an
 * unknown interpretation, unless the caller passes its own.
 */
#include "vexa/Properties.h"

namespace vexa {

SpatialDirections::SpatialDirections()
    : m_vectors{Vector3d{1.0, 0.0, 0.0}, Vector3d{0.0, 1.0, 0.0}, Vector3d{0.0, 0.0, 1.0}}
{
}

// The third direction is the cross product of the two given: (1,0,0) and (0,1,0) yield (0,0,1).
// Nothing is normalised, so its length follows the inputs, and parallel ones yield a zero vector.
SpatialDirections::SpatialDirections(const Vector3d& first, const Vector3d& second)
    : m_vectors{first, second,
                Vector3d{first[1] * second[2] - first[2] * second[1], first[2] * second[0] - first[0] * second[2],
                         first[0] * second[1] - first[1] * second[0]}}
{
}

SpatialCalibrationProperty::SpatialCalibrationProperty()
    : m_origin{0.0, 0.0, 0.0}, m_spacing{1.0, 1.0, 1.0}, m_directions(), m_unit()
{
}

ImageInfoProperty::ImageInfoProperty()
    : m_axes(ImageType::IMAGE), m_interpretation(ImageInterpretation::UNKNOWN), m_alpha(false), m_bitDepth(0),
      m_valueRange{0.0, 0.0}
{
}

ImageInfoProperty::ImageInfoProperty(ImageType axesInterpretation, ImageInterpretation interpretation, bool alpha,
                                     uint64_t bitDepth, const Vector2d& valueRange)
    : m_axes(axesInterpretation), m_interpretation(interpretation), m_alpha(alpha), m_bitDepth(bitDepth),
      m_valueRange(valueRange)
{
}

} // namespace vexa
