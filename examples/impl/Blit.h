// copybit's work: one 2-D blit between the pictures behind two descriptors.
#pragma once

#include "ExampleRecordLayout.h"

namespace camres_example {

// Converts, scales and rotates the source picture of `request` in `srcFd` into the
// destination picture in `dstFd`. Only the destination's planes are written; bytes of its
// file outside them, row padding included, keep their values. The two may be one file.
Result blit(const CopybitRequest& request, int srcFd, int dstFd);

}  // namespace camres_example
