#pragma once
// Umbrella header of the plexo framework.
#include "plexo/Framework.h"
#include "plexo/Options.h"
#include "plexo/Plugin.h"
#include "plexo/Schemes.h"
#include "plexo/Stack.h"
#include "plexo/StackViews.h"
#include "plexo/Versioning.h"
