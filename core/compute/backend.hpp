// ComputeBackend: the CPU back end of the two heavy classifier kernels.
// It carries no data; "auto" and "cpu" both select it.
#pragma once

namespace zem {

struct ComputeBackend {};

}  // namespace zem
