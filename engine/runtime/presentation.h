// The window scale that fits a desktop, as GetFittingWindowScale works it out.
#pragma once

namespace vx {

// The largest whole scale (1 to kMaxWindowScale) at which screenHeight stays within 90 % of
// usableHeight; 1 when even scale 1 does not fit.
int FittingWindowScale(int usableHeight, int screenHeight);

}  // namespace vx
