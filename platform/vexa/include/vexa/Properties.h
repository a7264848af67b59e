/*
 * Plain value types that describe an image beside its elements: where it lies in space, and how
 * its axes and values are to be read. ImageProperties bundles a SpatialCalibrationProperty with an
 * ImageInfoProperty and hands both out as const references, so a change means building a new part
 * and setting it whole. Comparisons run member by member down to exact equality of doubles,
 * without a tolerance. The setters defined here store what they get without checking it.
 */
#pragma once
// Spatial calibration and image information of an image.
#include "vexa/Geometry.h"

#include <array>
#include <cstdint>
#include <string>

namespace vexa {

// Three orthonormal-ish axis directions; the third is the cross product of the first two.
class SpatialDirections
{
public:
    SpatialDirections();
    // Takes two axes only, so a caller cannot hand in a third that disagrees with them. The order
    // counts: (1,0,0) and (0,1,0) have the cross product (0,0,1), swapped they have (0,0,-1).
    SpatialDirections(const Vector3d& first, const Vector3d& second);

    // No bounds check: `i` must be 0, 1 or 2.
    const Vector3d& operator[](size_t i) const { return m_vectors[i]; }
    const Vector3d& first() const { return m_vectors[0]; }
    const Vector3d& second() const { return m_vectors[1]; }
    const Vector3d& third() const { return m_vectors[2]; }
    std::array<Vector3d, 3>::const_iterator begin() const { return m_vectors.begin(); }
    std::array<Vector3d, 3>::const_iterator end() const { return m_vectors.end(); }
    bool operator==(const SpatialDirections& other) const { return m_vectors == other.m_vectors; }
    bool operator!=(const SpatialDirections& other) const { return !(*this == other); }

private:
    std::array<Vector3d, 3> m_vectors;
};

class SpatialCalibrationProperty
{
public:
    SpatialCalibrationProperty(); // origin 0, spacing 1, identity directions, no unit

    const Vector3d& origin() const { return m_origin; }
    const Vector3d& spacing() const { return m_spacing; }
    const SpatialDirections& directions() const { return m_directions; }
    const std::string& unit() const { return m_unit; }
    void setOrigin(const Vector3d& origin) { m_origin = origin; }
    void setSpacing(const Vector3d& spacing) { m_spacing = spacing; }
    void setDirections(const SpatialDirections& directions) { m_directions = directions; }
    void setUnit(const std::string& unit) { m_unit = unit; }

    // The unit is compared as text, so "mm" and "MM" make two calibrations differ even when their
    // numbers agree.
    bool operator==(const SpatialCalibrationProperty& o) const
    {
        return m_origin == o.m_origin && m_spacing == o.m_spacing && m_directions == o.m_directions && m_unit == o.m_unit;
    }
    bool operator!=(const SpatialCalibrationProperty& o) const { return !(*this == o); }

private:
    Vector3d m_origin;
    Vector3d m_spacing;
    SpatialDirections m_directions;
    std::string m_unit;
};

// How the axes of an image are read.
enum class ImageType : uint64_t
{
    // The numbers are written out, so a new kind can be added without shifting the others.
    IMAGE = 0,
    VOLUME = 1,
    SEQUENCE = 2,
    VOLUME_SEQUENCE = 3,
    MULTISPECTRAL = 4,
};

// How the element values are read.
enum class ImageInterpretation : int32_t
{
    UNKNOWN = 0,
    GRAYSCALE = 1,
    LABEL = 2,
    BINARY = 3,
    RGB = 4,
    MULTICHANNEL = 5,
    COMPLEX = 6,
};

class ImageInfoProperty
{
public:
    ImageInfoProperty();
    ImageInfoProperty(ImageType axesInterpretation, ImageInterpretation interpretation, bool alpha, uint64_t bitDepth,
                      const Vector2d& valueRange);

    ImageType axesInterpretation() const { return m_axes; }
    ImageInterpretation interpretation() const { return m_interpretation; }
    bool hasAlpha() const { return m_alpha; }
    uint64_t bitDepth() const { return m_bitDepth; }
    const Vector2d& valueRange() const { return m_valueRange; }

    bool operator==(const ImageInfoProperty& o) const
    {
        return m_axes == o.m_axes && m_interpretation == o.m_interpretation && m_alpha == o.m_alpha &&
               m_bitDepth == o.m_bitDepth && m_valueRange == o.m_valueRange;
    }
    bool operator!=(const ImageInfoProperty& o) const { return !(*this == o); }

private:
    // The four scalar members have no initializers, so each constructor has to set them;
    // m_valueRange alone starts as (0, 0) through Vector's default constructor.
    ImageType m_axes;
    ImageInterpretation m_interpretation;
    bool m_alpha;
    uint64_t m_bitDepth;
    Vector2d m_valueRange;
};

class ImageProperties
{
public:
    ImageProperties() = default;
    ImageProperties(const SpatialCalibrationProperty& calibration, const ImageInfoProperty& imageInfo)
        : m_calibration(calibration), m_imageInfo(imageInfo)
    {
    }

    // The reference points into this object: it lives no longer than the object does and shows the
    // new value after setCalibration.
    const SpatialCalibrationProperty& calibration() const { return m_calibration; }
    const ImageInfoProperty& imageInfo() const { return m_imageInfo; }
    void setCalibration(const SpatialCalibrationProperty& c) { m_calibration = c; }
    void setImageInfo(const ImageInfoProperty& i) { m_imageInfo = i; }

    bool operator==(const ImageProperties& o) const { return m_calibration == o.m_calibration && m_imageInfo == o.m_imageInfo; }

private:
    SpatialCalibrationProperty m_calibration;
    ImageInfoProperty m_imageInfo;
};

} // namespace vexa
