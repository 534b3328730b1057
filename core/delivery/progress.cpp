/*
 * Scales a value into a bar position from 0 to 200 of its total.
 */
#include "delivery/progress.h"

int ProgressPosition(std::uint64_t value, std::uint64_t total)
{
    if (total == 0)
        return 0;
    unsigned __int128 scaled = static_cast<unsigned __int128>(value) * 200 / total;
    return scaled > 200 ? 200 : static_cast<int>(scaled);
}
