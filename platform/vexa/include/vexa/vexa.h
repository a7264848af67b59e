#pragma once
// Umbrella header of the vexa data model.
#include "vexa/DataAccess.h"
#include "vexa/DataType.h"
#include "vexa/Error.h"
#include "vexa/Extension.h"
#include "vexa/FlagSet.h"
#include "vexa/Geometry.h"
#include "vexa/Metadata.h"
#include "vexa/Properties.h"
#include "vexa/RegionCopier.h"
#include "vexa/Uri.h"
#include "vexa/View.h"
#include "vexa/Writer.h"
