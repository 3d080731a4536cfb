// The result classes of the structure analyses (non-constructible snapshots).
#pragma once

#include "boundary.hpp"

namespace zem::py {

// Set once when each class is registered.
extern PyTypeObject* g_bridge_analysis_type;     // PyBridgeAnalysis
extern PyTypeObject* g_bridge_persistence_type;  // PyBridgePersistence
extern PyTypeObject* g_multi_resolution_type;    // PyMultiResolutionAnalysis

}  // namespace zem::py
