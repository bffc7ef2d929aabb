#pragma once

#include <cstdlib>

// A property of the code under test; a violation is a finding.
inline void require(bool property)
{
    if (!property)
        std::abort();
}
