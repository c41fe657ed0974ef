// The checks a test makes of the second application in a download image: every EF the card holds
// that a download names is there with the card's bytes, in the procedure's order, and every
// signature verifies with the Card_Sign certificate that the image itself holds.
#pragma once

#include "CardContent.h"
#include "CardImage.h"

#include <string>
#include <vector>

namespace tal::testing {

// The second-application records of an image, in its order.
std::vector<tachosim::TImageRecord> G2Records(const std::vector<tachosim::TImageRecord>& image);

// Adds a gtest failure for each fault found.
void ExpectWholeSecondApplication(const tachosim::TCardContent& card,
                                  const std::vector<tachosim::TImageRecord>& image);

} // namespace tal::testing
